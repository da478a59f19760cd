#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorq_dev {

struct Subcommand {
  std::string_view name;
  std::string_view summary;
  int (*run)(std::span<char*> args);
};

// Every subcommand, in the order usage lists them. Each lives in its own source file and
// is added to the table in subcommands.cpp.
const std::vector<Subcommand>& subcommands();

}  // namespace lorq_dev
