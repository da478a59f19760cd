#include "service/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "apply/journal.hpp"
#include "apply/transaction.hpp"
#include "base/file_revision.hpp"
#include "service/service_operations.hpp"

#include <lorq/test_support/file_test_support.hpp>
#include <lorq/test_support/forwarding_file_ops.hpp>

namespace lorq::agent_engine {
namespace {

using contract::ErrorCode;
using contract::testing::file_text;
using contract::testing::mode_of;
using contract::testing::names_in;
using contract::testing::put_file;
using contract::testing::ScratchDir;
using contract::testing::SteppedClock;
using lorq::agent::Agent;
using lorq::agent::AgentCleanupReason;
using lorq::agent::AgentRecoveryReason;
namespace fs = std::filesystem;

struct ServiceFixture : ::testing::Test {
  ScratchDir scratch;
  fs::path home = scratch / "home";
  fs::path state_dir = scratch / "data" / "agent-transactions";
  SteppedClock clock;

  ServiceFixture() {
    // The Agents' folders exist, so a missing file carries no reason of its own.
    for (const char* folder : {".claude", ".config/opencode", ".codex"}) fs::create_directories(home / folder);
  }

  AgentServiceOptions options() {
    AgentServiceOptions out;
    out.state_dir = state_dir;
    out.environment.home = home;
    out.environment.get_env = [](std::string_view) { return std::string(); };
    out.lock_env = OperationLockEnv{&platform::system_file_ops(), &clock, clock.sleeper()};
    return out;
  }

  std::shared_ptr<AgentService> open() {
    auto service = AgentService::open(options());
    EXPECT_TRUE(service.has_value()) << (service ? "" : service.error().message);
    return service ? *service : nullptr;
  }

  using Outcome = std::optional<OperationError>;
  using Operation = std::pair<std::string, std::function<Outcome()>>;

  // Every operation of `service`, each with a request that gets it as far as its lock (the
  // cleanup operations also need a record in the state folder), and its error.
  static std::vector<Operation> every_operation(AgentService& service) {
    const auto error_of = [](const auto& result) { return result ? Outcome() : Outcome(result.error()); };
    const AgentConfigRequest config{{Agent::kClaude}, {}, "token", "{}"};
    auto write = std::make_shared<AgentWriteRequest>();
    write->agents = {Agent::kClaude};
    write->catalog_token = "token";
    write->model_config = "{}";
    write->revision_token = "revision";
    const CatalogCheck offered =
        [](const CertifiedCatalog&) -> std::expected<std::vector<std::string>, OperationError> {
      return std::vector<std::string>{};
    };
    AgentService* one = &service;
    return {
        {"detect", [=] { return error_of(agent_service_detect(*one, std::nullopt)); }},
        {"models", [=] { return error_of(agent_engine_models(*one, {Agent::kClaude}, {"m"}, {}, std::nullopt)); }},
        {"render", [=] { return error_of(agent_service_render(*one, {Agent::kClaude}, "token", "{}", std::nullopt)); }},
        {"preview", [=] { return error_of(agent_service_preview(*one, config, std::nullopt)); }},
        {"write", [=] { return error_of(agent_engine_write(*one, *write, offered, std::nullopt)); }},
        {"cleanup preview",
         [=] { return error_of(agent_service_cleanup_preview(*one, Agent::kClaude, std::nullopt)); }},
        {"cleanup write",
         [=] { return error_of(agent_engine_cleanup_write(*one, Agent::kClaude, "revision", false, std::nullopt)); }},
        {"keep the files", [=] { return error_of(agent_engine_keep_current_files(*one, std::nullopt)); }},
    };
  }

  std::vector<lorq::agent::AgentState> detect(AgentService& service) {
    auto result = agent_service_detect(service, std::nullopt);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return result ? result->agents : std::vector<lorq::agent::AgentState>{};
  }

  // A write of `path` that stops, as a crash would, after the file was replaced.
  void crash_while_writing(const fs::path& path, std::string content, std::string_view crash_step = "progress") {
    ModelTrustState trust;
    ASSERT_TRUE(load_model_trust_state(state_dir, trust));
    const RevisionKeys keys = revision_keys_for(*trust.key);
    auto change = plan_file_as_read(keys.agent_file, path);
    ASSERT_TRUE(change);
    change->agent = lorq::agent::Agent::kClaude;
    change->render_kind = CopyStoredRender{contract::SecureBuffer(content)};
    WriteSet set;
    set.agents = {lorq::agent::Agent::kClaude};
    set.files.push_back(std::move(*change));
    TransactionEnv env;
    env.on_step = [crash_step](std::string_view step) {
      if (step == crash_step) throw std::runtime_error("crash");
    };
    EXPECT_THROW((void)apply_agent_transaction(keys, state_dir, trust.key_generation, set, "", env),
                 std::runtime_error);
    ASSERT_TRUE(agent_journal_exists(state_dir));
  }
};

TEST_F(ServiceFixture, FreshOpenDetectsThreeAgentsWithoutCleanup) {
  auto service = open();
  ASSERT_TRUE(service);
  EXPECT_FALSE(service->writes_disabled());
  auto agents = detect(*service);
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0].agent, Agent::kClaude);
  EXPECT_EQ(agents[1].agent, Agent::kOpencode);
  EXPECT_EQ(agents[2].agent, Agent::kCodex);
  for (const auto& one : agents) {
    EXPECT_FALSE(one.cleanup.managed);
    EXPECT_FALSE(one.cleanup.available);
    EXPECT_EQ(one.cleanup.reason, AgentCleanupReason::kNotManaged);
    EXPECT_TRUE(one.recovery.reasons.empty());
  }
  // Opening makes the folder and its lock, nothing more.
  EXPECT_EQ(names_in(state_dir), std::vector<std::string>{"agent-operation.lock"});
}

TEST_F(ServiceFixture, OpenRequiresAStateFolderAndAValidPreset) {
  auto without = options();
  without.state_dir.clear();
  auto refused = AgentService::open(std::move(without));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), operation_error(ErrorCode::kInvalidParams, std::string(kStateDirRequired)));

  // A preset the validation refuses: max_output_tokens not below context_window.
  lorq::agent::ModelConfig preset;
  lorq::agent::ClaudeConfig claude;
  claude.primary.model = "m";
  claude.haiku.inherit_primary = claude.sonnet.inherit_primary = claude.opus.inherit_primary = true;
  claude.context_window = 10;
  claude.max_output_tokens = 10;
  preset.claude = claude;
  auto with_preset = options();
  with_preset.preset = preset;
  auto invalid = AgentService::open(std::move(with_preset));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), operation_error(ErrorCode::kModelConfigInvalid, std::string(kPresetInvalid)));
}

TEST_F(ServiceFixture, OpenRollsBackAWriteACrashLeftBehind) {
  const fs::path settings = home / ".claude" / "settings.json";
  put_file(settings, R"({"env":{}})");
  crash_while_writing(settings, R"({"env":{"A":"1"}})");
  EXPECT_EQ(file_text(settings), R"({"env":{"A":"1"}})");

  auto service = open();
  ASSERT_TRUE(service);
  EXPECT_FALSE(service->writes_disabled());
  EXPECT_FALSE(agent_journal_exists(state_dir));
  EXPECT_EQ(file_text(settings), R"({"env":{}})");
  for (const auto& one : detect(*service)) EXPECT_TRUE(one.recovery.reasons.empty());
}

// A killed write leaves its temporaries (one may hold the API key); the next start removes
// exactly those: the engine's own names, regular files of this user, older than this
// process. Look-alikes, other users' files, links, folders and fresh ones stay.
TEST_F(ServiceFixture, OpenSweepsTheTemporariesAKilledWriteLeftBehind) {
  const std::string hex(32, 'a');
  const std::string other_hex = "0123456789abcdef0123456789abcdef";
  const fs::path claude = home / ".claude";
  const fs::path codex = home / ".codex";
  const fs::path opencode = home / ".config" / "opencode";
  fs::create_directories(state_dir);
  const std::vector<fs::path> leftovers = {
      state_dir / (".agent-write-journal.json-" + hex),
      state_dir / (".last-applied-model-config.json-" + hex),
      state_dir / (".token-signing-key-" + hex),
      state_dir / (".last-applied-model-config.json.bak-20261216-101010.000000001-" + hex + "-" + other_hex),
      claude / (".settings.json-" + hex),
      claude / (".settings.json.bak-20261216-101010.000000001-" + hex + "-" + other_hex),
      claude / (".settings.json.rollback-" + other_hex + "-20261216-101010.000000001-" + hex + "-" + other_hex),
      codex / (".config.toml-" + hex),
      codex / (".auth.json-" + hex),
      opencode / (".opencode.json-" + hex),
      opencode / (".opencode.jsonc-" + hex),
  };
  const std::vector<fs::path> kept_files = {
      state_dir / (".agent-write-journal.json-" + hex.substr(1)),
      state_dir / (".agent-write-journal.json-" + std::string(32, 'A')),
      state_dir / (".agent-write-journal.json-" + hex + ".tmp"),
      state_dir / ("agent-write-journal.json-" + hex),
      state_dir / (".token-signing-key.json-" + hex),
      claude / (".settings.local.json-" + hex),
      claude / ("settings.json.bak-20261216-101010.000000001-" + hex),
      claude / (".settings.json.old-20261216-101010.000000001-" + hex + "-" + other_hex),
      home / (".settings.json-" + hex),
  };
  const timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
  for (const auto& path : leftovers) {
    put_file(path, "sk-left-behind");
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  for (const auto& path : kept_files) {
    put_file(path, "x");
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  // A fresh one may be a write that is still running.
  const fs::path fresh = claude / (".settings.json-" + other_hex);
  put_file(fresh, "x");
  const fs::path folder = codex / (".config.toml-" + other_hex);
  fs::create_directory(folder);
  const fs::path link = codex / (".auth.json-" + other_hex);
  fs::create_symlink(claude / "settings.json", link);
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
  std::optional<fs::path> foreign;
  if (::geteuid() == 0) {
    foreign = state_dir / (".token-signing-key-" + other_hex);
    put_file(*foreign, "x");
    ASSERT_EQ(::utimensat(AT_FDCWD, foreign->c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::chown(foreign->c_str(), 65534, 65534), 0);
  }

  auto service = open();
  ASSERT_TRUE(service);
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  for (const auto& path : kept_files) EXPECT_EQ(file_text(path), "x") << path;
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_symlink(link));
  if (foreign) {
    EXPECT_TRUE(fs::exists(*foreign));
  }
}

// The Agents' folders are shared with every other installation of this user: while
// another process holds the user's shared lock (its write may be running), the start
// sweeps nothing, and once the lock is free the next start sweeps.
TEST_F(ServiceFixture, OpenSweepsOnlyUnderTheUsersSharedLock) {
  const fs::path runtime = scratch / "run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  fs::create_directories(state_dir);
  const std::string hex(32, 'b');
  const std::vector<fs::path> leftovers = {home / ".claude" / (".settings.json-" + hex),
                                           state_dir / (".agent-write-journal.json-" + hex)};
  const timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
  for (const auto& path : leftovers) {
    put_file(path, "sk-left-behind");
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  auto with_runtime = [&] {
    auto out = options();
    out.environment.get_env = [runtime](std::string_view name) {
      return name == "XDG_RUNTIME_DIR" ? runtime.string() : std::string();
    };
    return out;
  };

  // Another process takes the lock and holds it until its pipe closes.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open((runtime / "lorq-router-agent-files.lock").c_str(), O_RDWR | O_CREAT, 0600);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_len = 1;
    const char locked = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &range) == 0 ? '1' : '0';
    const ssize_t sent = ::write(ready[1], &locked, 1);
    (void)sent;
    char byte = 0;
    while (::read(release[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char locked = 0;
  ASSERT_EQ(::read(ready[0], &locked, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(locked, '1');

  auto busy = AgentService::open(with_runtime());
  ASSERT_TRUE(busy) << busy.error().message;
  for (const auto& path : leftovers) EXPECT_EQ(file_text(path), "sk-left-behind") << path;
  busy->reset();

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  auto unlocked = AgentService::open(with_runtime());
  ASSERT_TRUE(unlocked) << unlocked.error().message;
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
}

TEST_F(ServiceFixture, AJournalThatCannotBeProvenDisablesWrites) {
  fs::create_directories(state_dir);
  put_file(state_dir / "agent-write-journal.json", "{\"version\":3}\n");
  auto service = open();
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->writes_disabled());
  EXPECT_EQ(file_text(state_dir / "agent-write-journal.json"), "{\"version\":3}\n");
  for (const auto& one : detect(*service)) {
    EXPECT_FALSE(one.recovery.eligible);
    EXPECT_EQ(one.recovery.reasons, std::vector<AgentRecoveryReason>{AgentRecoveryReason::kWritesDisabled});
  }
}

// A write recorded as done whose file someone else changed since cannot be undone: writes
// stay off, also after a restart, until the user keeps the files as they are. That keeps
// every backup, removes the journal and allows writes again.
TEST_F(ServiceFixture, KeepingTheFilesAsTheyAreEndsAJournalRecoveryCouldNotProve) {
  const fs::path settings = home / ".claude" / "settings.json";
  put_file(settings, R"({"env":{}})");
  crash_while_writing(settings, R"({"env":{"A":"1"}})", "commit");
  put_file(settings, R"({"theirs":1})");

  for (int start = 0; start < 2; ++start) {
    auto service = open();
    ASSERT_TRUE(service);
    EXPECT_TRUE(service->writes_disabled()) << start;
    auto detected = agent_service_detect(*service, std::nullopt);
    ASSERT_TRUE(detected);
    for (const auto& one : detected->agents) {
      EXPECT_EQ(one.recovery.reasons, std::vector<AgentRecoveryReason>{AgentRecoveryReason::kWritesDisabled});
    }
    ASSERT_EQ(detected->stuck_journal.size(), 1U);
    const auto& entry = detected->stuck_journal.front();
    EXPECT_EQ(entry.agent, Agent::kClaude);
    EXPECT_EQ(entry.path, settings.string());
    EXPECT_EQ(entry.operation, "replace");
    ASSERT_FALSE(entry.backup_path.empty());
    EXPECT_EQ(file_text(entry.backup_path), R"({"env":{}})");
    const auto value = agent_detect_result_value(*detected);
    EXPECT_EQ(value["stuck_journal"][0]["backup_path"], entry.backup_path);
    EXPECT_EQ(value["stuck_journal"][0]["agent"], "claude");
    auto refused = service->run(OperationFrame{}, [](AgentServiceState& state) { return check_writes_allowed(state); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), operation_error(ErrorCode::kRollbackFailed,
                                               "Agent writes are disabled because transaction recovery failed"));
  }

  auto service = open();
  ASSERT_TRUE(service);
  std::string backup;
  {
    auto detected = agent_service_detect(*service, std::nullopt);
    ASSERT_TRUE(detected);
    ASSERT_EQ(detected->stuck_journal.size(), 1U);
    backup = detected->stuck_journal.front().backup_path;
  }
  if (::geteuid() == 0) {
    // Another user's journal is not ours to remove.
    const fs::path journal = state_dir / "agent-write-journal.json";
    const auto bytes = file_text(journal);
    ASSERT_EQ(::chown(journal.c_str(), 65534, 65534), 0);
    auto foreign = agent_engine_keep_current_files(*service, std::nullopt);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), writes_disabled_error());
    EXPECT_EQ(file_text(journal), bytes);
    EXPECT_TRUE(service->writes_disabled());
    ASSERT_EQ(::chown(journal.c_str(), 0, 0), 0);
  }
  ASSERT_TRUE(agent_engine_keep_current_files(*service, std::nullopt));
  EXPECT_FALSE(service->writes_disabled());
  EXPECT_FALSE(agent_journal_exists(state_dir));
  EXPECT_EQ(file_text(settings), R"({"theirs":1})");
  EXPECT_EQ(file_text(backup), R"({"env":{}})");
  EXPECT_TRUE(service->run(OperationFrame{}, [](AgentServiceState& state) { return check_writes_allowed(state); }));
  auto detected = agent_service_detect(*service, std::nullopt);
  ASSERT_TRUE(detected);
  EXPECT_TRUE(detected->stuck_journal.empty());
  for (const auto& one : detected->agents) EXPECT_TRUE(one.recovery.reasons.empty());
  // Nothing left to keep: still success.
  EXPECT_TRUE(agent_engine_keep_current_files(*service, std::nullopt));
  // And the next start is clean.
  service.reset();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->writes_disabled());
  EXPECT_EQ(file_text(backup), R"({"env":{}})");
}

TEST_F(ServiceFixture, AJournalOfAnotherProcessBlocksCleanupAndIsReportedOnce) {
  auto service = open();
  ASSERT_TRUE(service);
  put_file(state_dir / "agent-write-journal.json", "{}\n");
  for (int round = 0; round < 2; ++round) {
    for (const auto& one : detect(*service)) {
      EXPECT_FALSE(one.recovery.eligible);
      EXPECT_EQ(one.recovery.reasons,
                std::vector<AgentRecoveryReason>{AgentRecoveryReason::kTransactionRecoveryPending});
    }
  }
  // Not disabled for good, but no write stacks on a journal nobody has recovered.
  EXPECT_FALSE(service->writes_disabled());
  auto allowed = service->run(OperationFrame{}, [](AgentServiceState& state) { return check_writes_allowed(state); });
  ASSERT_FALSE(allowed);
  EXPECT_EQ(allowed.error(), writes_disabled_error());
  std::filesystem::remove(state_dir / "agent-write-journal.json");
  EXPECT_TRUE(service->run(OperationFrame{}, [](AgentServiceState& state) { return check_writes_allowed(state); }));
}

TEST_F(ServiceFixture, ARecordThatFailsItsChecksMakesCleanupUnavailable) {
  auto service = open();
  ASSERT_TRUE(service);
  put_file(state_dir / "last-applied-model-config.json", "{}");
  // No key yet: the record cannot be judged.
  for (const auto& one : detect(*service)) {
    EXPECT_EQ(one.cleanup.reason, AgentCleanupReason::kModelStateInvalid);
    EXPECT_FALSE(one.cleanup.managed);
  }
  EXPECT_TRUE(stat_model_state_file(state_dir, Agent::kCodex).has_value());
}

TEST_F(ServiceFixture, StatOfAMissingRecordNamesTheAgent) {
  auto missing = stat_model_state_file(state_dir, Agent::kCodex);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), operation_error(ErrorCode::kAgentNotManaged, "Codex is not managed by VornelithRouter"));
}

TEST_F(ServiceFixture, DeadlineAndBrokenService) {
  auto service = open();
  ASSERT_TRUE(service);
  auto late = agent_service_detect(*service, clock.monotonic_now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), deadline_exceeded_error());
  EXPECT_TRUE(agent_service_detect(*service, clock.monotonic_now() + std::chrono::seconds(1)));

  auto thrown = [&] {
    (void)service->run(OperationFrame{}, [](AgentServiceState&) -> std::expected<int, OperationError> {
      throw std::runtime_error("fault");
    });
  };
  EXPECT_THROW(thrown(), std::runtime_error);
  auto after = agent_service_detect(*service, std::nullopt);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, kServiceBroken);
}

TEST_F(ServiceFixture, ABusyLockAtOpenGivesTheIsolatedServiceMadeOnFirstUse) {
  fs::create_directories(state_dir);
  auto holder = acquire_operation_lock(state_dir, std::nullopt);
  ASSERT_TRUE(holder);
  auto opened = AgentService::open(options());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, ErrorCode::kAgentOperationBusy);

  const fs::path runtime = scratch / "runtime";
  fs::create_directories(runtime);
  auto service = open_session_agent_service(options(), IsolatedServiceOptions{runtime, options().lock_env});
  ASSERT_TRUE(service);
  EXPECT_TRUE(names_in(runtime).empty()) << "made before a request needed it";
  auto detected = agent_service_detect(*service, std::nullopt);
  ASSERT_TRUE(detected);
  EXPECT_EQ(detected->manager_code, ErrorCode::kAgentOperationBusy);
  for (const auto& one : detected->agents) {
    // Its empty home has no Agent folders either.
    EXPECT_EQ(one.recovery.reasons, (std::vector<AgentRecoveryReason>{AgentRecoveryReason::kParentUnavailable,
                                                                      AgentRecoveryReason::kWritesDisabled}));
    EXPECT_TRUE(one.path.starts_with((runtime / "lorq-manager-agent-").string())) << one.path;
  }
  const auto made = names_in(runtime);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].starts_with("lorq-manager-agent-"));
  EXPECT_EQ(mode_of(runtime / made[0]), 0700u);
  EXPECT_EQ(service->state_dir(), runtime / made[0] / "state");
  EXPECT_EQ(agent_detect_result_value(*detected)["manager_code"], "AGENT_OPERATION_BUSY");
  // The same folder serves every later request.
  EXPECT_TRUE(agent_service_detect(*service, std::nullopt));
  EXPECT_EQ(names_in(runtime).size(), 1u);

  // It goes with the service; the normal service's state stays when that one ends.
  service.reset();
  EXPECT_TRUE(names_in(runtime).empty());
  holder->release();
  auto normal = AgentService::open(options());
  ASSERT_TRUE(normal);
  normal->reset();
  EXPECT_TRUE(fs::exists(state_dir));
}

// Another process holds the lock when a manager session opens: the session's service opens
// anyway, never in a stand-in home, answers each operation as busy while the lock stays
// taken, and the first operation that gets it runs the open's recovery before its own work.
TEST_F(ServiceFixture, ASessionOpenedWhileTheLockIsTakenAnswersBusyAndRecoversAtItsFirstLock) {
  const fs::path settings = home / ".claude" / "settings.json";
  put_file(settings, R"({"env":{}})");
  crash_while_writing(settings, R"({"env":{"A":"1"}})");
  // A record of an earlier write, so that the cleanup operations go on to the lock.
  put_file(state_dir / "last-applied-model-config.json", "{}");
  auto holder = acquire_operation_lock(state_dir, std::nullopt);
  ASSERT_TRUE(holder);

  auto session_options = options();
  session_options.open_at_first_lock = true;
  auto opened = AgentService::open(std::move(session_options));
  ASSERT_TRUE(opened) << opened.error().message;
  auto& service = **opened;
  EXPECT_FALSE(service.open_failure());
  EXPECT_EQ(service.state_dir(), state_dir);

  for (const auto& [name, run] : every_operation(service)) {
    EXPECT_EQ(run(), operation_error(ErrorCode::kAgentOperationBusy, "Another Agent operation is in progress")) << name;
  }
  // Nothing ran: the crashed write is still in its journal and on disk.
  EXPECT_TRUE(agent_journal_exists(state_dir));
  EXPECT_EQ(file_text(settings), R"({"env":{"A":"1"}})");

  fs::remove(state_dir / "last-applied-model-config.json");
  holder->release();
  auto detected = agent_service_detect(service, std::nullopt);
  ASSERT_TRUE(detected) << detected.error().message;
  EXPECT_FALSE(detected->manager_code);
  EXPECT_FALSE(agent_journal_exists(state_dir));
  EXPECT_EQ(file_text(settings), R"({"env":{}})");
  EXPECT_FALSE(service.writes_disabled());
  for (const auto& one : detected->agents) {
    EXPECT_TRUE(one.recovery.reasons.empty()) << one.path;
    EXPECT_TRUE(one.path.starts_with(home.string())) << one.path;
  }
}

// Something else at the state folder's place: every operation names the folder and what
// is wrong with it (never the lock file it would hold), and leaves the thing as it was for
// the user to mend.
TEST_F(ServiceFixture, SomethingElseAtTheStateFoldersPlaceIsNamedByEveryOperation) {
  struct Kind {
    std::string name;
    // Puts the thing at `place`; false when this system cannot make it.
    std::function<bool(const fs::path& place, const fs::path& elsewhere)> make;
    std::string rule;
    std::string what;
  };
  const Kind kinds[] = {
      {"a file",
       [](const fs::path& place, const fs::path&) {
         put_file(place, "not a folder\n");
         return true;
       },
       "state_folder_not_folder", "is not a folder"},
      // A state folder moved away and linked back, its record behind the link.
      {"a link to a folder",
       [](const fs::path& place, const fs::path& elsewhere) {
         put_file(elsewhere / "last-applied-model-config.json", "{}");
         fs::create_directory_symlink(elsewhere, place);
         return true;
       },
       "state_folder_link", "is a link"},
      {"a dangling link",
       [](const fs::path& place, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere / "gone", place);
         return true;
       },
       "state_folder_link", "is a link"},
      {"a fifo", [](const fs::path& place, const fs::path&) { return ::mkfifo(place.c_str(), 0600) == 0; },
       "state_folder_not_folder", "is not a folder"},
      // Only a privileged test run can give a folder away.
      {"another user's folder",
       [](const fs::path& place, const fs::path&) {
         fs::create_directory(place);
         ::chmod(place.c_str(), 0755);
         return ::chown(place.c_str(), 65534, 65534) == 0;
       },
       "state_folder_not_owned", "belongs to another user"},
  };
  const fs::path elsewhere = scratch / "elsewhere";
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    fs::remove_all(state_dir);
    fs::remove_all(elsewhere);
    fs::create_directories(state_dir.parent_path());
    fs::create_directories(elsewhere);
    if (!kind.make(state_dir, elsewhere)) continue;
    EXPECT_NE(std::ranges::find(kStateFolderRules, kind.rule), kStateFolderRules.end());
    const auto seen = fs::symlink_status(state_dir);
    const auto elsewhere_names = names_in(elsewhere);
    const OperationError named{ErrorCode::kWriteFailed, "Agent state folder " + state_dir.string() + " " + kind.what,
                               state_dir.string(), kind.rule};

    // Compared as text, so that a failure shows the answer.
    const auto text_of = [](const Outcome& error) { return error ? contract::debug_text(*error) : "success"; };
    auto opened = AgentService::open(options());
    ASSERT_FALSE(opened);
    EXPECT_EQ(contract::debug_text(opened.error()), contract::debug_text(named));

    auto session_options = options();
    session_options.open_at_first_lock = true;
    auto session = AgentService::open(std::move(session_options));
    ASSERT_TRUE(session) << session.error().message;
    for (const auto& [name, run] : every_operation(**session)) {
      OperationError expected = named;
      // The cleanup preview speaks of its coordination state, and still names the folder.
      if (name == "cleanup preview") {
        expected.code = ErrorCode::kModelStateInvalid;
        expected.message = "Agent cleanup coordination state is invalid";
      }
      EXPECT_EQ(text_of(run()), contract::debug_text(expected)) << name;
    }
    // The write's own preparation of the folder, under the lock, names it as well.
    auto prepared = prepare_transaction_dir(state_dir);
    EXPECT_EQ(prepared ? "success" : contract::debug_text(prepared.error()), contract::debug_text(named));

    // Left as it was: nothing made in it, through it or in its place.
    EXPECT_EQ(fs::symlink_status(state_dir).type(), seen.type());
    EXPECT_EQ(fs::symlink_status(state_dir).permissions(), seen.permissions());
    EXPECT_EQ(names_in(elsewhere), elsewhere_names);
    if (seen.type() == fs::file_type::regular) {
      EXPECT_EQ(file_text(state_dir), "not a folder\n");
    }
    if (seen.type() == fs::file_type::directory) {
      EXPECT_TRUE(names_in(state_dir).empty());
    }

    // Mended by hand: the next operation goes on.
    fs::remove_all(state_dir);
    EXPECT_TRUE(agent_service_detect(**session, std::nullopt)) << kind.name;
  }
}

// A read-only data folder before the first Agent operation: no state folder in it yet, and
// none can be made. Every operation names the folder it would make and why, opening the
// service too. As above, the data folder refuses by fault, since no mode stops a test run as
// root; made writable again, the next operation goes on.
TEST_F(ServiceFixture, AReadOnlyDataFolderWithoutTheStateFolderIsNamedByEveryOperation) {
  const fs::path data = state_dir.parent_path();
  fs::create_directories(data);
  class ReadOnlyFolder final : public platform::ForwardingFileOps {
   public:
    explicit ReadOnlyFolder(fs::path folder) : folder_(std::move(folder)) {}
    platform::IoResult<platform::UniqueFd> open(const fs::path& path, int flags, mode_t mode) override {
      if ((flags & O_CREAT) != 0 && inside(path) && !fs::exists(path)) {
        return std::unexpected(platform::IoError::from_errno(EROFS));
      }
      return ForwardingFileOps::open(path, flags, mode);
    }
    platform::IoResult<void> mkdir(const fs::path& path, mode_t mode) override {
      if (inside(path)) return std::unexpected(platform::IoError::from_errno(fs::exists(path) ? EEXIST : EROFS));
      return ForwardingFileOps::mkdir(path, mode);
    }
    bool writable = false;

   private:
    bool inside(const fs::path& path) const {
      const auto [end, _] = std::mismatch(folder_.begin(), folder_.end(), path.begin(), path.end());
      return !writable && end == folder_.end();
    }
    fs::path folder_;
  } read_only(data);
  const OperationError named{ErrorCode::kWriteFailed, "Agent state folder " + state_dir.string() + " cannot be created",
                             state_dir.string(), "state_folder_uncreatable"};
  EXPECT_NE(std::ranges::find(kStateFolderRules, *named.rule), kStateFolderRules.end());
  const auto text_of = [](const std::optional<OperationError>& error) {
    return error ? contract::debug_text(*error) : "success";
  };

  auto eager = options();
  eager.lock_env.ops = &read_only;
  auto opened = AgentService::open(std::move(eager));
  ASSERT_FALSE(opened);
  EXPECT_EQ(contract::debug_text(opened.error()), contract::debug_text(named));

  auto session_options = options();
  session_options.lock_env.ops = &read_only;
  session_options.open_at_first_lock = true;
  auto session = AgentService::open(std::move(session_options));
  ASSERT_TRUE(session) << session.error().message;
  for (const auto& [name, run] : every_operation(**session)) {
    // No folder holds no record: a cleanup has nothing of ours to take back.
    const OperationError expected =
        name.starts_with("cleanup")
            ? operation_error(ErrorCode::kAgentNotManaged, "Claude Code is not managed by VornelithRouter")
            : named;
    EXPECT_EQ(text_of(run()), contract::debug_text(expected)) << name;
  }
  EXPECT_FALSE(fs::exists(state_dir));

  read_only.writable = true;
  EXPECT_TRUE(agent_service_detect(**session, std::nullopt));
  EXPECT_TRUE(fs::is_directory(state_dir));
}

// A read-only state folder that holds no lock file (the run that made the folder lost it,
// and no new file can be made there now): every operation names the lock file and why,
// the cleanup preview, which makes no lock file, as well as those that would make one. The
// tests run as root, which no folder mode stops, so the folder refuses new files by fault.
TEST_F(ServiceFixture, AReadOnlyStateFolderWithoutItsLockIsNamedByEveryOperation) {
  ASSERT_TRUE(open());
  // A record, so that the cleanup operations get as far as their lock.
  put_file(state_dir / "last-applied-model-config.json", "{}");
  const fs::path lock = state_dir / "agent-operation.lock";
  ASSERT_TRUE(fs::remove(lock));
  class ReadOnlyFolder final : public platform::ForwardingFileOps {
   public:
    explicit ReadOnlyFolder(fs::path folder) : folder_(std::move(folder)) {}
    platform::IoResult<platform::UniqueFd> open(const fs::path& path, int flags, mode_t mode) override {
      if ((flags & O_CREAT) != 0 && path.parent_path() == folder_ && !fs::exists(path)) {
        return std::unexpected(platform::IoError::from_errno(EROFS));
      }
      return ForwardingFileOps::open(path, flags, mode);
    }

   private:
    fs::path folder_;
  } read_only(state_dir);
  auto session_options = options();
  session_options.lock_env.ops = &read_only;
  session_options.open_at_first_lock = true;
  auto session = AgentService::open(std::move(session_options));
  ASSERT_TRUE(session) << session.error().message;
  const auto named = [&](ErrorCode code, std::string message, std::string rule) {
    return contract::debug_text(OperationError{code, std::move(message), lock.string(), std::move(rule)});
  };
  for (const auto& [name, run] : every_operation(**session)) {
    const Outcome error = run();
    ASSERT_TRUE(error) << name;
    if (name == "cleanup preview") {
      EXPECT_EQ(contract::debug_text(*error),
                named(ErrorCode::kModelStateInvalid, "Agent cleanup coordination state is invalid",
                      "operation_lock_missing"));
    } else {
      EXPECT_EQ(contract::debug_text(*error),
                named(ErrorCode::kWriteFailed, "Agent operation lock " + lock.string() + " cannot be opened",
                      "operation_lock_unopenable"))
          << name;
    }
    ASSERT_TRUE(error->rule) << name;
    EXPECT_NE(std::ranges::find(kStateFolderRules, *error->rule), kStateFolderRules.end()) << name;
  }
  EXPECT_FALSE(fs::exists(lock));
}

// A state folder on a read-only file system that holds its lock file: a folder or lock that
// is not owner-only cannot be made so (no chmod goes), and the lock opens for reading only.
// Every operation names what the user has to mend, with its path and rule. As above, the
// file system refuses by fault, since no mode stops a test run as root.
TEST_F(ServiceFixture, AReadOnlyStateFolderOpenToOthersIsNamedByEveryOperation) {
  ASSERT_TRUE(open());
  put_file(state_dir / "last-applied-model-config.json", "{}");
  const fs::path lock = state_dir / "agent-operation.lock";
  class ReadOnlyFileSystem final : public platform::ForwardingFileOps {
   public:
    explicit ReadOnlyFileSystem(fs::path folder) : folder_(std::move(folder)) {}
    platform::IoResult<platform::UniqueFd> open(const fs::path& path, int flags, mode_t mode) override {
      const bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT) != 0;
      if (writes && (path == folder_ || path.parent_path() == folder_)) {
        return std::unexpected(platform::IoError::from_errno(EROFS));
      }
      return ForwardingFileOps::open(path, flags, mode);
    }
    platform::IoResult<void> fchmod(int, mode_t) override {
      return std::unexpected(platform::IoError::from_errno(EROFS));
    }

   private:
    fs::path folder_;
  } read_only(state_dir);
  struct Row {
    std::string name;
    mode_t folder_mode;
    mode_t lock_mode;
    // The rule and message of the operations that make the lock, and the cleanup preview's
    // rule (it makes none); each names the folder for a state_folder_ rule, else the lock.
    std::string rule;
    std::string message;
    std::string cleanup_rule;
  };
  const Row rows[] = {
      {"a folder open to others", 0755, 0600, "state_folder_not_private",
       "Agent state folder " + state_dir.string() + " cannot be made owner-only", "state_folder_not_private"},
      {"a lock open to others", 0700, 0644, "operation_lock_unopenable",
       "Agent operation lock " + lock.string() + " cannot be opened", "operation_lock_not_private"},
      {"a lock no one may open", 0700, 0000, "operation_lock_unopenable",
       "Agent operation lock " + lock.string() + " cannot be opened", "operation_lock_not_private"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(::chmod(lock.c_str(), row.lock_mode), 0);
    ASSERT_EQ(::chmod(state_dir.c_str(), row.folder_mode), 0);
    auto session_options = options();
    session_options.lock_env.ops = &read_only;
    session_options.open_at_first_lock = true;
    auto session = AgentService::open(std::move(session_options));
    ASSERT_TRUE(session) << session.error().message;
    for (const auto& [name, run] : every_operation(**session)) {
      const Outcome error = run();
      ASSERT_TRUE(error) << name;
      const bool cleanup = name == "cleanup preview";
      const std::string rule = cleanup ? row.cleanup_rule : row.rule;
      const fs::path named = rule.starts_with("state_folder_") ? state_dir : lock;
      const OperationError expected =
          cleanup ? OperationError{ErrorCode::kModelStateInvalid, "Agent cleanup coordination state is invalid",
                                   named.string(), rule}
                  : OperationError{ErrorCode::kWriteFailed, row.message, named.string(), rule};
      EXPECT_EQ(contract::debug_text(*error), contract::debug_text(expected)) << name;
      EXPECT_NE(std::ranges::find(kStateFolderRules, rule), kStateFolderRules.end()) << name;
    }
    // Nothing changed: the modes are the user's to mend.
    EXPECT_EQ(mode_of(state_dir), row.folder_mode);
    EXPECT_EQ(mode_of(lock), row.lock_mode);
  }
  ::chmod(state_dir.c_str(), 0700);
  ::chmod(lock.c_str(), 0600);
}

TEST_F(ServiceFixture, TheWritesCatalogStepCertifiesTheTokensClaims) {
  auto service = open();
  ASSERT_TRUE(service);
  const std::string config = R"({"version":1,"codex":{"model":"m2"}})";
  auto keyless = agent_service_validate_catalog(*service, {Agent::kCodex}, "x.y", config, std::nullopt);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error(), model_trust_state_invalid());

  CatalogClaims claims;
  claims.models = {"m2", "m1"};
  claims.agents = {Agent::kCodex};
  claims.owner = "cli";
  claims.router_base_url = "http://127.0.0.1:4100";
  claims.deployment_id = "vornelith-production";
  claims.protocol_version = "4";
  auto models = agent_service_models(*service, {Agent::kCodex}, claims.models, claims, std::nullopt);
  ASSERT_TRUE(models) << models.error().message;
  auto certified =
      agent_service_validate_catalog(*service, {Agent::kCodex}, models->catalog_token, config, std::nullopt);
  ASSERT_TRUE(certified) << certified.error().message;
  EXPECT_EQ(certified->owner, "cli");
  EXPECT_EQ(certified->router_base_url, "http://127.0.0.1:4100");
  EXPECT_EQ(certified->models, (std::vector<std::string>{"m1", "m2"}));
  auto scope = agent_service_validate_catalog(*service, {Agent::kClaude}, models->catalog_token, config, std::nullopt);
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error().message, "model catalog Agent scope changed");
}

TEST_F(ServiceFixture, ARebuildNeedsTheSyntaxErrorThePreviewSaw) {
  const fs::path settings = home / ".claude" / "settings.json";
  put_file(settings, "{ broken");
  auto service = open();
  ASSERT_TRUE(service);
  const AgentModeList rebuild{{lorq::agent::WriteMode::kRebuild, Agent::kClaude}};
  auto check = [&] {
    return service->run(OperationFrame{},
                        [&](AgentServiceState& state) { return check_recovery_state_unchanged(state, rebuild); });
  };
  EXPECT_TRUE(check()) << check().error().message;
  // Another process's journal does not take the rebuild away here.
  put_file(state_dir / "agent-write-journal.json", "{}\n");
  EXPECT_TRUE(check());
  fs::remove(state_dir / "agent-write-journal.json");
  // Mended by hand since the preview: nothing to rebuild any more.
  put_file(settings, "{}");
  auto stale = check();
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), operation_error(ErrorCode::kPreviewStale, "Agent recovery state changed after preview"));
  // A merge never asks.
  EXPECT_TRUE(service->run(OperationFrame{}, [](AgentServiceState& state) {
    return check_recovery_state_unchanged(state, {{lorq::agent::WriteMode::kMerge, Agent::kClaude}});
  }));
}

}  // namespace
}  // namespace lorq::agent_engine
