#pragma once
// What the page in window `main` may ask of the shell. The application's own window commands
// pass to the command dispatcher unchecked; a shell facility is reached only through the grant
// below, fixed when the program is built.
//
// The bridge names a facility operation "<namespace>:<operation>" (operation in snake_case:
// "event:listen", "window:set_title"); a name without ":" is an application command.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorq::webassets {

// Where the calling page's content comes from.
enum class PageOrigin : std::uint8_t {
  kLocal,   // the application's own page
  kRemote,  // anything else
};

// "allow-x" or "deny-x" naming one operation, a permission set, or a scope.
struct Permission {
  std::string name;
  // The one operation the permission names; absent for a scope permission.
  std::optional<std::string> operation;
  bool allow = true;
  // Addresses a scope permission allows ("https://*").
  std::vector<std::string> scope_allow;
};

struct PermissionManifest {
  std::string name_space;
  std::vector<std::string> operations;
  // One "allow-" and one "deny-" permission for every operation, then the scope permissions.
  std::vector<Permission> permissions;
  // Permission names within this manifest, or "<namespace>:default" for another manifest's set.
  std::vector<std::string> default_set;
};

// The one grant of the application.
struct PageCapability {
  std::vector<std::string> windows;   // label patterns
  std::vector<std::string> webviews;  // none named: every web view of a matching window
  PageOrigin origin = PageOrigin::kLocal;
  std::vector<std::string> permissions;  // "core:default"
};

// One operation the grant resolves to.
struct ResolvedPermission {
  std::string name_space;
  std::string operation;
  std::string window_pattern;
  std::optional<std::string> webview_pattern;
  PageOrigin origin = PageOrigin::kLocal;
  std::vector<std::string> scope;
};

struct PagePermissions {
  std::vector<PermissionManifest> manifests;
  PageCapability capability;
  std::vector<ResolvedPermission> allowed;
  std::vector<ResolvedPermission> denied;
  // Of the allowed operations, the ones this shell actually offers to the page. The page uses
  // event subscription alone, so nothing else is served even where the grant would allow it.
  std::vector<std::pair<std::string, std::string>> offered;
};

// Builds the manifests, the grant and its resolved tables (92 allowed operations, none denied).
[[nodiscard]] PagePermissions build_page_permissions();

// Where an admitted call goes.
enum class PageRoute : std::uint8_t {
  kCommand,        // the application's command dispatcher (which knows its 62 names)
  kEventListen,    // "event:listen"
  kEventUnlisten,  // "event:unlisten"
};

// Checks one call from a page before it is dispatched. A refusal carries the text the page
// receives; the call then never reaches the facility.
[[nodiscard]] std::expected<PageRoute, std::string> authorize_page_call(const PagePermissions& permissions,
                                                                        std::string_view name,
                                                                        std::string_view window_label,
                                                                        PageOrigin origin);

// A label pattern: "*" matches any run of characters, everything else itself.
[[nodiscard]] bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace lorq::webassets
