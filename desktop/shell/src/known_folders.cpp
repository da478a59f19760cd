/*
 * Maps each KnownFolder to the folder GLib reports for it, passing every answer through one filter
 * so that callers get an absolute path or nullopt.
 */
#include <glib.h>

#include <lorq/shell/dialogs.hpp>

namespace lorq::shell {

namespace {

// Copies GLib's string into a path, so the caller does not depend on GLib's storage. Null, empty
// and relative text all become nullopt.
std::optional<std::filesystem::path> absolute(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::filesystem::path path(text);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// GLib returns null for a user folder that is not set up; absolute turns that into nullopt.
std::optional<std::filesystem::path> special(GUserDirectory directory) {
  return absolute(g_get_user_special_dir(directory));
}

}  // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kHome:
      return absolute(g_get_home_dir());
    case KnownFolder::kDesktop:
      return special(G_USER_DIRECTORY_DESKTOP);
    case KnownFolder::kDocuments:
      return special(G_USER_DIRECTORY_DOCUMENTS);
    case KnownFolder::kDownloads:
      return special(G_USER_DIRECTORY_DOWNLOAD);
    case KnownFolder::kPictures:
      return special(G_USER_DIRECTORY_PICTURES);
    case KnownFolder::kConfig:
      return absolute(g_get_user_config_dir());
    case KnownFolder::kData:
      return absolute(g_get_user_data_dir());
    case KnownFolder::kCache:
      return absolute(g_get_user_cache_dir());
  }
  // Reached only by a value outside the enumerators.
  return std::nullopt;
}

}  // namespace lorq::shell
