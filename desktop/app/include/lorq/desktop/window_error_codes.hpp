#pragma once
// Every code a window command can fail with: the manager's `ErrorCode` values it passes
// through, the window's own `CommandErrorCode` values, the identity codes and the workbench
// codes. The page's own list (desktop/web/src/lib/bridge/errorCodes.ts) is held to this
// one by a test.

#include <string_view>
#include <vector>

namespace lorq::desktop {

// Each code once, in the order of the four lists above.
std::vector<std::string_view> window_error_codes();

}  // namespace lorq::desktop
