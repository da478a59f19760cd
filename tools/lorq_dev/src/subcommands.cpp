/*
 * Holds the table of subcommands and the help and usage texts made from it. The main function
 * looks a name up in the table, answers a call for help itself, and otherwise hands the arguments
 * to the entry's function. A subcommand that cannot read its arguments comes back here through
 * usage_error, which finds the same entry by name, so the usage text is kept in one place.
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

// Defined in the subcommands' own source files. A definition must keep this namespace and
// signature, or the link fails.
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

// Built on the first call and shared from then on. The entries hold views, not copies, so their
// texts must outlive the table, as string literals do.
const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = {
      {"version", "print the build identity", "", &run_version},
      {"paths", "print the desktop's resolved folders as JSON", "", &run_paths},
      {"log-read", "print the newest N valid application log records", "N", &run_log_read},
      {"bundle", "write a support bundle of the current data folder to DEST", "DEST", &run_bundle},
      {"pki", "write a test PKI with its broken variants to DIR", "DIR [--now SECONDS]", &run_pki},
      {"router", "run the router core alone until SIGINT or end of input",
       "--listen ADDR [--relay URL --anchor FILE --data-dir DIR] [--max-concurrent N --request-timeout D]",
       &run_router},
      {"manager", "serve management requests on standard input and output",
       "[--data-dir DIR] [--listen ADDR] [--anchor FILE] [--relay URL]", &run_manager},
      {"fake-services", "run the fake enrollment service and relay renewal endpoint until SIGINT", "DIR",
       &run_fake_services},
      {"trial-services", "run a trial's enrollment service and model relay until SIGINT",
       "DIR [--device-data DATA_DIR]", &run_trial_services},
      {"invoke", "run one window command through the desktop's dispatcher and print its answer",
       "[--listen ADDR] [--hold-credential-lock MS] [--save-to PATH] [--fake-router DIR] [--print-events] "
       "[--relay URL --anchor FILE] [--record-requests FILE] COMMAND [JSON] | --session",
       &run_invoke},
      {"agent", "run agent engine ops, one JSON request a line on standard input", "", &run_agent},
      {"workbench", "run one image workbench store operation on DATA_DIR and print its answer",
       "DATA_DIR list|create|select|delete|set-options|import|quote|rebuild|interrupt [JSON]", &run_workbench},
  };
  return table;
}

// Only the first argument counts: "pki DIR --help" still reaches run_pki, which refuses it for
// having two arguments.
bool asks_for_help(std::span<char*> args) {
  if (args.empty()) return false;
  const std::string_view first = args[0];
  return first == "--help" || first == "-h";
}

namespace {

// The lengths are passed along because a string_view need not end in a null byte. The space is
// printed only when arguments follow: "usage: lorq-dev version" has none at its end.
void print_usage_line(std::FILE* out, const Subcommand& sub) {
  std::fprintf(out, "usage: lorq-dev %.*s%s%.*s\n", static_cast<int>(sub.name.size()), sub.name.data(),
               sub.arguments.empty() ? "" : " ", static_cast<int>(sub.arguments.size()), sub.arguments.data());
}

}  // namespace

void print_help(const Subcommand& sub) {
  print_usage_line(stdout, sub);
  std::printf("%.*s\n", static_cast<int>(sub.summary.size()), sub.summary.data());
}

// NAME must be spelled as in the table; a name not found there prints nothing, yet the result is
// still 2.
int usage_error(std::string_view name) {
  for (const auto& sub : subcommands()) {
    if (sub.name == name) print_usage_line(stderr, sub);
  }
  return 2;
}

}  // namespace lorq_dev
