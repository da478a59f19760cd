/*
 * Reads the JSON text of an update manifest and picks out the release for one platform. The checks
 * go from the outside in: the whole object, its version, the platforms, this platform's entry,
 * then its url and signature. The first that fails returns a text naming the cause, so a
 * half-filled release never reaches the caller.
 */
#include "update_manifest.hpp"

#include <optional>

#include <lorq/contract/json.hpp>

namespace lorq::shell::detail {

std::expected<UpdateRelease, std::string> parse_update_manifest(std::string_view body, std::string_view platform) {
  auto manifest = contract::read_json(body);
  if (!manifest || !manifest->is_object()) return std::unexpected(std::string("the manifest is not a JSON object"));
  // A missing member and one of another type look the same here: `"version": 5` ends as no
  // version, while `"notes": 5` just leaves the notes unset.
  auto text = [&](const contract::Json& object, const char* key) -> std::optional<std::string> {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  UpdateRelease release;
  auto version = text(*manifest, "version");
  if (!version) return std::unexpected(std::string("the manifest has no version"));
  release.version = *version;
  release.notes = text(*manifest, "notes");
  release.pub_date = text(*manifest, "pub_date");
  auto platforms = manifest->find("platforms");
  if (platforms == manifest->end() || !platforms->is_object()) {
    return std::unexpected(std::string("the manifest has no platforms"));
  }
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected("the manifest has no entry for " + std::string(platform));
  }
  auto url = text(*entry, "url");
  auto signature = text(*entry, "signature");
  if (!url || !signature) return std::unexpected(std::string("the platform entry lacks url or signature"));
  release.url = *url;
  release.signature = *signature;
  return release;
}

}  // namespace lorq::shell::detail
