/*
 * Decides whether a call from a page in a given window may go through, using permission lists that
 * are worked out beforehand. build_page_permissions sets up one manifest per namespace, then
 * expands the capability's references recursively into flat allowed and denied entries, each tied
 * to a window pattern and an origin. authorize_page_call only reads that result: it splits the
 * name at its colon, lets a denial win, and then needs both an allowed entry and a place in the
 * offered list. A set of references already seen is shared by the whole recursion during one
 * build.
 */
#include <lorq/webassets/page_capability.hpp>

#include <algorithm>
#include <initializer_list>
#include <set>

namespace lorq::webassets {

namespace {

using Names = std::initializer_list<std::string_view>;

// Permission names use hyphens while operations keep their underscores: "is_enabled" gives the
// permission "allow-is-enabled", yet a call is still matched against "is_enabled".
std::string kebab(std::string_view operation) {
  std::string out(operation);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// `defaults` names operations; each becomes its "allow-" permission in the default set.
PermissionManifest manifest(std::string_view name_space, Names granted_by_default, Names others,
                            Names extra_default = {}) {
  PermissionManifest m;
  m.name_space = std::string(name_space);
  // The names are copied into owned strings because the lists passed in are views that need not
  // outlast the call. An operation put in both lists would get its two permissions twice.
  for (auto op : granted_by_default) m.operations.emplace_back(op);
  for (auto op : others) m.operations.emplace_back(op);
  for (const auto& op : m.operations) {
    m.permissions.push_back(Permission{"allow-" + kebab(op), op, true, {}});
    m.permissions.push_back(Permission{"deny-" + kebab(op), op, false, {}});
  }
  // Items are stored without their namespace. resolve puts it back, so "allow-listen" in the
  // "event" manifest is looked up as "event:allow-listen".
  for (auto op : granted_by_default) m.default_set.push_back("allow-" + kebab(op));
  // Extra names go in exactly as given, without prefix or hyphens, and no permission is created
  // for them here; the caller has to append one, as is done for "opener".
  for (auto name : extra_default) m.default_set.emplace_back(name);
  return m;
}

std::vector<PermissionManifest> build_manifests() {
  std::vector<PermissionManifest> manifests;

  manifests.push_back(manifest("autostart", {"enable", "disable", "is_enabled"}, {}));

  PermissionManifest core;
  // This manifest has no operations or permissions of its own and only fans out to other
  // namespaces. Each item already carries a colon, so resolve follows it unchanged. Namespaces not
  // named here, such as "updater", are not reached through "core:default".
  core.name_space = "core";
  core.default_set = {"app:default",       "event:default", "image:default",   "menu:default",  "path:default",
                      "resources:default", "tray:default",  "webview:default", "window:default"};
  manifests.push_back(std::move(core));

  // Operations in the second list still get their allow and deny permissions but stay out of the
  // default set. "app:default" therefore grants "version" but not "hide", which would need its own
  // reference, "app:allow-hide".
  manifests.push_back(manifest("app",
                               {"name", "version", "identifier", "package_kind", "shell_version", "register_listener",
                                "remove_listener", "supports_multiple_windows"},
                               {"hide", "show", "default_window_icon", "set_app_theme", "set_dock_visibility",
                                "fetch_data_store_identifiers", "remove_data_store"}));

  manifests.push_back(manifest("event", {"listen", "unlisten", "emit", "emit_to"}, {}));

  manifests.push_back(manifest("image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}));

  manifests.push_back(manifest("menu",
                               {"new",
                                "append",
                                "prepend",
                                "insert",
                                "remove",
                                "remove_at",
                                "items",
                                "get",
                                "popup",
                                "create_default",
                                "set_as_app_menu",
                                "set_as_window_menu",
                                "text",
                                "set_text",
                                "is_enabled",
                                "set_enabled",
                                "set_accelerator",
                                "is_checked",
                                "set_checked",
                                "set_icon",
                                "set_as_windows_menu_for_nsapp",
                                "set_as_help_menu_for_nsapp"},
                               {}));

  manifests.push_back(manifest(
      "path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
      {}));

  manifests.push_back(manifest("resources", {"close"}, {}));

  manifests.push_back(manifest(
      "tray",
      {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
       "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
      {}));

  manifests.push_back(
      manifest("webview", {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"},
               {"create_webview", "create_webview_window", "webview_close", "webview_show", "webview_hide",
                "set_webview_position", "set_webview_size", "set_webview_focus", "set_webview_zoom", "print",
                "reparent", "set_webview_background_color", "set_webview_auto_resize", "clear_all_browsing_data"}));

  // Moving a name between the two lists changes what "core:default" grants, and with it the number
  // of allowed entries, which a test fixes at 92. These defaults account for 28 of them.
  manifests.push_back(manifest(
      "window", {"get_all_windows",    "scale_factor",       "inner_position",  "outer_position",  "inner_size",
                 "outer_size",         "is_fullscreen",      "is_minimized",    "is_maximized",    "is_focused",
                 "is_decorated",       "is_resizable",       "is_maximizable",  "is_minimizable",  "is_closable",
                 "is_visible",         "is_enabled",         "title",           "current_monitor", "primary_monitor",
                 "monitor_from_point", "available_monitors", "cursor_position", "theme",           "is_always_on_top",
                 "activity_name",      "scene_identifier",   "toggle_maximize"},
      {"create",
       "center",
       "request_user_attention",
       "set_enabled",
       "set_resizable",
       "set_maximizable",
       "set_minimizable",
       "set_closable",
       "set_title",
       "maximize",
       "unmaximize",
       "minimize",
       "unminimize",
       "show",
       "hide",
       "close",
       "destroy",
       "set_decorations",
       "set_shadow",
       "set_effects",
       "set_always_on_top",
       "set_always_on_bottom",
       "set_visible_on_all_workspaces",
       "set_content_protected",
       "set_size",
       "set_min_size",
       "set_max_size",
       "set_size_constraints",
       "set_position",
       "set_fullscreen",
       "set_simple_fullscreen",
       "set_focus",
       "set_focusable",
       "set_icon",
       "set_skip_taskbar",
       "set_cursor_grab",
       "set_cursor_visible",
       "set_cursor_icon",
       "set_cursor_position",
       "set_ignore_cursor_events",
       "start_dragging",
       "start_resize_dragging",
       "set_progress_bar",
       "set_badge_count",
       "set_badge_label",
       "set_overlay_icon",
       "set_title_bar_style",
       "set_theme",
       "set_background_color",
       "set_traffic_light_position"}));

  PermissionManifest opener =
      manifest("opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}, {"allow-default-urls"});
  // This permission carries URL patterns but no operation, so resolve passes over it and it yields
  // no entry. It has to be appended before the manifest is moved into the list below.
  opener.permissions.push_back(
      Permission{"allow-default-urls", std::nullopt, true, {"mailto:*", "tel:*", "http://*", "https://*"}});
  manifests.push_back(std::move(opener));

  manifests.push_back(manifest("updater", {"check", "download", "install", "download_and_install"}, {}));
  return manifests;
}

// The result points into the vector, so it holds only while the vector is neither resized nor
// destroyed. Null means that no manifest has that namespace.
const PermissionManifest* find_manifest(const std::vector<PermissionManifest>& manifests, std::string_view ns) {
  for (const auto& m : manifests) {
    if (m.name_space == ns) return &m;
  }
  return nullptr;
}

// Expands one "namespace:permission" reference into operations.
void resolve(const std::vector<PermissionManifest>& manifests, const PageCapability& capability,
             std::string_view reference, std::set<std::string>& seen, PagePermissions& out) {
  // Recording the reference before expanding it ends the recursion even if default sets name each
  // other, and keeps a permission reached by two routes from being added twice.
  if (!seen.insert(std::string(reference)).second) return;
  const auto colon = reference.find(':');
  // A reference without a colon, with an unknown namespace or with an unknown permission name adds
  // nothing and raises no error, so a misspelt one shows up only as a refused call.
  if (colon == std::string_view::npos) return;
  const PermissionManifest* m = find_manifest(manifests, reference.substr(0, colon));
  if (m == nullptr) return;
  const std::string_view name = reference.substr(colon + 1);
  if (name == "default") {
    for (const auto& item : m->default_set) {
      // The joined string is a temporary that lives until this call returns, long enough for the
      // view taken of it; seen keeps its own copy.
      resolve(manifests, capability, item.find(':') == std::string::npos ? m->name_space + ":" + item : item, seen,
              out);
    }
    return;
  }
  for (const auto& permission : m->permissions) {
    if (permission.name != name || !permission.operation) continue;
    // One entry is made per window pattern, so a capability that lists no windows grants nothing.
    for (const auto& window : capability.windows) {
      ResolvedPermission entry{m->name_space, *permission.operation, window, std::nullopt, capability.origin, {}};
      (permission.allow ? out.allowed : out.denied).push_back(std::move(entry));
    }
  }
}

// Namespace, operation and origin must be equal; only the window is matched as a pattern.
bool entry_matches(const ResolvedPermission& entry, std::string_view ns, std::string_view operation,
                   std::string_view window_label, PageOrigin origin) {
  return entry.name_space == ns && entry.operation == operation && entry.origin == origin &&
         label_matches(entry.window_pattern, window_label);
}

}  // namespace

// Tells whether the whole label fits the pattern, where "*" stands for any run of characters,
// including none. Matching "a*c" against "abcc", the star first takes "b", then the first "c" fits
// but a character is left over, so the star grows to "bc" and the last "c" ends the match.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking to the last "*".
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star starts out matching nothing; mark remembers where its run ends in the label.
      // Testing for "*" before comparing characters keeps it a wildcard even if the label holds a
      // "*" too.
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching restarts just after it.
      // Since mark only moves forward, the loop ends.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern characters still left over mean the label was too short. An empty label fits only an
  // empty pattern or one made of stars.
  return p == pattern.size();
}

PagePermissions build_page_permissions() {
  PagePermissions out;
  out.manifests = build_manifests();
  out.capability = PageCapability{{"main"}, {}, PageOrigin::kLocal, {"core:default"}};
  std::set<std::string> seen;
  for (const auto& reference : out.capability.permissions) {
    // resolve reads the manifests and the capability from the same object it writes to; this works
    // because it appends only to allowed and denied.
    resolve(out.manifests, out.capability, reference, seen, out);
  }
  // Being allowed is not enough for a call. "event:emit" is in the default set but is refused
  // because it is absent here.
  out.offered = {{"event", "listen"}, {"event", "unlisten"}};
  return out;
}

std::expected<PageRoute, std::string> authorize_page_call(const PagePermissions& permissions, std::string_view name,
                                                          std::string_view window_label, PageOrigin origin) {
  const auto colon = name.find(':');
  // A name without a colon is taken as a command and returned before any permission list is
  // consulted.
  if (colon == std::string_view::npos) return PageRoute::kCommand;

  const std::string refusal = std::string(name) + " not allowed";
  const std::string_view ns = name.substr(0, colon);
  const std::string_view operation = name.substr(colon + 1);
  // Catches names such as "event:" and ":listen". Only the first colon splits, so in "a:b:c" the
  // operation is "b:c".
  if (ns.empty() || operation.empty()) return std::unexpected(refusal);

  // Denials are checked first, so a matching one wins however many allowed entries match as well.
  for (const auto& entry : permissions.denied) {
    if (entry_matches(entry, ns, operation, window_label, origin)) return std::unexpected(refusal);
  }
  const bool allowed = std::any_of(permissions.allowed.begin(), permissions.allowed.end(), [&](const auto& entry) {
    return entry_matches(entry, ns, operation, window_label, origin);
  });
  const bool offered = std::any_of(permissions.offered.begin(), permissions.offered.end(),
                                   [&](const auto& op) { return op.first == ns && op.second == operation; });
  if (!allowed || !offered) return std::unexpected(refusal);
  // Two routes suffice only because offered holds just "listen" and "unlisten". An operation added
  // there without a branch here would be routed as an unlisten.
  return operation == "listen" ? PageRoute::kEventListen : PageRoute::kEventUnlisten;
}

}  // namespace lorq::webassets
