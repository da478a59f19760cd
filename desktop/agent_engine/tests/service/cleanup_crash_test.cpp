// A cleanup killed at any change it makes to the disk, and a recovery killed the same
// way: the next start finds each Agent's files whole (as the write left them, or as the
// cleanup leaves them), keeps writes allowed, and the API key is never in a file that
// others may read, at the kill or afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apply/journal.hpp"
#include "service/written_home.hpp"

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::testing::file_text;
using contract::testing::mode_of;
using contract::testing::put_file;
using lorq::agent::Agent;
using platform::FileOps;
using platform::IoResult;
using platform::UniqueFd;

constexpr std::string_view kApiKey = testing::kHomeApiKey;

// The system's calls, with the process killed just before the n-th call that changes what
// the folders show once armed: a mode changed, a name linked, renamed or removed, a folder
// made. Every file is written under a temporary name and shown by a link or rename, so a
// kill between two of these leaves what a kill before the next one leaves (at most a
// temporary that holds no more than the file it is to replace, at its final mode): these
// are every state a crash can leave.
class KillingFileOps final : public FileOps {
 public:
  void arm(std::size_t n) {
    kill_at_ = n;
    changes_ = 0;
  }

  IoResult<UniqueFd> open(const fs::path& path, int flags, mode_t mode) override {
    return inner().open(path, flags, mode);
  }
  IoResult<std::size_t> read(int fd, std::span<std::uint8_t> into) override { return inner().read(fd, into); }
  IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override { return inner().write(fd, bytes); }
  IoResult<void> fsync(int fd) override { return inner().fsync(fd); }
  IoResult<void> close(UniqueFd fd) override { return inner().close(std::move(fd)); }
  IoResult<void> rename(const fs::path& from, const fs::path& to) override {
    change();
    return inner().rename(from, to);
  }
  IoResult<void> link(const fs::path& existing, const fs::path& created) override {
    change();
    return inner().link(existing, created);
  }
  IoResult<void> unlink(const fs::path& path) override {
    change();
    return inner().unlink(path);
  }
  IoResult<void> mkdir(const fs::path& path, mode_t mode) override {
    change();
    return inner().mkdir(path, mode);
  }
  IoResult<platform::FileStat> fstat(int fd) override { return inner().fstat(fd); }
  IoResult<platform::FileStat> lstat(const fs::path& path) override { return inner().lstat(path); }
  IoResult<void> fchmod(int fd, mode_t mode) override {
    change();
    return inner().fchmod(fd, mode);
  }
  IoResult<std::optional<std::string>> get_acl(int fd, platform::AclKind kind) override {
    return inner().get_acl(fd, kind);
  }
  IoResult<void> set_acl(int fd, platform::AclKind kind, const std::string& value) override {
    change();
    return inner().set_acl(fd, kind, value);
  }
  IoResult<void> remove_acl(int fd, platform::AclKind kind) override { return inner().remove_acl(fd, kind); }
  IoResult<void> lock_byte_zero(int fd) override { return inner().lock_byte_zero(fd); }
  IoResult<void> unlock_byte_zero(int fd) override { return inner().unlock_byte_zero(fd); }

 private:
  static FileOps& inner() { return platform::system_file_ops(); }
  void change() {
    if (kill_at_ != 0 && ++changes_ == kill_at_) ::raise(SIGKILL);
  }

  std::size_t kill_at_ = 0;
  std::size_t changes_ = 0;
};

// Runs `body` in a child process; true when a kill ended it, false when it ran to its end.
template <class Body>
bool killed_in_child(Body&& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// What each Agent's files hold: the bytes, or none when the file is absent.
using Contents = std::map<fs::path, std::optional<std::string>>;

// A home whose three Agents were written over mode 0644 files of the user, kept aside so
// that every run starts from the same disk.
// With `jsonc`, the user's opencode file is an opencode.jsonc that the write migrates and
// the cleanup puts back.
// With `fresh_codex_config`, Codex's config.toml is not there before the write: our write
// makes it, and the cleanup deletes it with every backup of it.
struct CrashHome : testing::WrittenHome {
  explicit CrashHome(bool jsonc = false, bool fresh_codex_config = false)
      : jsonc(jsonc), fresh_codex_config(fresh_codex_config) {}

  bool jsonc;
  bool fresh_codex_config;
  fs::path saved = scratch / "saved";
  std::map<Agent, std::vector<fs::path>> files = {{Agent::kClaude, {claude}},
                                                  {Agent::kOpencode, {opencode, opencode_dir / "opencode.jsonc"}},
                                                  {Agent::kCodex, {codex_config, codex_auth}}};

  ::testing::AssertionResult write_all() {
    put_file(claude, R"({"env":{"USER_VAR":"1"},"theme":"dark"})", 0644);
    if (jsonc) {
      put_file(opencode_dir / "opencode.jsonc", "// mine\n{\"theme\": \"dark\",}", 0644);
    } else {
      put_file(opencode, R"({"theme":"dark"})", 0644);
    }
    if (!fresh_codex_config) put_file(codex_config, "approval_policy = 'never'\n", 0644);
    put_file(codex_auth, R"({"preferred":1})", 0644);
    return write();
  }

  void save(const fs::path& where) {
    fs::remove_all(where);
    fs::create_directories(where);
    fs::copy(home, where / "home", fs::copy_options::recursive);
    fs::copy(data, where / "data", fs::copy_options::recursive);
  }
  void restore(const fs::path& from) {
    fs::remove_all(home);
    fs::remove_all(data);
    fs::copy(from / "home", home, fs::copy_options::recursive);
    fs::copy(from / "data", data, fs::copy_options::recursive);
  }

  // The backups beside the files our write made, which hold only what it wrote.
  std::vector<std::string> backups_of_ours_alone() {
    std::vector<std::string> found;
    if (!fresh_codex_config) return found;
    for (const auto& entry : fs::directory_iterator(codex_config.parent_path())) {
      if (entry.path().filename().string().starts_with("config.toml.bak-")) found.push_back(entry.path().string());
    }
    return found;
  }

  Contents contents(Agent agent) {
    Contents out;
    for (const auto& path : files[agent]) out[path] = file_text(path);
    return out;
  }

  // Every file below the home and the data folder that holds the key and that others may
  // read.
  std::vector<std::string> open_key_files() {
    std::vector<std::string> found;
    for (const auto& root : {home, data}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        const auto text = file_text(entry.path());
        if (text && text->find(kApiKey) != std::string::npos && (mode_of(entry.path()) & 077) != 0) {
          found.push_back(entry.path().string());
        }
      }
    }
    return found;
  }
};

std::string shown(const Contents& contents) {
  std::string out;
  for (const auto& [path, text] : contents) out += path.filename().string() + ": " + text.value_or("<absent>") + "\n";
  return out;
}

// After a kill and the next start: writes allowed, the files whole and the key private.
// Where the start had to put a file back, a cleanup run again ends where an uninterrupted
// one does.
void expect_recovered(CrashHome& h, Agent agent, const Contents& written, const Contents& cleaned) {
  const Contents before = h.contents(agent);
  auto service = h.open();
  ASSERT_TRUE(service);
  EXPECT_FALSE(service->writes_disabled());
  EXPECT_FALSE(agent_journal_exists(h.state_dir));
  const Contents now = h.contents(agent);
  EXPECT_TRUE(now == written || now == cleaned) << shown(now);
  EXPECT_EQ(h.open_key_files(), std::vector<std::string>{});
  service.reset();
  if (now != before) {
    ASSERT_TRUE(h.clean(agent));
    EXPECT_EQ(h.contents(agent), cleaned);
    EXPECT_EQ(h.backups_of_ours_alone(), std::vector<std::string>{});
  }
}

// One Agent's cleanup killed before each of its changes in turn, up to the run that ends.
void kill_cleanup_at_every_change(Agent agent, bool jsonc = false, bool fresh_codex_config = false) {
  CrashHome h(jsonc, fresh_codex_config);
  ASSERT_TRUE(h.write_all());
  EXPECT_EQ(h.open_key_files(), std::vector<std::string>{});
  const fs::path written_home = h.saved / "written";
  h.save(written_home);
  const Contents written = h.contents(agent);
  ASSERT_TRUE(h.clean(agent));
  const Contents cleaned = h.contents(agent);
  ASSERT_NE(cleaned, written);

  bool finished = false;
  for (std::size_t n = 1; n < 400 && !finished; ++n) {
    SCOPED_TRACE("killed before change " + std::to_string(n));
    h.restore(written_home);
    KillingFileOps ops;
    finished = !killed_in_child([&] {
      auto service = h.open(ops);
      if (!service) ::_exit(2);
      auto preview = agent_service_cleanup_preview(*service, agent, std::nullopt);
      if (!preview) ::_exit(3);
      ops.arm(n);
      auto done = agent_service_cleanup_write(*service, agent, preview->revision_token, preview->managed_config_drift,
                                              std::nullopt);
      ::_exit(done ? 0 : 4);
    });
    EXPECT_EQ(h.open_key_files(), std::vector<std::string>{});
    if (finished) {
      EXPECT_EQ(h.contents(agent), cleaned);
      break;
    }
    expect_recovered(h, agent, written, cleaned);
  }
  EXPECT_TRUE(finished) << "the cleanup never ran to its end";
}

TEST(CleanupCrash, ClaudeCodeKilledAtEveryChangeRecoversWithTheKeyKeptPrivate) {
  kill_cleanup_at_every_change(Agent::kClaude);
}
TEST(CleanupCrash, OpencodeKilledAtEveryChangeRecoversWithTheKeyKeptPrivate) {
  kill_cleanup_at_every_change(Agent::kOpencode);
}
TEST(CleanupCrash, OpencodeJsoncPutBackKilledAtEveryChangeRecoversWithTheKeyKeptPrivate) {
  kill_cleanup_at_every_change(Agent::kOpencode, true);
}
TEST(CleanupCrash, CodexKilledAtEveryChangeRecoversWithTheKeyKeptPrivate) {
  kill_cleanup_at_every_change(Agent::kCodex);
}
// The config.toml our write made, put back by the recovery as another file: still ours
// alone, deleted by the next cleanup as by one never killed.
TEST(CleanupCrash, CodexConfigOurWriteMadeKilledAtEveryChangeIsDeletedAfterRecovery) {
  kill_cleanup_at_every_change(Agent::kCodex, false, true);
}

// A second write into the config.toml our first write made, killed at each of its changes:
// whatever the next start put back, a write and a cleanup after it delete the file and every
// backup of it, as they do when nothing was killed.
TEST(CleanupCrash, ASecondWriteKilledAtEveryChangeLeavesTheFileOursAlone) {
  CrashHome h(false, true);
  ASSERT_TRUE(h.write_all());
  const fs::path written_home = h.saved / "written";
  h.save(written_home);
  const std::string second = R"({"version":1,"codex":{"model":"m1","reasoning_effort":"low"}})";
  bool finished = false;
  for (std::size_t n = 1; n < 400 && !finished; ++n) {
    SCOPED_TRACE("write killed before change " + std::to_string(n));
    h.restore(written_home);
    KillingFileOps ops;
    finished =
        !killed_in_child([&] { ::_exit(h.write({Agent::kCodex}, second, {"m1"}, ops, [&] { ops.arm(n); }) ? 0 : 5); });
    EXPECT_EQ(h.open_key_files(), std::vector<std::string>{});
    ASSERT_TRUE(h.write({Agent::kCodex}));
    ASSERT_TRUE(h.clean(Agent::kCodex));
    EXPECT_FALSE(fs::exists(h.codex_config)) << file_text(h.codex_config).value_or("");
    EXPECT_EQ(h.backups_of_ours_alone(), std::vector<std::string>{});
  }
  EXPECT_TRUE(finished) << "the write never ran to its end";
}

// Whether the journal on disk is committed and still names backups to remove.
bool committed_with_removals(const fs::path& state_dir) {
  const auto bytes = file_text(state_dir / std::string(kJournalFileName));
  if (!bytes) return false;
  const auto journal = decode_journal(*bytes);
  return journal && journal->committed && !journal->removals.empty();
}

// A cleanup that deletes the config.toml our writes made with the backups of it (which hold
// nothing of the user's), killed before each of its changes: between its commit and each
// removal too. Once committed, the next start finishes the removals and the Agent is no
// longer managed; before, the files and every backup are as the writes left them.
TEST(CleanupCrash, BackupRemovalsKilledAfterTheCommitAreFinishedByTheNextStart) {
  CrashHome h(false, true);
  ASSERT_TRUE(h.write_all());
  ASSERT_TRUE(h.write({Agent::kCodex}, R"({"version":1,"codex":{"model":"m1","reasoning_effort":"low"}})"));
  const auto backups = h.backups_of_ours_alone();
  ASSERT_FALSE(backups.empty());
  const fs::path written_home = h.saved / "written";
  h.save(written_home);
  const Contents written = h.contents(Agent::kCodex);
  ASSERT_TRUE(h.clean(Agent::kCodex));
  const Contents cleaned = h.contents(Agent::kCodex);
  ASSERT_EQ(h.backups_of_ours_alone(), std::vector<std::string>{});

  std::size_t after_commit = 0;
  bool finished = false;
  for (std::size_t n = 1; n < 400 && !finished; ++n) {
    SCOPED_TRACE("killed before change " + std::to_string(n));
    h.restore(written_home);
    KillingFileOps ops;
    finished = !killed_in_child([&] {
      auto service = h.open(ops);
      if (!service) ::_exit(2);
      auto preview = agent_service_cleanup_preview(*service, Agent::kCodex, std::nullopt);
      if (!preview) ::_exit(3);
      ops.arm(n);
      auto done = agent_service_cleanup_write(*service, Agent::kCodex, preview->revision_token,
                                              preview->managed_config_drift, std::nullopt);
      ::_exit(done ? 0 : 4);
    });
    if (finished) {
      EXPECT_EQ(h.contents(Agent::kCodex), cleaned);
      EXPECT_EQ(h.backups_of_ours_alone(), std::vector<std::string>{});
      break;
    }
    const bool committed = committed_with_removals(h.state_dir);
    after_commit += committed ? 1 : 0;
    auto service = h.open();
    ASSERT_TRUE(service);
    EXPECT_FALSE(service->writes_disabled());
    EXPECT_FALSE(agent_journal_exists(h.state_dir));
    const Contents now = h.contents(Agent::kCodex);
    EXPECT_TRUE(now == written || now == cleaned) << shown(now);
    EXPECT_EQ(h.open_key_files(), std::vector<std::string>{});
    auto again = agent_service_cleanup_preview(*service, Agent::kCodex, std::nullopt);
    if (now == cleaned) {
      EXPECT_EQ(h.backups_of_ours_alone(), std::vector<std::string>{});
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().code, contract::ErrorCode::kAgentNotManaged);
    } else {
      EXPECT_FALSE(committed);
      EXPECT_TRUE(again) << again.error().message;
      for (const auto& backup : backups) EXPECT_TRUE(fs::exists(backup)) << backup;
    }
  }
  EXPECT_TRUE(finished) << "the cleanup never ran to its end";
  // Kills fell between the commit and the removals, one before each.
  EXPECT_GE(after_commit, backups.size());
}

// The journal's temporary a write killed while writing it left is removed by the next start,
// and nothing else of the state folder with it.
TEST(CleanupCrash, TheJournalsTemporaryIsRemovedByTheNextStart) {
  CrashHome h;
  ASSERT_TRUE(h.write_all());
  const fs::path temporary = h.state_dir / ("." + std::string(kJournalFileName) + "-0123456789abcdef0123456789abcdef");
  const fs::path other = h.state_dir / ("." + std::string(kJournalFileName) + "-not-hex");
  put_file(temporary, "{", 0600);
  put_file(other, "{", 0600);
  auto service = h.open();
  ASSERT_TRUE(service);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_TRUE(fs::exists(other));
  service.reset();
  ASSERT_TRUE(h.clean(Agent::kClaude));
}

// The recovery of a cleanup of Claude Code killed once its file was replaced, itself killed
// at each of its own changes.
TEST(CleanupCrash, ARecoveryKilledAtEveryChangeIsFinishedByTheNextStart) {
  CrashHome h;
  const Agent agent = Agent::kClaude;
  ASSERT_TRUE(h.write_all());
  const fs::path written_home = h.saved / "written";
  h.save(written_home);
  const Contents written = h.contents(agent);
  ASSERT_TRUE(h.clean(agent));
  const Contents cleaned = h.contents(agent);

  // The first kill that leaves the file changed and the journal on disk.
  const fs::path interrupted = h.saved / "interrupted";
  bool found = false;
  for (std::size_t n = 1; n < 400 && !found; ++n) {
    h.restore(written_home);
    KillingFileOps ops;
    const bool killed = killed_in_child([&] {
      auto service = h.open(ops);
      auto preview = agent_service_cleanup_preview(*service, agent, std::nullopt);
      ops.arm(n);
      (void)agent_service_cleanup_write(*service, agent, preview->revision_token, preview->managed_config_drift,
                                        std::nullopt);
    });
    ASSERT_TRUE(killed) << "no kill left a changed file behind";
    found = h.contents(agent) != written && agent_journal_exists(h.state_dir);
  }
  ASSERT_TRUE(found);
  h.save(interrupted);

  bool finished = false;
  for (std::size_t m = 1; m < 400 && !finished; ++m) {
    SCOPED_TRACE("recovery killed before change " + std::to_string(m));
    h.restore(interrupted);
    KillingFileOps ops;
    finished = !killed_in_child([&] {
      ops.arm(m);
      (void)h.open(ops);
    });
    EXPECT_EQ(h.open_key_files(), std::vector<std::string>{});
    expect_recovered(h, agent, written, cleaned);
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace lorq::agent_engine
