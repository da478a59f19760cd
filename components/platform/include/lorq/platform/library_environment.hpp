#pragma once
// Variables the program sets for the libraries it hosts: the web engine, which starts its
// helper processes with this process's environment and reads some settings from it as they
// start, and the toolkit. They are set in the environment itself for that reason, but they
// are those libraries' alone: a program the user's desktop opens for us (a browser for a
// link) is started with the environment as the program was given it.
//
// Call set_library_variable before any thread that reads the environment exists (it changes
// `environ`); other_program_environment is safe from any thread afterwards.

#include <string>
#include <vector>

namespace lorq::platform {

// Sets `name` to `value` unless the environment already holds `name` (the user's own value
// wins), and remembers what it set. Answers whether it set it.
bool set_library_variable(const std::string& name, const std::string& value);

// This process's environment without the entries set_library_variable added, as
// "NAME=VALUE" texts in their order.
std::vector<std::string> other_program_environment();

}  // namespace lorq::platform
