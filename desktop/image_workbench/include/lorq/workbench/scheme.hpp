#pragma once
// The image-asset scheme: stored images served to the window, never cached or sniffed.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorq::workbench {

class WorkbenchService;

struct AssetAnswer {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, Content-Type first
  std::string body;
};

// The 64 hexadecimal digits after "image-asset://localhost/", "http://image-asset.localhost/"
// or "https://image-asset.localhost/" (query and further path dropped); nullopt for any
// other address, and for one holding ".." or a backslash.
std::optional<std::string> parse_asset_uri(std::string_view uri);

// 200 with the image, or an empty 404 for anything that is not a stored, intact asset
// (also when the service does not exist yet).
AssetAnswer serve_image_asset(const WorkbenchService* service, std::string_view uri);

}  // namespace lorq::workbench
