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

int run_paths(std::span<char*> args);
int run_log_read(std::span<char*> args);
int run_bundle(std::span<char*> args);
int run_pki(std::span<char*> args);
int run_router(std::span<char*> args);
int run_manager(std::span<char*> args);
int run_fake_services(std::span<char*> args);
int run_trial_services(std::span<char*> args);
int run_invoke(std::span<char*> args);
int run_agent(std::span<char*> args);
int run_workbench(std::span<char*> args);

const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = {
      {"version", "print the build identity", &run_version},
      {"paths", "print the desktop's resolved folders as JSON", &run_paths},
      {"log-read", "print the newest N valid application log records", &run_log_read},
      {"bundle", "write a support bundle of the current data folder to DEST", &run_bundle},
      {"pki", "write a test PKI with its broken variants to DIR", &run_pki},
      {"router", "run the router core alone until SIGINT or end of input", &run_router},
      {"manager", "serve management requests on standard input and output", &run_manager},
      {"fake-services", "run the fake enrollment service and relay renewal endpoint until SIGINT", &run_fake_services},
      {"trial-services", "run a trial's enrollment service and model relay until SIGINT", &run_trial_services},
      {"invoke", "run one window command through the desktop's dispatcher and print its answer", &run_invoke},
      {"agent", "run agent engine ops, one JSON request a line on standard input", &run_agent},
      {"workbench", "run one image workbench store operation on DATA_DIR and print its answer", &run_workbench},
  };
  return table;
}

}  // namespace lorq_dev
