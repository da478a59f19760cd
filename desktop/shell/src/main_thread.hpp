#pragma once
// Handing work to the main loop's thread.

#include <functional>

namespace lorq::shell::detail {

// Runs `task` on the thread of the default main context, later. Safe from any thread; the
// task (and what it captured) is destroyed on that thread.
void post_to_main(std::function<void()> task);

}  // namespace lorq::shell::detail
