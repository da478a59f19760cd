#pragma once
// The shell's test hooks, for test programs only (the shipped program never links them):
// every notable event of the shell as one line, handed to an in-process observer and
// appended to the file named by LORQ_SHELL_TEST_EVENTS; the files of the folder named by
// LORQ_SHELL_TEST_PAGE_DIR in place of the app origin's content; console messages on
// standard output; SIGUSR2 picks the tray's "quit". Linking the library installs them.

#include <functional>
#include <string_view>

namespace lorq::shell::test_hooks {

// Replaces the in-process observer; an empty function removes it.
void set_observer(std::function<void(std::string_view)> observer);

}  // namespace lorq::shell::test_hooks
