#pragma once
// What the window does with a navigation: only our own origin loads in the web view; a link
// click that asks for a new window opens an outside address with the opener; everything
// else is refused, and content the page made itself (blob: and data: addresses, where a link
// with a download attribute leads) is refused as a download, which the user is told about.

#include <cstdint>
#include <string>
#include <string_view>

namespace lorq::shell::detail {

// A navigation of a frame of the web view (main frame or subframe alike), or a request for a
// new window.
enum class NavigationKind : std::uint8_t { kFrame, kNewWindow };

struct NavigationRequest {
  NavigationKind kind = NavigationKind::kFrame;
  std::string uri;
  bool link_click = false;    // the user (or a click event) followed a link
  unsigned mouse_button = 0;  // 0 none, 1 primary, 2 middle, 3 secondary
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool meta = false;
};

enum class NavigationVerdict : std::uint8_t { kAllow, kRefuse, kOpenExternally, kRefuseDownload };

// `opens_links`: whether the registered opener takes link clicks.
[[nodiscard]] NavigationVerdict decide_navigation(const NavigationRequest& request, std::string_view own_origin,
                                                  bool opens_links);

}  // namespace lorq::shell::detail
