/*
 * Runs agent transactions and journal recovery on real files in a scratch directory, then checks
 * what is left: target contents and modes, backups, rollback copies and the journal. The common
 * write set replaces an existing settings file and creates a second file. Runs are broken off
 * through TransactionEnv, whose file operations can fail at a chosen call and whose step hook can
 * edit a file or kill a forked child. A killed child leaves its journal on disk, and the parent
 * then recovers it. Planning reads the file revisions, so an edit made after planning counts as
 * someone else's.
 */
#include "apply/transaction.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lorq/contract/digest.hpp>
#include <lorq/test_support/faulty_file_ops.hpp>

#include <chrono>
#include <thread>

#include <lorq/agent/strict_json.hpp>
#include <lorq/test_support/file_test_support.hpp>
#include "apply/transaction_test_keys.hpp"
#include "models/model_state.hpp"

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::ErrorCode;
using contract::Json;
using contract::SecureBuffer;
using contract::testing::file_text;
using contract::testing::names_in;
using contract::testing::put_file;
using contract::testing::ScratchDir;
using platform::FaultyFileOps;
using platform::FileOp;

using testing::kKeys;

// Matches a part of the name because backups and rollback copies carry varying suffixes after
// markers such as ".bak-" and ".rollback-".
std::size_t count_with(const fs::path& dir, std::string_view part) {
  std::size_t n = 0;
  for (const auto& name : names_in(dir)) n += name.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// Members initialise in declaration order, so scratch must stay ahead of the paths built from it.
// Each test gets a fixture, and thus a directory, of its own.
struct TransactionFixture : ::testing::Test {
  ScratchDir scratch;
  // SetUp does not make this directory: transactions run without it, and tests that place a
  // journal or record here create it first.
  fs::path state = scratch / "agent-transactions";
  fs::path agent_dir = scratch / "claude";
  fs::path settings = agent_dir / "settings.json";
  fs::path created = agent_dir / "created.json";
  const std::string old_settings = "{\"old\":true}\n";

  // The explicit 0644 gives the mode checks a known start: a plain replacement keeps it, while one
  // holding the key drops to 0600. The created file stays absent, so its plan is of a missing
  // file.
  void SetUp() override {
    fs::create_directories(agent_dir);
    put_file(settings, old_settings, 0644);
  }

  // Plans a change of `target` to `content`, reading its revision as a planner would.
  FilePlan plan(const fs::path& target, std::string content) {
    // The revision is taken here. A later change to the target makes the plan stale, which
    // StaleSourceBeforeBackup uses on purpose.
    auto change = plan_file_as_read(kKeys.agent_file, target);
    EXPECT_TRUE(change.has_value());
    change->agent = lorq::agent::Agent::kClaude;
    // The content is stored as finished bytes, so tests can compare the written file with the same
    // literal.
    change->render_kind = CopyStoredRender{SecureBuffer(content)};
    return std::move(*change);
  }

  // The order matters: settings is files[0] and created is files[1], and the rename counts in the
  // failure tests assume settings is written first.
  WriteSet two_files() {
    WriteSet set;
    set.agents = {lorq::agent::Agent::kClaude};
    set.files.push_back(plan(settings, "{\"new\":1}\n"));
    set.files.push_back(plan(created, "{\"created\":1}\n"));
    return set;
  }

  // Compares content and existence, not mode or identity: after a rollback, settings is a new file
  // with the old bytes.
  void expect_untouched() {
    EXPECT_EQ(file_text(settings), old_settings);
    EXPECT_FALSE(fs::exists(created));
  }
};

TEST_F(TransactionFixture, AppliesEveryFileAndKeepsTheBackups) {
  auto set = two_files();
  auto outcome = apply_agent_transaction(kKeys, state, "gen", set, "");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->transaction_id.size(), 32u);
  EXPECT_EQ(file_text(settings), "{\"new\":1}\n");
  EXPECT_EQ(file_text(created), "{\"created\":1}\n");
  // The replaced file keeps the mode it had, while the new one starts owner-only.
  EXPECT_EQ(contract::testing::mode_of(settings), 0644u);
  EXPECT_EQ(contract::testing::mode_of(created), 0600u);
  EXPECT_FALSE(agent_journal_exists(state));
  ASSERT_EQ(outcome->agents.size(), 1u);
  EXPECT_TRUE(outcome->agents[0].success);
  EXPECT_EQ(outcome->agents[0].changed, (std::vector<std::string>{settings.string(), created.string()}));
  // Two files changed but one backup: created did not exist before, so it had nothing to back up.
  ASSERT_EQ(outcome->agents[0].backups.size(), 1u);
  EXPECT_EQ(file_text(outcome->agents[0].backups[0]), old_settings);
}

TEST_F(TransactionFixture, AFileHoldingTheKeyBecomesOwnerOnly) {
  auto set = two_files();
  set.render_inputs.claude = lorq::agent::desktop::ClaudeConfig{};
  set.render_inputs.router_base_url = "http://127.0.0.1:8787";
  // Replaces the stored bytes of settings with a merge, so the key passed to the apply call and
  // the theme must both turn up in the result. The mode must tighten from 0644 to 0600 although
  // the file already existed.
  set.files[0].render_kind = ClaudeMergeRender{{}, Json{{"theme", "dark"}}};
  auto outcome = apply_agent_transaction(kKeys, state, "gen", set, "sk-secret");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(contract::testing::mode_of(settings), 0600u);
  EXPECT_NE(file_text(settings)->find("\"ANTHROPIC_AUTH_TOKEN\": \"sk-secret\""), std::string::npos);
  EXPECT_NE(file_text(settings)->find("\"theme\": \"dark\""), std::string::npos);
}

TEST_F(TransactionFixture, FailedFirstRenameLeavesNoJournalAndKeepsTheBackups) {
  auto set = two_files();
  FaultyFileOps ops;
  // The journal's own write renames first; the first target's write is the second rename.
  ops.fail_nth(FileOp::kRename, 2);
  TransactionEnv env;
  env.ops = &ops;
  auto outcome = apply_agent_transaction(kKeys, state, "gen", set, "", env);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            operation_error(ErrorCode::kWriteFailed, "could not apply an Agent configuration file change"));
  expect_untouched();
  EXPECT_FALSE(agent_journal_exists(state));
  // The backup of settings is taken before its rename is tried, so it exists even though no target
  // was replaced.
  EXPECT_EQ(count_with(agent_dir, ".bak-"), 1u);
}

TEST_F(TransactionFixture, FailedVerificationOfTheFirstFileRollsBack) {
  auto set = two_files();
  FaultyFileOps ops;
  TransactionEnv env;
  env.ops = &ops;
  env.on_step = [&](std::string_view step) {
    // Arms the very next read, whatever the count so far: after 7 reads, the 8th fails. Once that
    // failure has happened, the guard keeps a later verify step from arming another, so the
    // rollback can read normally.
    if (step == "verify" && ops.injected_failures() == 0) ops.fail_nth(FileOp::kRead, ops.calls(FileOp::kRead) + 1);
  };
  auto outcome = apply_agent_transaction(kKeys, state, "gen", set, "", env);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            operation_error(ErrorCode::kWriteFailed, "could not verify an Agent configuration file change"));
  expect_untouched();
  // Only settings had been written when verification failed, so only settings has a rollback copy.
  EXPECT_EQ(count_with(agent_dir, "settings.json.rollback-"), 1u);
  EXPECT_FALSE(agent_journal_exists(state));
}

TEST_F(TransactionFixture, AnEntryNotYetRecordedAsAppliedIsSettledWhenSomeoneElseChangedItsFile) {
  auto set = two_files();
  // Someone else writes the file between our write and its record: their content stays,
  // our backup stays, and the write fails without disabling writes.
  TransactionEnv env;
  env.on_step = [&](std::string_view step) {
    if (step == "verify") put_file(settings, "{\"b\":2}", 0644);
  };
  auto outcome = apply_agent_transaction(kKeys, state, "gen", set, "", env);
  ASSERT_FALSE(outcome.has_value());
  // A kRollbackFailed here would mean the foreign edit was treated as a failed undo; the entry
  // must be settled instead, with the journal gone.
  EXPECT_NE(outcome.error().code, ErrorCode::kRollbackFailed) << outcome.error().message;
  EXPECT_FALSE(agent_journal_exists(state));
  EXPECT_EQ(file_text(settings), "{\"b\":2}");
  EXPECT_EQ(count_with(agent_dir, "settings.json.bak-"), 1u);
}

TEST_F(TransactionFixture, StuckJournalsAtRecovery) {
  // Killed with every entry still pending; then someone else changes the first file.
  auto killed_before_first_change = [&] {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // SIGKILL runs no destructors, so the disk stays as a crash would leave it. If the kill never
    // comes, _exit keeps the child from returning into the test runner and from removing the
    // scratch directory the parent still uses.
    if (child == 0) {
      auto set = two_files();
      TransactionEnv env;
      env.on_step = [&](std::string_view step) {
        // The first change step comes after the journal is written and before any target is
        // replaced.
        if (step == "change") ::raise(SIGKILL);
      };
      (void)apply_agent_transaction(kKeys, state, "gen", set, "", env);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Shows that the child got as far as the journal; without one, the recovery below would have
    // nothing to settle.
    ASSERT_TRUE(agent_journal_exists(state));
  };
  killed_before_first_change();
  // This content matches neither the old nor the planned bytes. As the entry is pending, recovery
  // accepts it, drops the journal and keeps the backup.
  put_file(settings, "{\"theirs\":1}", 0644);
  auto recovered = recover_agent_journal(kKeys, "gen", state, {settings, created});
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message;
  EXPECT_FALSE(agent_journal_exists(state));
  EXPECT_EQ(file_text(settings), "{\"theirs\":1}");
  EXPECT_FALSE(fs::exists(created));
  EXPECT_EQ(count_with(agent_dir, "settings.json.bak-"), 1u);

  // Killed after the first file was written and recorded; then someone else changes it:
  // that one cannot be proven and the journal stays.
  fs::remove_all(state);
  // Must be put back before the fork, since the child plans from the file as it then stands.
  put_file(settings, old_settings, 0644);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto set = two_files();
    TransactionEnv env;
    int changes = 0;
    env.on_step = [&](std::string_view step) {
      // The count lets the first file through and kills before the second is changed: entry one is
      // recorded as applied, entry two is still pending.
      if (step == "change" && ++changes == 2) ::raise(SIGKILL);
    };
    (void)apply_agent_transaction(kKeys, state, "gen", set, "", env);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Same kind of edit as before, but now the record says our write was in place, so recovery must
  // refuse and leave both file and journal alone.
  put_file(settings, "{\"edited\":1}", 0644);
  auto stuck = recover_agent_journal(kKeys, "gen", state, {settings, created});
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error(), recovery_unproven_error());
  EXPECT_TRUE(agent_journal_exists(state));
  EXPECT_EQ(file_text(settings), "{\"edited\":1}");
}

TEST_F(TransactionFixture, UndoneAfterAFailureOfTheSecondFile) {
  auto set = two_files();
  FaultyFileOps ops;
  // Renames: journal, file 1, progress, file 2 (fails).
  ops.fail_nth(FileOp::kRename, 4);
  TransactionEnv env;
  env.ops = &ops;
  auto outcome = apply_agent_transaction(kKeys, state, "gen", set, "", env);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "could not apply an Agent configuration file change");
  expect_untouched();
  // Checked apart because expect_untouched ignores the mode, and the restored file is a newly made
  // one.
  EXPECT_EQ(contract::testing::mode_of(settings), 0644u);
  EXPECT_FALSE(agent_journal_exists(state));
  // The second file never reached its place, so the one rollback copy belongs to settings.
  EXPECT_EQ(count_with(agent_dir, ".rollback-"), 1u);
  EXPECT_EQ(count_with(agent_dir, ".bak-"), 1u);
}

// A rollback makes each file it restores anew. The identity the record holds of a file our
// write left, and that the transaction found so, moves to the restored file, so that the
// next look does not take our own rollback for the user's remake; a file the user had
// chmodded since keeps the record as it was.
TEST_F(TransactionFixture, ARollbackCarriesTheRecordedIdentityToTheFilesItRestored) {
  // Both passes share one fixture: the second starts from the settings file that the first pass's
  // rollback restored.
  for (const bool chmodded : {false, true}) {
    SCOPED_TRACE(chmodded ? "chmodded by the user since our write" : "as our write left it");
    // Looks through the system file operations, not the faulty ones, so these calls never disturb
    // the counted failures.
    const auto identity = [&]() -> std::optional<WrittenIdentity> {
      auto st = platform::system_file_ops().lstat(settings);
      return st ? written_identity_of(*st) : std::nullopt;
    };
    // The file as it stands plays the part of an earlier write by the engine; the record built
    // below claims this identity.
    const auto written = identity();
    ASSERT_TRUE(written.has_value());
    ManagedModelState record;
    record.key_generation = "gen";
    ManagedAgentState claude;
    claude.model_config = lorq::agent::StrictJsonValue::object();
    ManagedFileRecord file{"config", settings.string(), "r", std::nullopt, std::nullopt};
    file.written_mode = 0644;
    file.written_identity = written;
    claude.files.push_back(file);
    record.agents.emplace(lorq::agent::Agent::kClaude, std::move(claude));
    fs::create_directories(state);
    put_file(state / kModelStateFileName, encode_model_state(record).value());
    if (chmodded) {
      // A chmod to the mode it has: only the change time tells, once it moves past the
      // content's.
      for (int i = 0; i < 500 && identity() == written; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fs::permissions(settings, fs::perms(0644));
      }
      // The loop above gives up after 500 tries of 1 ms. Without this check, a change time that
      // never moved would turn the chmodded pass into a repeat of the other.
      ASSERT_NE(identity(), written);
    }
    // What the transaction will find: equal to the recorded identity in the first pass, different
    // in the second.
    const auto found = identity();

    auto set = two_files();
    FaultyFileOps ops;
    // Renames: journal, file 1, progress, file 2 (fails).
    ops.fail_nth(FileOp::kRename, 4);
    TransactionEnv env;
    env.ops = &ops;
    ASSERT_FALSE(apply_agent_transaction(kKeys, state, "gen", set, "", env).has_value());
    expect_untouched();
    const auto restored = identity();
    // Proves that the rollback made a new file; otherwise the check of the record could not tell a
    // moved identity from an unchanged one.
    ASSERT_NE(restored, found);

    auto value = lorq::agent::decode_json_value(file_text(state / kModelStateFileName).value_or(""));
    ASSERT_TRUE(value.has_value());
    auto after = decode_model_state(*value);
    ASSERT_TRUE(after.has_value());
    // First pass: found equals written, so the record moves on to the restored file. Second pass:
    // they differ, so the record still holds the old identity and the user's change remains
    // noticeable.
    EXPECT_EQ(after->agents.at(lorq::agent::Agent::kClaude).files.at(0).written_identity,
              chmodded ? written : restored);
    fs::remove(state / kModelStateFileName);
  }
}

TEST_F(TransactionFixture, BackupThatCannotBeRemovedBeforeTheJournal) {
  auto set = two_files();
  // A file without a render makes the transaction fail before it changes a target.
  set.files[1].render_kind.reset();
  FaultyFileOps ops;
  // With every unlink failing, the backup of settings cannot be cleared away, and that outranks
  // the render failure in the error returned.
  ops.fail_from(FileOp::kUnlink, 1);
  TransactionEnv env;
  env.ops = &ops;
  auto outcome = apply_agent_transaction(kKeys, state, "gen", set, "", env);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), recovery_unproven_error());
  expect_untouched();

  // The same broken set with working file operations reports the render failure itself, which
  // shows that the error above came from the unlinks.
  auto clean = two_files();
  clean.files[1].render_kind.reset();
  EXPECT_EQ(apply_agent_transaction(kKeys, state, "gen", clean, "").error().message,
            "could not render an Agent configuration file");
}

TEST_F(TransactionFixture, StaleSourceBeforeBackup) {
  auto set = two_files();
  put_file(settings, "{\"edited\":1}\n", 0644);
  auto outcome = apply_agent_transaction(kKeys, state, "gen", set, "");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), operation_error(ErrorCode::kPreviewStale, "Agent configuration changed before backup"));
  // The stale revision is noticed before anything is copied, so there is no backup to clean up.
  EXPECT_EQ(count_with(agent_dir, ".bak-"), 0u);
}

// A process killed at any step leaves a journal that recovery turns back into the old
// files, or nothing to recover and the new files.
TEST_F(TransactionFixture, KilledAtEveryStepRecoversWhole) {
  // Each round kills the child at its kill_at-th step, whatever that step is called. If the run
  // has fewer steps, the child finishes, and recovery must succeed with nothing to do.
  for (int kill_at = 1; kill_at <= 12; ++kill_at) {
    // Every round needs the same start, set before the fork because the child plans from these
    // files.
    put_file(settings, old_settings, 0644);
    fs::remove(created);
    fs::remove_all(state);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto set = two_files();
      int steps = 0;
      TransactionEnv env;
      env.on_step = [&](std::string_view) {
        if (++steps == kill_at) ::raise(SIGKILL);
      };
      (void)apply_agent_transaction(kKeys, state, "gen", set, "", env);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    auto recovered = recover_agent_journal(kKeys, "gen", state, {settings, created});
    ASSERT_TRUE(recovered.has_value()) << "step " << kill_at << ": " << recovered.error().message;
    EXPECT_FALSE(agent_journal_exists(state));
    const auto now = file_text(settings);
    // Two results pass: old settings with no created file, or both files new. A mixture fails, and
    // so does a missing settings file, which lands in the else branch.
    if (now == old_settings) {
      EXPECT_FALSE(fs::exists(created)) << "step " << kill_at;
    } else {
      EXPECT_EQ(now, "{\"new\":1}\n") << "step " << kill_at;
      EXPECT_EQ(file_text(created), "{\"created\":1}\n") << "step " << kill_at;
    }
  }
}

// A version-1 journal from an older build: a file it created is deleted again.
TEST_F(TransactionFixture, RecoversAVersionOneJournal) {
  const std::string content = "{\"made\":1}\n";
  put_file(created, content, 0600);
  fs::create_directories(state);
  // Written by hand in the old form: 384 is decimal for mode 0600 (6 * 64), the size works out to
  // 11 bytes, and the digest is a plain SHA-256 of the content. Size, mode and digest must match
  // the file on disk for recovery to recognise it.
  const std::string journal =
      "{\"version\": 1, \"transaction_id\": \"abc\", \"entries\": [{\"agent\": \"claude\", \"target_path\": \"" +
      created.string() + "\", \"pre_revision\": {\"exists\": false}, \"post_revision\": {\"exists\": true, \"size\": " +
      std::to_string(content.size()) + ", \"mode\": 384, \"digest\": \"" + contract::sha256_hex(content) +
      "\"}, \"target_mode\": 384, \"progress\": \"replaced\"}]}";
  put_file(state / "agent-write-journal.json", journal);
  // No keys and an empty generation are enough here, unlike for the journal in the next test,
  // which is refused without keys.
  auto recovered = recover_agent_journal(std::nullopt, "", state, {created});
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message;
  EXPECT_FALSE(fs::exists(created));
  // The deleted file survives as a copy whose name carries the journal's transaction id, "abc".
  EXPECT_EQ(count_with(agent_dir, "created.json.rollback-abc-"), 1u);
  EXPECT_FALSE(agent_journal_exists(state));
}

TEST_F(TransactionFixture, UnprovableOrForeignJournalsAreLeftAsFound) {
  auto set = two_files();
  std::string journal_bytes;
  {
    // Stop right after the journal is written, as a crash would.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TransactionEnv env;
      env.on_step = [](std::string_view step) {
        // At the first verify step settings is already written but its entry is still pending,
        // which is the state the last recovery below starts from.
        if (step == "verify") ::raise(SIGKILL);
      };
      (void)apply_agent_transaction(kKeys, state, "gen", set, "", env);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    journal_bytes = *file_text(state / "agent-write-journal.json");
  }
  const auto journal_path = state / "agent-write-journal.json";
  // Besides the error, checks that the journal is byte for byte unchanged, so the refusals can
  // follow one another on the same journal and the final recovery still finds it whole.
  auto expect_refused = [&](const std::optional<RevisionKeys>& keys, std::string_view generation,
                            const std::vector<fs::path>& allowed, const TransactionEnv& env, const char* what) {
    auto recovered = recover_agent_journal(keys, generation, state, allowed, env);
    ASSERT_FALSE(recovered.has_value()) << what;
    EXPECT_EQ(recovered.error(), recovery_unproven_error()) << what;
    EXPECT_EQ(file_text(journal_path), journal_bytes) << what;
  };
  expect_refused(kKeys, "gen", {created}, {}, "a target detection does not know");
  expect_refused(kKeys, "other", {settings, created}, {}, "another key generation");
  expect_refused(std::nullopt, "gen", {settings, created}, {}, "no signing key");
  FaultyFileOps foreign;
  // Makes the file operations report a different owner, so the test needs no second user account.
  foreign.report_owner(4242);
  TransactionEnv env;
  env.ops = &foreign;
  expect_refused(kKeys, "gen", {settings, created}, env, "another user's journal");

  // Edited by someone since, while its entry was still pending: settled, the edit kept.
  put_file(settings, "{\"user\":1}\n");
  // With the right keys, generation, targets and owner, the journal refused four times above is
  // accepted.
  auto recovered = recover_agent_journal(kKeys, "gen", state, {settings, created});
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message;
  EXPECT_FALSE(agent_journal_exists(state));
  EXPECT_EQ(file_text(settings), "{\"user\":1}\n");
}

}  // namespace
}  // namespace lorq::agent_engine
