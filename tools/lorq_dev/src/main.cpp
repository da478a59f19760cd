// lorq-dev: one subcommand a road through the system, each a thin wrapper over the
// libraries' public functions.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include <lorq/agent_engine/home_notice.hpp>

#include "subcommands.hpp"

namespace {

int usage() {
  std::fputs("usage: lorq-dev <subcommand> [arguments]\n", stderr);
  std::fputs("subcommands:\n", stderr);
  for (const auto& sub : lorq_dev::subcommands()) {
    std::fprintf(stderr, "  %-14s %s\n", std::string(sub.name).c_str(), std::string(sub.summary).c_str());
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view name = argv[1];
  // A harness run with HOME at a scratch folder still changes the account's Agent files.
  lorq::agent_engine::set_agent_files_notice_sink(
      [](std::string_view line) { std::fprintf(stderr, "lorq-dev: %s\n", std::string(line).c_str()); });
  for (const auto& sub : lorq_dev::subcommands()) {
    if (sub.name != name) continue;
    const std::span<char*> args(argv + 2, static_cast<std::size_t>(argc - 2));
    // Answered here, before a subcommand could take "--help" for a folder or a value.
    if (lorq_dev::asks_for_help(args)) {
      lorq_dev::print_help(sub);
      return 0;
    }
    return sub.run(args);
  }
  return usage();
}
