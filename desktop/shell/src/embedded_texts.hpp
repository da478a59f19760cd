#pragma once
// Files of this folder compiled into the library (see embed_text.cmake).

#include <string_view>

namespace lorq::shell::detail {

extern const std::string_view kBridgePageScript;   // bridge_page.js
extern const std::string_view kBridgeWorldScript;  // bridge_world.js
extern const std::string_view kPlaceholderPage;    // placeholder.html

}  // namespace lorq::shell::detail
