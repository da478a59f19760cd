/*
 * Supplies the table of subcommands, built on the first call and handed out by reference, whose
 * one entry prints version, commit, build date and target as one line.
 */
#include "subcommands.hpp"

#include <cstdio>

#include <lorq/contract/build_identity.hpp>

namespace lorq_dev {
namespace {

int run_version(std::span<char*> /*args*/) {
  const auto& info = lorq::contract::build_identity();
  std::printf("%s %s %s %s\n", info.version.c_str(), info.commit.c_str(), info.build_date.c_str(), info.target.c_str());
  return 0;
}

}  // namespace

const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = {
      {"version", "print the build identity", &run_version},
  };
  return table;
}

}  // namespace lorq_dev
