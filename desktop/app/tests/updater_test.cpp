/*
 * Runs the update check, the install and the version and preflight helpers against a scripted
 * updater and a fake shell, with no network or real router. The fixture replaces the router and
 * quit hooks with lambdas that note their order in one call list, so a test can see both what the
 * install answered and which steps it took. The application log is the second witness: it is
 * flushed, read back and compared as text lines. Scripted values must be set before the check or
 * install that consumes them.
 */
#include <lorq/desktop/updater.hpp>

#include <gtest/gtest.h>

#include <lorq/diagnostics/app_log.hpp>

#include "scheduler_test_support.hpp"
#include "tray_shell_fake.hpp"

namespace lorq::desktop {
namespace {

using contract::Json;

// The literal is split after \x7f because a hex escape swallows every hex digit that follows, and
// the E of ELF is one. The explicit length is 1 + 11 = 12 bytes, which the scripted pieces and
// total below also add up to.
const std::string kPackage = std::string(
    "\x7f"
    "ELF package",
    12);

// Offers one release and hands out its package in the scripted pieces.
class FakeUpdater final : public UpdaterFacility {
 public:
  std::expected<void, std::string> configured() override { return {}; }
  std::expected<std::optional<OfferedRelease>, UpdaterFailure> check(std::chrono::seconds timeout,
                                                                     const ReleaseFilter& filter) override {
    // Noted before the outcome is chosen, so an empty list proves that a check was not even
    // attempted.
    timeouts.push_back(timeout);
    if (check_fails) return std::unexpected(UpdaterFailure::kCheck);
    // The caller's filter decides whether the release counts, with 0.6.1 standing as the running
    // version. A rejected release looks the same as no release at all.
    if (!release || !filter("0.6.1", *release)) return std::nullopt;
    return release;
  }
  std::expected<std::vector<std::uint8_t>, UpdaterFailure> download(const OfferedRelease&, std::chrono::seconds,
                                                                    const PieceProgress& progress) override {
    // Progress is reported in full before a scripted failure is returned, so a failing download
    // still exercises the milestones.
    for (auto piece : pieces) progress(piece, total);
    if (failure) return std::unexpected(*failure);
    return std::vector<std::uint8_t>(kPackage.begin(), kPackage.end());
  }
  std::optional<OfferedRelease> release = OfferedRelease{.version = "0.7.0"};
  bool check_fails = false;
  std::optional<UpdaterFailure> failure;
  std::vector<std::uint64_t> pieces = {12};
  std::optional<std::uint64_t> total = 12;
  std::vector<std::chrono::seconds> timeouts;
};

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    // The log lives inside the scratch folder, which is the first member and therefore already
    // exists here and is destroyed last.
    diagnostics::init_app_log(folder_ / "logs");
    shell_.updater_facility = &updater_;
    std::filesystem::create_directories(folder_ / "tmp");
    shell_.program = folder_ / "program";
    hooks_.temp_dir = folder_ / "tmp";
    hooks_.router_status = [this] {
      calls_.push_back("status");
      // Each read consumes one scripted status until one is left, and that last one repeats. The
      // list must not be empty, since front() is taken unconditionally.
      auto next = statuses_.front();
      if (statuses_.size() > 1) statuses_.erase(statuses_.begin());
      return next;
    };
    hooks_.stop_router = [this]() -> std::expected<contract::RouterStatus, contract::CommandError> {
      calls_.push_back("stop");
      return contract::RouterStatus{.state = "absent"};
    };
    hooks_.start_router = [this] { calls_.push_back("start"); };
    hooks_.quit_app = [this] { calls_.push_back("quit"); };
  }
  // The log is shut down in the destructor body, which runs before the members go, so it is closed
  // while its folder still exists.
  ~UpdaterTest() override { diagnostics::shutdown_app_log(); }

  std::vector<std::string> records(std::string_view component = "updater") {
    // Without the flush, records still waiting to be written could be missed by the read.
    diagnostics::flush_app_log();
    std::vector<std::string> out;
    for (const auto& r : diagnostics::read_app_log(200)) {
      if (r.component != component) continue;
      // One line per record: event, outcome, the code if there is one, then the details as
      // key=value, as in "update.available success version=0.7.0".
      std::string line = r.event + " " + r.outcome + (r.code ? " " + *r.code : "");
      if (r.detail) {
        for (const auto& [key, value] : *r.detail) line += " " + key + "=" + value;
      }
      out.push_back(line);
    }
    return out;
  }

  auto install(std::string version = "0.7.0") { return update_install(shell_, lifecycle_, version, hooks_); }

  testing::ScratchFolder folder_;
  testing::TrayShell shell_;
  FakeUpdater updater_;
  std::shared_ptr<LifecycleState> lifecycle_ = std::make_shared<LifecycleState>();
  UpdateInstallHooks hooks_;
  std::vector<std::expected<contract::RouterStatus, contract::CommandError>> statuses_ = {
      contract::RouterStatus{.state = "absent"}};
  std::vector<std::string> calls_;
};

TEST(UpdateVersions, StableUpgradesOnly) {
  for (const char* text : {"0.7.0", "1.0.0", "0.6.2"})
    EXPECT_TRUE(accept_stable_upgrade("0.6.1", {.version = text})) << text;
  // In turn: equal, lower, pre-release, build metadata, a v prefix, a leading zero, a missing
  // patch number and a leading space.
  for (const char* text : {"0.6.1", "0.6.0", "0.7.0-beta.1", "0.7.0+build.5", "v0.7.0", "0.07.0", "0.7", " 0.7.0"}) {
    EXPECT_FALSE(accept_stable_upgrade("0.6.1", {.version = text})) << text;
  }
  // A running pre-release is lower than its release.
  EXPECT_TRUE(accept_stable_upgrade("0.7.0-rc.1", {.version = "0.7.0"}));
  EXPECT_EQ(canonical_stable_version("1.2.3"), "1.2.3");
  EXPECT_EQ(canonical_stable_version("1.2.3-rc.1"), std::nullopt);
  // The hour loses its leading zero, a missing fraction becomes .0 and the offset gains seconds.
  // In the next case .120 shortens to .12 and the local time is kept, not converted to UTC.
  EXPECT_EQ(published_at_text("2025-06-01T08:30:00Z"), "2025-06-01 8:30:00.0 +00:00:00");
  EXPECT_EQ(published_at_text("2025-06-01T23:05:09.120-02:30"), "2025-06-01 23:05:09.12 -02:30:00");
  EXPECT_EQ(published_at_text("yesterday"), std::nullopt);
  // Notes made only of whitespace, here including the ideographic space U+3000, are dropped from
  // the answer. Notes with any text keep their surrounding spaces.
  EXPECT_EQ(contract::to_compact(update_info_from_release({.version = "0.7.0", .notes = " \n\u3000"})),
            R"({"version":"0.7.0"})");
  EXPECT_EQ(contract::to_compact(update_info_from_release({.version = "0.7.0", .notes = " x "})),
            R"({"version":"0.7.0","notes":" x "})");
}

TEST_F(UpdaterTest, CheckRecordsWhatItFound) {
  auto found = update_check(shell_);
  ASSERT_TRUE(found);
  EXPECT_EQ(updater_.timeouts, std::vector<std::chrono::seconds>{kUpdateCheckTimeout});
  // A pre-release is turned away by the filter, which gives a successful answer with nothing
  // available instead of an error.
  updater_.release->version = "0.7.0-beta.1";
  EXPECT_EQ((*update_check(shell_))["available"], false);
  updater_.check_fails = true;
  EXPECT_EQ(update_check(shell_).error().code, "UPDATE_CHECK_FAILED");
  shell_.updater_facility = nullptr;
  EXPECT_EQ(update_check(shell_).error().code, "UPDATE_NOT_CONFIGURED");
  // Four checks leave four pairs of records; even the one without a facility logs its start first.
  EXPECT_EQ(records(), (std::vector<std::string>{
                           "update.check_started success", "update.available success version=0.7.0",
                           "update.check_started success", "update.check_finished success",
                           "update.check_started success", "update.check_finished failure UPDATE_CHECK_FAILED",
                           "update.check_started success", "update.check_finished failure UPDATE_NOT_CONFIGURED"}));
}

TEST_F(UpdaterTest, BadVersionsAndABusySlotStopBeforeAnythingHappens) {
  for (const auto& [version, message] :
       std::vector<std::pair<std::string, std::string>>{{"v0.7.0", "version must be valid SemVer"},
                                                        {"0.07.0", "version must be valid SemVer"},
                                                        {"0.7", "version must be valid SemVer"},
                                                        {"0.7.0-beta.1", "version must identify a stable release"},
                                                        {"0.7.0+5", "version must identify a stable release"}}) {
    auto answer = install(version);
    // The answer has two layers: the outer one must hold a result, and the inner one must be the
    // error.
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ((*answer).error().code, "INVALID_PARAMS");
    EXPECT_EQ((*answer).error().message, message);
    EXPECT_FALSE((*answer).error().stage);
  }
  // Taking the slot succeeds only because the refused versions above did not leave it held.
  ASSERT_TRUE(lifecycle_->try_begin_lifecycle_operation());
  auto busy = install();
  EXPECT_EQ((*busy).error().code, "UPDATE_BUSY");
  EXPECT_EQ((*busy).error().stage, "lifecycle");
  EXPECT_TRUE(updater_.timeouts.empty());
  auto failed = records("desktop");
  auto logged = records();
  // A busy slot is logged with the outcome denied, not failure.
  EXPECT_EQ(logged.back(), "update.install_failed denied UPDATE_BUSY");
}

TEST_F(UpdaterTest, ProgressWritesAMilestoneOnlyForTheHighestQuarterReached) {
  updater_.failure = UpdaterFailure::kDownload;  // the milestones come before the outcome
  updater_.pieces = {7, 1, 4};                   // 58 %, 66 %, 100 % of 12
  (void)install();
  auto logged = records();
  std::vector<std::string> milestones;
  for (const auto& line : logged) {
    if (line.starts_with("update.download_milestone")) milestones.push_back(line);
  }
  // 7 of 12 passes the half mark and is logged once; 8 of 12 is still in the same quarter, and
  // reaching 12 adds no milestone.
  EXPECT_EQ(milestones, std::vector<std::string>{"update.download_milestone success downloaded=7 total=12"});
  updater_.total.reset();
  (void)install();
  updater_.total = 0;
  (void)install();
  // The log now covers three installs, so a count of 1 means that neither the missing total nor
  // the zero total produced a milestone.
  logged = records();
  EXPECT_EQ(
      std::count_if(logged.begin(), logged.end(), [](auto& l) { return l.starts_with("update.download_milestone"); }),
      1);
  EXPECT_EQ(logged.back(), "update.download_finished failure UPDATE_DOWNLOAD_FAILED");
}

struct PreflightCase {
  std::string state;
  std::optional<std::string> owner;
  // True means the router has to be stopped before the update, false that the install goes on
  // without a stop.
  std::optional<bool> decision;  // nullopt: refused
};

TEST(UpdatePreflight, FollowsTheTable) {
  const std::vector<PreflightCase> cases = {
      {"absent", std::nullopt, false},
      {"absent", "desktop", std::nullopt},
      {"start_failed", "desktop", false},
      {"degraded", "desktop", true},
      {"degraded", "cli", false},
      {"desktop_owned", "desktop", true},
      {"desktop_owned", std::nullopt, std::nullopt},
      {"legacy_managed", "desktop", true},
      {"external_compatible", "cli", false},
      {"external_compatible", "desktop", std::nullopt},
      {"stale", "desktop", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decided = update_preflight({.state = c.state, .owner = c.owner});
    if (c.decision) {
      // If the preflight was refused, value_or yields the opposite of the expected decision, so
      // the comparison fails instead of reading a missing value.
      EXPECT_EQ(decided.value_or(!*c.decision), *c.decision) << c.state;
    } else {
      ASSERT_FALSE(decided) << c.state;
      EXPECT_EQ(decided.error().code, "UPDATE_BLOCKED_ROUTER_STATE");
    }
  }
}

TEST_F(UpdaterTest, ADesktopRouterIsStoppedAndStartedAgainWhenTheInstallFails) {
  // The first status feeds the preflight, the second is read after the stop to confirm that the
  // router is gone.
  statuses_ = {contract::RouterStatus{.state = "desktop_owned", .owner = "desktop"},
               contract::RouterStatus{.state = "absent"}};
  shell_.program.clear();  // nowhere to install
  auto answer = install();
  EXPECT_EQ((*answer).error().code, "UPDATE_INSTALL_FAILED");
  EXPECT_EQ(calls_, (std::vector<std::string>{"status", "stop", "status", "start"}));
  // The failed install must not leave its downloaded package behind.
  EXPECT_TRUE(std::filesystem::is_empty(folder_ / "tmp"));
}

TEST_F(UpdaterTest, ARouterStillRunningAfterTheStopBlocksTheUpdate) {
  // The single status repeats, so the second read still shows a running router although the stop
  // hook answered absent. The install goes by the fresh read.
  statuses_ = {contract::RouterStatus{.state = "desktop_owned", .owner = "desktop"}};
  auto answer = install();
  EXPECT_EQ((*answer).error().code, "UPDATE_BLOCKED_LEGACY_ROUTER");
  EXPECT_EQ(calls_, (std::vector<std::string>{"status", "stop", "status"}));
}

TEST_F(UpdaterTest, AQuitDeferredDuringTheInstallEndsTheApplicationAfterIt) {
  // This replaces the recording hook, which is why "status" is missing from the calls expected
  // below.
  hooks_.router_status = [this] {
    // A quit arrives while the slot is held.
    EXPECT_EQ(lifecycle_->request_quit(false), QuitAnswer::kDeferred);
    return contract::RouterStatus{.state = "absent"};
  };
  auto answer = install();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, Json(nullptr));
  EXPECT_EQ(calls_, std::vector<std::string>{"quit"});
  // The deferred quit takes the place of the restart, so the restart exit code must not reach the
  // shell.
  EXPECT_FALSE(shell_.has_call("exit " + std::to_string(kRestartExitCode)));
  EXPECT_EQ(records().back(), "update.succeeded success");
}

}  // namespace
}  // namespace lorq::desktop
