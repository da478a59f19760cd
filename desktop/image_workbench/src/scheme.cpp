/*
 * Answers requests for stored pictures that are addressed by URI. The URI is first reduced to a
 * 64-digit asset id, the store is asked for that id, and the bytes go out with their media type. A
 * bad URI, an absent service and a failed read all give the same 404.
 */
#include <lorq/workbench/scheme.hpp>

#include <cctype>

#include <lorq/workbench/service.hpp>

namespace lorq::workbench {
namespace {

AssetAnswer not_found() {
  return AssetAnswer{404, {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}}, {}};
}

}  // namespace

std::optional<std::string> parse_asset_uri(std::string_view uri) {
  if (uri.find("..") != std::string_view::npos || uri.find('\\') != std::string_view::npos) return std::nullopt;
  std::string_view rest;
  bool matched = false;
  for (std::string_view prefix :
       {"image-asset://localhost/", "http://image-asset.localhost/", "https://image-asset.localhost/"}) {
    if (uri.starts_with(prefix)) {
      rest = uri.substr(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  // When the mark is absent find gives npos and substr keeps everything. An id followed by "?v=1"
  // or "/x" is cut back to the id alone.
  rest = rest.substr(0, rest.find('?'));
  rest = rest.substr(0, rest.find('/'));
  // An asset id is a SHA-256 digest in hex: 32 bytes, so 64 digits.
  if (rest.size() != 64) return std::nullopt;
  for (char c : rest) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
  }
  return std::string(rest);
}

AssetAnswer serve_image_asset(const WorkbenchService* service, std::string_view uri) {
  if (service == nullptr) return not_found();
  auto id = parse_asset_uri(uri);
  if (!id) return not_found();
  auto asset = service->store().read_asset(*id);
  if (!asset) return not_found();
  std::string media = "image/png";
  if (asset->first.format == "jpeg" || asset->first.format == "jpg") media = "image/jpeg";
  if (asset->first.format == "webp") media = "image/webp";
  return AssetAnswer{
      200,
      {{"Content-Type", media}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store, private"}},
      std::move(asset->second)};
}

}  // namespace lorq::workbench
