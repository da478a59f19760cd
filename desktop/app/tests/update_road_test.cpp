// The whole update road against a local release host: the desktop's check and install over
// the shell's HTTPS updater, with a copy of the program in a temporary install folder.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <lorq/desktop/updater.hpp>
#include <lorq/diagnostics/app_log.hpp>
#include <lorq/test_support/release_host.hpp>
#include <updater_bridge.hpp>

#include "scheduler_test_support.hpp"
#include "tray_shell_fake.hpp"

namespace lorq::desktop {
namespace {

using testsupport::ReleaseHost;
using testsupport::ScriptedAnswer;

// Begins with the four ELF magic bytes, which mark a Linux executable. The literal is split after
// \x7f because E is a hex digit and would be read as part of the escape.
const std::string kOldProgram = std::string(
    "\x7f"
    "ELF old program",
    16);
const std::string kNewProgram = std::string(
    "\x7f"
    "ELF new program, version 0.7.0",
    30);

// A file that cannot be opened reads as an empty string, so comparing it with a program's bytes
// fails instead of passing unnoticed.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ScriptedAnswer ok(std::string body) {
  ScriptedAnswer answer;
  answer.body = std::move(body);
  answer.headers = {{"Content-Type", "application/octet-stream"}};
  return answer;
}

// Sets up one installed program, one release host and the chain from shell through bridge to
// updater. Tests first script the host with offer and serve_package, then call update_check or
// install.
class UpdateRoadTest : public ::testing::Test {
 protected:
  UpdateRoadTest() {
    diagnostics::init_app_log(folder_ / "logs");
    auto started = ReleaseHost::start();
    if (!started) ADD_FAILURE() << started.error();
    host_ = std::move(*started);
    std::filesystem::create_directories(folder_ / "install");
    std::filesystem::create_directories(folder_ / "tmp");
    program_ = folder_ / "install" / "lorq-router-desktop";
    std::ofstream(program_, std::ios::binary) << kOldProgram;
    ::chmod(program_.c_str(), 0755);
    // Key and CA come from the running host, so the updater can verify what host_->sign produces
    // and connect to the host over TLS. The host must therefore be started first.
    updater_ = shell::make_https_updater({.endpoint = host_->manifest_url(),
                                          .public_key = host_->public_key(),
                                          .running_version = "0.6.1",
                                          .ca_pem = host_->ca_pem()});
    bridge_ = std::make_unique<UpdaterBridge>(*updater_);
    shell_.updater_facility = bridge_.get();
    shell_.program = program_;
    hooks_.router_status = [] { return contract::RouterStatus{.state = "absent"}; };
    // Keeps the update folder inside the scratch folder, where the tests can see whether anything
    // was left in it.
    hooks_.temp_dir = folder_ / "tmp";
  }
  // Runs before the members are destroyed, so the log is shut down while its folder still exists.
  ~UpdateRoadTest() override { diagnostics::shutdown_app_log(); }

 public:
  // Public, like serve_package, because the arrange functions of the failure table call it through
  // an UpdateRoadTest reference. The manifest is built anew for each request from the copied
  // arguments.
  void offer(std::string version, std::string signature, std::string package_path = "/pkg") {
    host_->service().set_handler("/latest.json", [this, version, signature, package_path](const auto&) {
      return ok(ReleaseHost::manifest(version, host_->url(package_path), signature, "Fixes.", "2027-02-01T08:30:00Z"));
    });
  }
  void serve_package(ScriptedAnswer answer) {
    host_->service().set_handler("/pkg", [answer](const auto&) { return answer; });
  }

 protected:
  // An empty optional means that the call gets no answer because the program restarts. Otherwise
  // it holds the result or the error.
  std::optional<std::expected<contract::Json, contract::CommandError>> install(std::string version) {
    return update_install(shell_, lifecycle_, version, hooks_);
  }

  // Nothing of a failed install is left: the program as it was, no update folder.
  void expect_untouched() {
    EXPECT_EQ(read_text(program_), kOldProgram);
    EXPECT_TRUE(std::filesystem::is_empty(folder_ / "tmp"));
    // The listing must hold the program and nothing else, so a staged copy or a backup beside it
    // fails the test.
    EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(folder_ / "install"), {}),
              std::vector<std::filesystem::path>{program_});
    EXPECT_FALSE(lifecycle_->busy());
  }

  testing::ScratchFolder folder_;
  std::unique_ptr<ReleaseHost> host_;
  std::filesystem::path program_;
  std::shared_ptr<shell::Updater> updater_;
  std::unique_ptr<UpdaterBridge> bridge_;
  // Holds a plain pointer to the bridge, which in turn was built on the updater. Declared after
  // both, it is destroyed before them.
  testing::TrayShell shell_;
  std::shared_ptr<LifecycleState> lifecycle_ = std::make_shared<LifecycleState>();
  UpdateInstallHooks hooks_;
};

TEST_F(UpdateRoadTest, AnUpToDateManifestOffersNothing) {
  // No package is served here: install must stop at its recheck of the manifest, before a
  // download.
  offer("0.6.1", host_->sign(kNewProgram));
  auto answer = update_check(shell_);
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ(contract::to_compact(*answer), R"({"available":false,"current_version":"0.6.1"})");
  auto installed = install("0.6.1");
  ASSERT_TRUE(installed && !*installed);
  EXPECT_EQ(installed->error().code, "UPDATE_NOT_AVAILABLE");
  EXPECT_EQ(installed->error().stage, "recheck");
  expect_untouched();
}

TEST_F(UpdateRoadTest, ANewerSignedReleaseReplacesTheProgramAndRestarts) {
  offer("0.7.0", host_->sign(kNewProgram));
  // A chunked body carries no Content-Length, so the download has to succeed without knowing the
  // size beforehand.
  ScriptedAnswer package = ok(kNewProgram);
  package.chunked = true;
  serve_package(package);
  auto answer = update_check(shell_);
  ASSERT_TRUE(answer);
  // The date is written in another form than in the manifest: 08:30:00Z becomes 8:30:00.0
  // +00:00:00, with no leading zero in the hour.
  EXPECT_EQ(contract::to_compact(*answer),
            R"({"available":true,"current_version":"0.6.1","update":{"version":"0.7.0","notes":"Fixes.",)"
            R"("published_at":"2027-02-01 8:30:00.0 +00:00:00"}})");
  auto installed = install("0.7.0");
  EXPECT_FALSE(installed.has_value()) << "the call is answered although the program restarts";
  EXPECT_EQ(read_text(program_), kNewProgram);
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  // The download brings only bytes, so the new file must be given the executable mode of the old
  // one.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(std::filesystem::is_empty(folder_ / "tmp"));
  // The fake shell records the exit instead of ending the process, which lets the test look at the
  // state after it.
  EXPECT_TRUE(shell_.has_call("exit " + std::to_string(kRestartExitCode)));
  EXPECT_TRUE(shell_.has_call("emit main update-download-progress"));
  // The slot stays taken through the exit.
  EXPECT_TRUE(lifecycle_->busy());
  EXPECT_FALSE(lifecycle_->try_begin_lifecycle_operation());
}

// One way for an install to fail: arrange scripts the host, and code and stage are what install
// must then answer.
struct RoadFailure {
  std::string name;
  std::function<void(UpdateRoadTest&, ReleaseHost&)> arrange;
  std::string code;
  std::string stage;
};

TEST_F(UpdateRoadTest, EveryFailureGivesItsAnswerAndLeavesNothingBehind) {
  const std::vector<RoadFailure> cases = {
      {"bad_signature",
       [](UpdateRoadTest& t, ReleaseHost& host) {
         t.offer("0.7.0", host.sign(kNewProgram, true));
         t.serve_package(ok(kNewProgram));
       },
       "UPDATE_SIGNATURE_FAILED", "verify"},
      {"undecodable_signature",
       [](UpdateRoadTest& t, ReleaseHost&) {
         // Text that is not base64 must give the same answer as a signature that does not match.
         t.offer("0.7.0", "not base64!");
         t.serve_package(ok(kNewProgram));
       },
       "UPDATE_SIGNATURE_FAILED", "verify"},
      {"truncated_download",
       [](UpdateRoadTest& t, ReleaseHost& host) {
         t.offer("0.7.0", host.sign(kNewProgram));
         // Sends 10 bytes but declares the full length. The failure must come from the download
         // stage, before the signature is looked at.
         ScriptedAnswer cut = ok(kNewProgram.substr(0, 10));
         cut.declared_length = kNewProgram.size();
         t.serve_package(cut);
       },
       "UPDATE_DOWNLOAD_FAILED", "download"},
      {"package_missing",
       [](UpdateRoadTest& t, ReleaseHost& host) { t.offer("0.7.0", host.sign(kNewProgram), "/gone"); },
       "UPDATE_DOWNLOAD_FAILED", "download"},
      {"package_redirected_to_another_host",
       [](UpdateRoadTest& t, ReleaseHost& host) {
         t.offer("0.7.0", host.sign(kNewProgram));
         ScriptedAnswer moved;
         moved.status = 302;
         moved.headers = {{"Location", "https://127.0.0.1:" + std::to_string(host.service().port()) + "/pkg2"}};
         t.serve_package(moved);
       },
       "UPDATE_DOWNLOAD_FAILED", "download"},
      {"manifest_too_large",
       [](UpdateRoadTest&, ReleaseHost& host) {
         // 70 * 1024 is 71,680 bytes. Install fetches the manifest itself, so it can fail at the
         // check stage without an update_check before it.
         host.service().set_handler("/latest.json", [](const auto&) { return ok(std::string(70 * 1024, ' ')); });
       },
       "UPDATE_CHECK_FAILED", "check"},
      {"manifest_redirected_to_another_host",
       [](UpdateRoadTest&, ReleaseHost& host) {
         host.service().set_handler("/latest.json", [&host](const auto&) {
           ScriptedAnswer moved;
           moved.status = 301;
           moved.headers = {{"Location", "https://127.0.0.1:" + std::to_string(host.service().port()) + "/x.json"}};
           return moved;
         });
       },
       "UPDATE_CHECK_FAILED", "check"},
      {"not_an_executable",
       [](UpdateRoadTest& t, ReleaseHost& host) {
         // The signature covers the very bytes that are served, so the package passes verification
         // and is refused only when it is to be installed.
         t.offer("0.7.0", host.sign("MZ not for this system"));
         t.serve_package(ok("MZ not for this system"));
       },
       "UPDATE_INSTALL_FAILED", "install"},
      {"changed_release", [](UpdateRoadTest& t, ReleaseHost& host) { t.offer("0.7.1", host.sign(kNewProgram)); },
       "UPDATE_CHANGED", "recheck"},
  };
  // The cases share one host, so handlers of earlier cases stay set. That is why package_missing
  // points to /gone: /pkg would still answer. The last case offers 0.7.1 while 0.7.0 is asked for,
  // and needs no package because it ends at the recheck.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this, *host_);
    auto installed = install("0.7.0");
    ASSERT_TRUE(installed);
    ASSERT_FALSE(*installed);
    EXPECT_EQ(installed->error().code, c.code);
    EXPECT_EQ(installed->error().stage, c.stage);
    EXPECT_TRUE(installed->error().recoverable);
    // Also checks that the lifecycle slot is free again, which the next case needs for its own
    // install.
    expect_untouched();
    EXPECT_FALSE(shell_.has_call("exit " + std::to_string(kRestartExitCode)));
  }
}

TEST_F(UpdateRoadTest, ABuildWithoutAKeyIsNotConfigured) {
  // No public key is given, and this alone must turn updates off although the endpoint works.
  auto placeholder = shell::make_https_updater({.endpoint = host_->manifest_url(), .running_version = "0.6.1"});
  UpdaterBridge bridge(*placeholder);
  shell_.updater_facility = &bridge;
  auto answer = update_check(shell_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "UPDATE_NOT_CONFIGURED");
  EXPECT_EQ(answer.error().message, "online updates are unavailable in this build");
  EXPECT_EQ(answer.error().stage, "configure");
  // The refusal has to come before the network is used, so the host must not have seen a request.
  EXPECT_TRUE(host_->service().requests().empty());
}

}  // namespace
}  // namespace lorq::desktop
