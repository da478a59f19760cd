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

// other_program_environment as exec and posix_spawn take it.
class OtherProgramEnvironment {
 public:
  OtherProgramEnvironment();
  OtherProgramEnvironment(const OtherProgramEnvironment&) = delete;
  OtherProgramEnvironment& operator=(const OtherProgramEnvironment&) = delete;

  // The entries, ended by a null pointer; valid while this object lives.
  char** envp() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// The names set_library_variable set, for a launcher that takes names to leave out.
std::vector<std::string> library_variable_names();

}  // namespace lorq::platform
