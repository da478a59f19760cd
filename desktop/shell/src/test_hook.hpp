#pragma once
// What test builds let a test see of a running shell: one line per notable event, handed to
// an observer in the test's process or appended to the file named by LORQ_SHELL_TEST_EVENTS,
// and a folder (LORQ_SHELL_TEST_PAGE_DIR) whose files take the place of the app origin's
// content. Built into test builds only; elsewhere every call is empty.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace lorq::shell::detail {

#ifdef LORQ_SHELL_TEST_HOOKS
inline constexpr bool kTestHooks = true;
#else
inline constexpr bool kTestHooks = false;
#endif

void test_hook(std::string_view line);
// Replaces the in-process observer; an empty function removes it.
void set_test_hook_observer(std::function<void(std::string_view)> observer);
[[nodiscard]] std::optional<std::filesystem::path> test_page_dir();

}  // namespace lorq::shell::detail
