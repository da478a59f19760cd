#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorq_dev {

struct Subcommand {
  std::string_view name;
  std::string_view summary;
  // What follows the name on its usage line; empty for a subcommand without arguments.
  std::string_view arguments;
  int (*run)(std::span<char*> args);
};

// Every subcommand, in the order usage lists them. Each lives in its own source file and
// is added to the table in subcommands.cpp.
const std::vector<Subcommand>& subcommands();

// Whether ARGS ask for the subcommand's usage: "--help" or "-h" as the first argument.
bool asks_for_help(std::span<char*> args);

// The subcommand's usage line and summary, on standard output.
void print_help(const Subcommand& sub);

// The usage line of the subcommand NAME on standard error, for a call it cannot read; 2, the
// exit code of such a call.
int usage_error(std::string_view name);

}  // namespace lorq_dev
