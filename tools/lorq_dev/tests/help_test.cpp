// Runs the built `lorq-dev SUBCOMMAND --help` (and `-h`) for every subcommand: each answers
// with its usage on standard output and exit 0, and runs nothing (no folder named "--help").
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/test_support/temp_dir.hpp>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using lorq::contract::testing::read_all;
using lorq::contract::testing::TempDir;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// lorq-dev with ARGS in the folder DIR, standard input empty; its output from files there.
Outcome run_lorq_dev(const fs::path& dir, const std::vector<std::string>& args) {
  const std::string out_path = (dir / ".out").string();
  const std::string err_path = (dir / ".err").string();
  std::vector<std::string> argv_text = {LORQ_DEV_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Outcome run;
  pid_t pid = -1;
  if (posix_spawn(&pid, LORQ_DEV_PATH, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = read_all(out_path);
  run.err = read_all(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return run;
}

// Every subcommand the harness has, in the order its listing names them.
const std::vector<std::string> kSubcommands = {"version", "paths",    "log-read",      "bundle",         "pki",
                                               "router",  "manager",  "fake-services", "trial-services", "invoke",
                                               "agent",   "workbench"};

struct HelpCase {
  std::string subcommand;
  std::string flag;
};

class SubcommandHelp : public ::testing::TestWithParam<HelpCase> {};

TEST_P(SubcommandHelp, PrintsItsUsageAndRunsNothing) {
  const auto& c = GetParam();
  TempDir dir("lorq-dev-help");
  ASSERT_FALSE(dir.path().empty());
  const Outcome run = run_lorq_dev(dir.path(), {c.subcommand, c.flag});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string usage_start = "usage: lorq-dev " + c.subcommand;
  EXPECT_TRUE(run.out.starts_with(usage_start)) << run.out;
  ASSERT_GT(run.out.size(), usage_start.size());
  EXPECT_TRUE(run.out[usage_start.size()] == ' ' || run.out[usage_start.size()] == '\n') << run.out;
  EXPECT_TRUE(run.out.ends_with("\n")) << run.out;
  EXPECT_EQ(run.err, "");
  // Nothing was written where the subcommand would have put its output.
  EXPECT_TRUE(fs::is_empty(dir.path())) << fs::begin(fs::directory_iterator(dir.path()))->path();
}

std::vector<HelpCase> help_cases() {
  std::vector<HelpCase> cases;
  for (const auto& name : kSubcommands) {
    for (const char* flag : {"--help", "-h"}) cases.push_back({name, flag});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EverySubcommand, SubcommandHelp, ::testing::ValuesIn(help_cases()), [](const auto& info) {
  std::string name = info.param.subcommand + (info.param.flag == "-h" ? "_h" : "_help");
  for (char& ch : name) {
    if (ch == '-') ch = '_';
  }
  return name;
});

// The cases above cover every subcommand: the listing without arguments names these and no more.
TEST(SubcommandHelpCases, AreEverySubcommandTheListingNames) {
  TempDir dir("lorq-dev-help");
  ASSERT_FALSE(dir.path().empty());
  const Outcome run = run_lorq_dev(dir.path(), {});
  EXPECT_EQ(run.status, 2);
  std::vector<std::string> listed;
  std::string_view rest = run.err;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("  ")) continue;
    line.remove_prefix(2);
    listed.emplace_back(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(listed, kSubcommands) << run.err;
}

}  // namespace
