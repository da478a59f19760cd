// Two installations of one user (each with its own data folder) writing the same home: the
// lock they share in the runtime folder keeps their writes of one Agent file apart.
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/contract/json.hpp>
#include "apply/operation_lock.hpp"
#include "desktop_claims.hpp"
#include "service/service_operations.hpp"

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::ErrorCode;
using contract::testing::file_text;
using contract::testing::put_file;
using contract::testing::ScratchDir;
using lorq::agent::Agent;

// haiku and sonnet take over the primary's model and opus names its own, so "m1" is the only model
// the config needs. That is also the only one the offered check in preview_and_write_error
// returns.
constexpr std::string_view kLockConfig =
    R"({"version":1,"claude":{"primary":{"model":"m1"},"haiku":{"inherit_primary":true},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"model":"m1"}}})";
const std::string kLockSettings = R"({"theme":"dark"})";

// service is null when opening failed, and catalog_token stays empty when the models could not be
// listed. Tests must assert both before use, because preview_and_write_error dereferences service
// unchecked.
struct Installation {
  std::shared_ptr<AgentService> service;
  std::string catalog_token;
  std::string api_key;
};

// Callers vary data to get separate installations and pass the same home and runtime to make them
// meet. Failures are recorded with EXPECT and the half-filled value is still returned, since a
// fatal ASSERT cannot be used in a function that returns a value.
Installation install(const fs::path& data, const fs::path& home, const fs::path& runtime, std::string api_key) {
  AgentServiceOptions options;
  options.state_dir = data / "agent-transactions";
  options.environment.home = home;
  // Captures runtime by value because the options, and this hook with them, outlive the call's
  // arguments. Every other variable reads as empty, so the environment of the machine running the
  // test does not get in through it.
  options.environment.get_env = [runtime](std::string_view name) {
    return name == "XDG_RUNTIME_DIR" ? runtime.string() : std::string();
  };
  auto service = AgentService::open(std::move(options));
  EXPECT_TRUE(service) << (service ? "" : service.error().message);
  Installation out{service ? *service : nullptr, {}, std::move(api_key)};
  if (!out.service) return out;
  const CatalogClaims claims = testing::desktop_claims({Agent::kClaude});
  auto models = agent_service_models(*out.service, claims.agents, claims.models, claims, std::nullopt);
  EXPECT_TRUE(models) << (models ? "" : models.error().message);
  if (models) out.catalog_token = models->catalog_token;
  return out;
}

// One preview and its write; the answer's error, or nullopt for success.
std::optional<OperationError> preview_and_write_error(const Installation& one) {
  const AgentConfigRequest asked{{Agent::kClaude}, {}, one.catalog_token, std::string(kLockConfig)};
  auto shown = agent_service_preview(*one.service, asked, std::nullopt);
  if (!shown) return shown.error();
  AgentWriteRequest request;
  request.agents = {Agent::kClaude};
  request.catalog_token = one.catalog_token;
  request.model_config = std::string(kLockConfig);
  request.revision_token = shown->revision_token;
  // Passes on exactly the drift this preview reported. After the other installation's write the
  // next round therefore approves the foreign keys and goes on, while drift that appears only
  // after the preview is still unapproved.
  request.approve_managed_overwrite = shown->managed_config_drift;
  request.api_key = contract::SecureBuffer(std::string_view(one.api_key));
  // Answers "m1" whatever catalog it is handed, so the model check cannot be the reason a write is
  // refused.
  const CatalogCheck offered = [](const CertifiedCatalog&) -> std::expected<std::vector<std::string>, OperationError> {
    return std::vector<std::string>{"m1"};
  };
  auto written = agent_engine_write(*one.service, request, offered, std::nullopt);
  if (!written) return written.error();
  return std::nullopt;
}

// Keeps only the code, which is all the race test compares; an empty optional still means the
// write succeeded.
std::optional<ErrorCode> preview_and_write(const Installation& one) {
  auto error = preview_and_write_error(one);
  if (!error) return std::nullopt;
  return error->code;
}

TEST(UserFilesLock, TwoInstallationsWritingOneHomeNeverInterleave) {
  ScratchDir scratch;
  const fs::path home = scratch / "home";
  const fs::path runtime = scratch / "run";
  for (const char* folder : {".claude", ".config/opencode", ".codex"}) fs::create_directories(home / folder);
  // The folder is set to 0700 because one open to other users is refused, as the "mode 0755" case
  // below shows.
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const fs::path settings = home / ".claude" / "settings.json";
  put_file(settings, kLockSettings, 0644);

  // Both are opened before any thread starts, so only previews and writes race. Neither key text
  // contains the other, which lets a file's content tell who wrote it.
  const std::vector<Installation> installations = {install(scratch / "data-a", home, runtime, "sk-a-live-1"),
                                                   install(scratch / "data-b", home, runtime, "sk-b-live-2")};
  for (const auto& one : installations) ASSERT_TRUE(one.service && !one.catalog_token.empty());

  constexpr int kRounds = 50;
  std::mutex mutex;
  std::vector<std::optional<ErrorCode>> answers;
  std::set<std::string> seen;
  std::atomic<int> ready{0};
  auto writer = [&](const Installation& one) {
    // A start gate: each thread counts itself in and spins until both have, so one cannot finish
    // its rounds before the other begins.
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    for (int round = 0; round < kRounds; ++round) {
      auto answer = preview_and_write(one);
      auto now = file_text(settings);
      // Guards only the two result containers. Holding it around preview_and_write would serialise
      // the writers in the test itself, and the shared lock would never be contended.
      std::lock_guard lock(mutex);
      answers.push_back(answer);
      if (now) seen.insert(*now);
    }
  };
  std::thread a(writer, std::cref(installations[0]));
  std::thread b(writer, std::cref(installations[1]));
  a.join();
  b.join();

  int successes = 0;
  for (const auto& answer : answers) {
    if (!answer) {
      ++successes;
      continue;
    }
    // Busy, or the other installation wrote after this one's preview (stale, or its keys
    // now stand where this one's record expects its own: the user previews again and
    // approves). Never a write that could not be undone.
    EXPECT_TRUE(*answer == ErrorCode::kAgentOperationBusy || *answer == ErrorCode::kPreviewStale ||
                *answer == ErrorCode::kManagedConfigDrift)
        << contract::error_code_text(*answer);
  }
  // Without this, a run in which every write was refused would pass. No higher count is asked for,
  // since thread timing decides how many of the 100 attempts get through.
  EXPECT_GT(successes, 0);
  // Every content seen is one installation's whole plan over the user's own setting.
  for (const auto& content : seen) {
    // With exceptions off, malformed text such as a half-written file yields a discarded value,
    // and the next line then reports the content.
    auto parsed = contract::Json::parse(content, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << content;
    EXPECT_EQ(parsed.value("theme", ""), "dark") << content;
    const bool has_a = content.find("sk-a-live-1") != std::string::npos;
    const bool has_b = content.find("sk-b-live-2") != std::string::npos;
    // Exactly one key may appear: A's alone gives true != false and passes, while both together, a
    // mix of two plans, gives true != true and fails.
    EXPECT_TRUE(has_a != has_b) << content;
  }
  for (const auto& one : installations) {
    EXPECT_FALSE(one.service->writes_disabled());
    // Neither a finished nor a refused write may leave its journal behind.
    EXPECT_FALSE(fs::exists(one.service->state_dir() / kJournalFileName));
  }
  // The shared lock lives in the runtime folder, never beside the Agents' files.
  EXPECT_TRUE(fs::is_regular_file(runtime / kUserFilesLockFileName));
  // Looks for ".lock" anywhere in a name, so "settings.json.lock" and "x.lock-1" would both be
  // caught, at any depth of the home.
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    EXPECT_EQ(entry.path().filename().string().find(".lock"), std::string::npos) << entry.path();
  }
}

// A runtime folder that is set but cannot hold the shared lock stops every write and
// cleanup; the answer names the folder and what is wrong with it, so the user can mend it.
TEST(UserFilesLock, AnUnusableRuntimeFolderIsNamedWithWhatIsWrong) {
  // make puts the runtime path into its broken state, rule is the exact rule expected, and says is
  // the end of the message after the folder's name.
  struct Case {
    std::string name;
    std::function<void(const fs::path& runtime, const fs::path& scratch)> make;
    std::string rule;
    std::string says;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}, "runtime_dir_missing", "does not exist"},
      {"mode 0755",
       [](const fs::path& runtime, const fs::path&) {
         fs::create_directories(runtime);
         ::chmod(runtime.c_str(), 0755);
       },
       "runtime_dir_open", "is open to other users (mode 0755)"},
      {"a link",
       [](const fs::path& runtime, const fs::path& scratch) {
         // The target is a proper 0700 folder, so the link itself is the only thing left to
         // refuse.
         fs::create_directories(scratch / "real-run");
         ::chmod((scratch / "real-run").c_str(), 0700);
         fs::create_directory_symlink(scratch / "real-run", runtime);
       },
       "runtime_dir_link", "is a link"},
      {"a file", [](const fs::path& runtime, const fs::path&) { put_file(runtime, "not a folder\n"); },
       "runtime_dir_not_folder", "is not a folder"},
      {"a lock file that is a link",
       [](const fs::path& runtime, const fs::path& scratch) {
         // The folder passes its own checks here, so the refusal has to come from looking at the
         // lock file inside it.
         fs::create_directories(runtime);
         ::chmod(runtime.c_str(), 0700);
         put_file(scratch / "elsewhere.lock", "");
         fs::create_symlink(scratch / "elsewhere.lock", runtime / kUserFilesLockFileName);
       },
       "runtime_lock_link", "holds its lock file lorq-router-agent-files.lock as a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const fs::path home = scratch / "home";
    const fs::path runtime = scratch / "run";
    fs::create_directories(home / ".claude");
    put_file(home / ".claude" / "settings.json", kLockSettings, 0644);
    // Runs before install, which must still succeed: a bad runtime folder does not stop the
    // service from opening or listing models.
    c.make(runtime, scratch.path());
    const auto one = install(scratch / "data", home, runtime, "sk-a-live-1");
    ASSERT_TRUE(one.service && !one.catalog_token.empty());
    // The lambda returns void so that ASSERT_TRUE can be used; a failure leaves only the lambda
    // and the loop goes on.
    const auto check = [&](const std::optional<OperationError>& error) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->code, ErrorCode::kWriteFailed);
      EXPECT_EQ(error->path, runtime.string());
      EXPECT_EQ(error->rule, c.rule);
      EXPECT_EQ(error->message, "runtime folder " + runtime.string() + " (XDG_RUNTIME_DIR) " + c.says);
    };
    // Takes the error from whichever step refuses first, preview or write, so the test does not
    // fix which one it is.
    check(preview_and_write_error(one));
    EXPECT_EQ(file_text(home / ".claude" / "settings.json"), kLockSettings);
  }
}

}  // namespace
}  // namespace lorq::agent_engine
