/*
 * Checks the life of the tray's icon folder on a real file system: how it is made, what its
 * removal takes along, and which leftovers a sweep clears. Each case gets a fresh temporary folder
 * that plays the runtime folder, and mostly looks at what is left in it afterwards. The folder's
 * name ends in a process number, and the sweep asks the caller's predicate whether that process
 * still runs.
 */
#include "tray_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace lorq::shell::detail {
namespace {

namespace fs = std::filesystem;

class TrayFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen letters over the six X's in place, so the pattern has to be a
    // writable string of our own.
    std::string pattern = (fs::temp_directory_path() / "lorq-tray-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    run_ = pattern;
  }
  void TearDown() override { fs::remove_all(run_); }

  static void touch(const fs::path& path) { std::ofstream(path) << "x"; }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(run_)) found.insert(entry.path().filename().string());
    return found;
  }

  fs::path run_;
};

TEST_F(TrayFolder, IsMadeOwnerOnlyInTheRuntimeFolderAndRemovedWithItsIcons) {
  auto folder = make_tray_folder(run_.string(), 4242);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, (run_ / "lorq-tray-4242").string());
  struct stat info {};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);

  touch(fs::path(*folder) / "icon-1.png");
  touch(fs::path(*folder) / "icon-12.png");
  remove_tray_folder(*folder);
  EXPECT_TRUE(names().empty());
}

TEST_F(TrayFolder, KeepsAFolderThatHoldsSomethingElse) {
  fs::create_directory(run_ / "lorq-tray-7");
  touch(run_ / "lorq-tray-7" / "icon-1.png");
  touch(run_ / "lorq-tray-7" / "notes.txt");
  remove_tray_folder((run_ / "lorq-tray-7").string());
  // The foreign file keeps the folder, yet the icon beside it still goes.
  EXPECT_TRUE(fs::exists(run_ / "lorq-tray-7" / "notes.txt"));
  EXPECT_FALSE(fs::exists(run_ / "lorq-tray-7" / "icon-1.png"));
}

TEST_F(TrayFolder, NeverFollowsALink) {
  fs::create_directory(run_ / "elsewhere");
  touch(run_ / "elsewhere" / "icon-1.png");
  fs::create_directory_symlink(run_ / "elsewhere", run_ / "lorq-tray-9");
  // The predicate calls every process gone, so only the entry being a link can spare the icon
  // behind it.
  sweep_stale_tray_folders(run_.string(), [](pid_t) { return false; });
  EXPECT_TRUE(fs::exists(run_ / "elsewhere" / "icon-1.png"));
}

TEST_F(TrayFolder, SweepRemovesOnlyTheFoldersOfProcessesThatAreGone) {
  for (const char* name : {"lorq-tray-100", "lorq-tray-200", "lorq-tray-x1", "lorq-tray-", "other-300"}) {
    fs::create_directory(run_ / name);
    touch(run_ / name / "icon-3.png");
  }
  // Only lorq-tray-100 goes: 200 still runs, "x1" and the empty ending are no process numbers, and
  // other-300 lacks the prefix.
  sweep_stale_tray_folders(run_.string(), [](pid_t pid) { return pid == 200; });
  EXPECT_EQ(names(), (std::set<std::string>{"lorq-tray-200", "lorq-tray-x1", "lorq-tray-", "other-300"}));
}

TEST_F(TrayFolder, AStartSweepsWhatACrashLeft) {
  // A child that has exited and been reaped names a process that is gone.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves the forked copy of the test without running its exit handlers or flushing its
  // buffers a second time.
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::create_directory(run_ / ("lorq-tray-" + std::to_string(child)));
  touch(run_ / ("lorq-tray-" + std::to_string(child)) / "icon-5.png");

  auto folder = make_tray_folder(run_.string(), ::getpid());
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(names(), (std::set<std::string>{"lorq-tray-" + std::to_string(::getpid())}));
}

}  // namespace
}  // namespace lorq::shell::detail
