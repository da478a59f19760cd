#include "navigation_policy.hpp"

#include <algorithm>
#include <array>

#include "uri.hpp"

namespace lorq::shell::detail {

namespace {

// The page's own bytes under an address of their own: a navigation there is the page saving
// something it made, the way a browser downloads it.
bool page_made(std::string_view uri) {
  const std::string scheme = scheme_of(uri);
  return scheme == "blob" || scheme == "data";
}

}  // namespace

NavigationVerdict decide_navigation(const NavigationRequest& request, std::string_view own_origin, bool opens_links) {
  const NavigationVerdict refused =
      page_made(request.uri) ? NavigationVerdict::kRefuseDownload : NavigationVerdict::kRefuse;
  auto parsed = parse_uri(request.uri);
  if (!parsed) return refused;

  // The window has one page; a new window is never made, not even for our own origin.
  if (request.kind != NavigationKind::kNewWindow && origin_of(request.uri) == own_origin) {
    return NavigationVerdict::kAllow;
  }

  static constexpr std::array<std::string_view, 4> kExternalSchemes{"http", "https", "mailto", "tel"};
  bool primary = request.mouse_button <= 1 && !request.alt && !request.meta;
  bool wants_new_window = request.kind == NavigationKind::kNewWindow || request.ctrl || request.shift;
  if (opens_links && request.link_click && primary && wants_new_window &&
      std::ranges::find(kExternalSchemes, parsed->scheme) != kExternalSchemes.end()) {
    return NavigationVerdict::kOpenExternally;
  }
  return refused;
}

}  // namespace lorq::shell::detail
