/*
 * Checks how start at login is registered, refreshed and switched, using a fake tray shell whose
 * facility records its calls and can be told to fail. A marker file in the configuration folder
 * tells a first start from a later one: without it a refresh registers a missing entry, with it a
 * missing entry stays off. A failed refresh leaves its text in an AutostartDiagnostic, which
 * autostart_get reports beside the current state, while a failed command returns its text and logs
 * a code. The fixture opens the application log in a scratch folder, and codes() reads it back.
 */
#include <lorq/desktop/autostart.hpp>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <lorq/diagnostics/app_log.hpp>

#include "scheduler_test_support.hpp"
#include "tray_shell_fake.hpp"

namespace lorq::desktop {
namespace {

using contract::Json;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AutostartTest : public ::testing::Test {
 protected:
  AutostartTest() {
    diagnostics::init_app_log(folder_ / "logs");
    // The path is set but the folder is not made here; writing the marker has to create it.
    shell_.config_dir = folder_ / "config" / "com.lorq-router.desktop";
  }
  // Members are destroyed after this body, so the log is closed while its scratch folder still
  // exists.
  ~AutostartTest() override { diagnostics::shutdown_app_log(); }

  // Dereferences config_dir, so it must not be called once a test has reset that.
  std::filesystem::path marker() const { return *shell_.config_dir / "autostart-initialized"; }

  // Flushes first, so that records still on their way are read too. A record becomes its event,
  // then its code, then the flag, as in "command.failed AUTOSTART_ENABLE_FAILED" or
  // "settings.changed enabled=true". A detail without an "enabled" entry would throw here.
  std::vector<std::string> codes() {
    diagnostics::flush_app_log();
    std::vector<std::string> out;
    for (const auto& record : diagnostics::read_app_log(100)) {
      out.push_back(record.event + (record.code ? " " + *record.code : "") +
                    (record.detail ? " enabled=" + record.detail->at("enabled") : ""));
    }
    return out;
  }

  testing::ScratchFolder folder_;
  testing::TrayShell shell_;
  AutostartDiagnostic diagnostic_;
};

// The two flags after the name are the state before the refresh; calls lists what the facility
// must see, in order.
struct RefreshCase {
  std::string name;
  bool marker;
  bool registered;
  std::vector<std::string> calls;
  bool registered_after;
};

class RefreshAutostart : public AutostartTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshAutostart, FollowsTheStartUpTable) {
  const RefreshCase& c = GetParam();
  if (c.marker) {
    ASSERT_TRUE(persist_autostart_marker(marker()));
  }
  shell_.facility.registered = c.registered;
  refresh_autostart(shell_, diagnostic_);
  EXPECT_EQ(shell_.facility.calls, c.calls);
  EXPECT_EQ(shell_.facility.registered, c.registered_after);
  // The marker is there after each row, also where the row started without one, so the next start
  // counts as a later one.
  EXPECT_EQ(read_text(marker()), "1\n");
  EXPECT_EQ(diagnostic_.text(), Json(nullptr));
  // Nothing is logged by the refresh.
  EXPECT_TRUE(codes().empty());
}

// The query decides together with the marker. No marker and no entry: enable. No marker but an
// entry: the query is enough. Marker and entry: enable runs again to renew it. Marker without
// entry: the user took it away, so enable must not be called.
INSTANTIATE_TEST_SUITE_P(
    Table, RefreshAutostart,
    ::testing::Values(RefreshCase{"first_start_registers", false, false, {"query", "enable"}, true},
                      RefreshCase{"first_start_already_registered", false, true, {"query"}, true},
                      RefreshCase{"later_start_refreshes", true, true, {"query", "enable"}, true},
                      RefreshCase{"user_switched_off_stays_off", true, false, {"query"}, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(AutostartTest, StartUpFailuresAreKeptForTheWindow) {
  // A configuration folder that cannot be made: the entry is registered all the same.
  std::ofstream(folder_ / "config") << "a file where a folder belongs";
  refresh_autostart(shell_, diagnostic_);
  EXPECT_TRUE(shell_.facility.registered);
  auto status = autostart_get(shell_, diagnostic_);
  ASSERT_TRUE(status);
  EXPECT_EQ(contract::to_compact(*status),
            R"({"enabled":true,"diagnostic":"could not create the application configuration directory"})");
  // A successful switch empties it even though its own marker write fails again.
  ASSERT_TRUE(autostart_set(shell_, diagnostic_, true));
  EXPECT_EQ(autostart_get(shell_, diagnostic_)->at("diagnostic"), Json(nullptr));

  // One diagnostic goes through three failing refreshes; each text replaces the one before it.
  AutostartDiagnostic other;
  shell_.facility.fail_query = true;
  refresh_autostart(shell_, other);
  EXPECT_EQ(other.text(), Json("could not read current-user autostart state"));
  shell_.facility.fail_query = false;
  shell_.facility.registered = false;
  shell_.facility.fail_enable = true;
  std::filesystem::remove(folder_ / "config");
  refresh_autostart(shell_, other);
  EXPECT_EQ(other.text(), Json("could not enable current-user autostart"));
  // The folder could be made now, yet a failed registration must not leave a marker: the next
  // start would take the missing entry for the user's choice.
  EXPECT_FALSE(std::filesystem::exists(marker()));
  shell_.config_dir.reset();
  refresh_autostart(shell_, other);
  // Enabling is still set to fail here, but the text about the folder is the one that is kept.
  EXPECT_EQ(other.text(), Json("could not resolve the application configuration directory"));
  // Never registered: null.
  EXPECT_EQ(AutostartDiagnostic().text(), Json(nullptr));
}

TEST_F(AutostartTest, SetSwitchesVerifiesAndRecords) {
  auto off = autostart_set(shell_, diagnostic_, false);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, Json(false));
  // The choice stands: the next start leaves it off.
  EXPECT_EQ(read_text(marker()), "1\n");
  refresh_autostart(shell_, diagnostic_);
  EXPECT_FALSE(shell_.facility.registered);
  EXPECT_EQ(*autostart_set(shell_, diagnostic_, true), Json(true));
  // Switching on what is already on succeeds and is recorded again, hence two equal records at the
  // end of the list.
  EXPECT_EQ(*autostart_set(shell_, diagnostic_, true), Json(true));
  EXPECT_EQ(codes(), (std::vector<std::string>{"settings.changed enabled=false", "settings.changed enabled=true",
                                               "settings.changed enabled=true"}));
}

struct SetFailureCase {
  std::string name;
  bool enabled;
  // A plain function pointer is enough, since the generic lambdas in the table capture nothing and
  // convert to it.
  void (*arrange)(testing::FakeAutostart&);
  std::string message;
  std::string code;
};

TEST_F(AutostartTest, SetFailuresAnswerTextsAndRecordTheirCodes) {
  // The rows fail at successive steps: the change itself, the query that checks it, and the
  // comparison. With query_lies no call fails; the state read back just differs from the one asked
  // for.
  const std::vector<SetFailureCase> cases = {
      {"enable", true, [](auto& f) { f.fail_enable = true; }, "could not enable current-user autostart",
       "AUTOSTART_ENABLE_FAILED"},
      {"disable", false, [](auto& f) { f.fail_disable = true; }, "could not disable current-user autostart",
       "AUTOSTART_DISABLE_FAILED"},
      {"verify", true, [](auto& f) { f.fail_query = true; }, "could not verify current-user autostart state",
       "AUTOSTART_VERIFY_FAILED"},
      {"unchanged", true, [](auto& f) { f.query_lies = true; }, "current-user autostart state did not change",
       "AUTOSTART_UNCHANGED"},
  };
  for (const auto& c : cases) {
    // A new shell keeps one row's failure flag out of the next. The configuration folder is
    // shared, so the single marker check after the loop covers all rows.
    testing::TrayShell shell;
    shell.config_dir = shell_.config_dir;
    c.arrange(shell.facility);
    auto answer = autostart_set(shell, diagnostic_, c.enabled);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.message);
    EXPECT_EQ(codes().back(), "command.failed " + c.code) << c.name;
  }
  // No failure wrote the marker or a settings record.
  EXPECT_FALSE(std::filesystem::exists(marker()));
  shell_.facility.fail_query = true;
  EXPECT_EQ(autostart_get(shell_, diagnostic_).error(), "could not read current-user autostart state");
  EXPECT_EQ(codes().back(), "command.failed AUTOSTART_READ_FAILED");
  EXPECT_EQ(prepare_for_uninstall().error(), "the Windows installer handles autostart removal");
  EXPECT_EQ(codes().back(), "command.failed AUTOSTART_WINDOWS_INSTALLER");
}

TEST_F(AutostartTest, TheMarkerIsWrittenOnceAndNeverThroughALink) {
  ASSERT_TRUE(persist_autostart_marker(marker()));
  // The changed content shows whether the second call writes: "1\n" would replace "kept".
  std::ofstream(marker(), std::ios::trunc) << "kept";
  ASSERT_TRUE(persist_autostart_marker(marker()));
  EXPECT_EQ(read_text(marker()), "kept");
  EXPECT_EQ(persist_autostart_marker("autostart-initialized").error(), "invalid autostart marker path");
  // A dangling link in its place counts as present and is not followed.
  std::filesystem::path linked = folder_ / "linked" / "autostart-initialized";
  std::filesystem::create_directories(linked.parent_path());
  // The link's target does not exist, so a check that follows links would call the marker missing
  // and a write through it would create "elsewhere".
  std::filesystem::create_symlink(folder_ / "elsewhere", linked);
  ASSERT_TRUE(persist_autostart_marker(linked));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "elsewhere"));
}

}  // namespace
}  // namespace lorq::desktop
