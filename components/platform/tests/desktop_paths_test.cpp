/*
 * Checks which data folder the desktop program resolves, that the folder is created for its owner
 * alone, and which error comes back when there is none. Each test builds a PathSources through
 * sources_of, so the real environment and password database play no part, and passes it to
 * resolve_desktop_paths. The tests work on real folders under the system's temporary folder and
 * remove them at the end. One test feeds the result on to resolve_state_paths to show that both
 * agree on the folder.
 */
#include <lorq/platform/desktop_paths.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace lorq::platform {
namespace {

namespace fs = std::filesystem;

// The map and the home are copied into the callbacks, so a caller may pass temporaries and the
// sources stay usable afterwards. With no home given, the password database answers nothing, so
// the account running the test cannot supply a folder unnoticed.
PathSources sources_of(std::map<std::string, std::string> env, std::optional<std::string> home = std::nullopt) {
  PathSources sources;
  sources.env = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  sources.password_home = [home] { return home; };
  return sources;
}

TEST(DesktopPathsTest, UsesTheOneDataFolderRuleAndCreatesItPrivate) {
  // mkdtemp writes the chosen name over the six X characters in place, so the pattern has to be a
  // modifiable string.
  std::string pattern = (fs::temp_directory_path() / "lorq-dpaths-XXXXXX").string();
  fs::path base = ::mkdtemp(pattern.data());
  struct Case {
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {{{"LORQ_ROUTER_DESKTOP_DATA_DIR", (base / "explicit").string()}}, base / "explicit"},
      // An empty or relative value counts as unset, so the credentials never land in the
      // working directory.
      {{{"LORQ_ROUTER_DESKTOP_DATA_DIR", ""}, {"APPDATA", (base / "appdata").string()}},
       base / "appdata" / "com.vornelith.lorq-router"},
      {{{"LORQ_ROUTER_DESKTOP_DATA_DIR", "relative"}, {"XDG_DATA_HOME", (base / "xdg").string()}},
       base / "xdg" / "com.vornelith.lorq-router"},
      {{{"HOME", (base / "home").string()}}, base / "home" / ".local/share/com.vornelith.lorq-router"},
  };
  // The expected folders all differ and none exists beforehand, so a successful stat shows that
  // this very call created the folder.
  for (const auto& c : cases) {
    auto paths = resolve_desktop_paths(sources_of(c.env));
    ASSERT_TRUE(paths.has_value()) << c.expected;
    EXPECT_EQ(paths->data_dir, c.expected);
    EXPECT_EQ(paths->log_dir, c.expected / "lorq-router-logs");
    EXPECT_EQ(paths->credential_path, c.expected / "credentials.json");
    struct stat st {};
    ASSERT_EQ(::stat(c.expected.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions alone to be compared.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  fs::remove_all(base);
}

TEST(DesktopPathsTest, TheWindowAndTheManagerGetTheSameFolder) {
  // The process id keeps runs side by side apart; the removal that follows clears what an earlier
  // run with the same id left.
  const auto base = fs::temp_directory_path() / ("lorq-desktop-paths-" + std::to_string(::getpid()) + "-ws");
  fs::remove_all(base);
  // The blank and tab at the end of the value must be dropped, or the folder would get a name of
  // its own ending in white space.
  auto paths = resolve_desktop_paths(sources_of({{"LORQ_ROUTER_DESKTOP_DATA_DIR", (base / "data").string() + " \t"}}));
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->data_dir, base / "data");
  // Only HOME is set here, so equal folders mean that the folder passed in won over the one HOME
  // would give.
  auto manager = resolve_state_paths(paths->data_dir, sources_of({{"HOME", base.string()}}));
  ASSERT_TRUE(manager.has_value());
  EXPECT_EQ(manager->app_data_dir, paths->data_dir);
  fs::remove_all(base);
}

TEST(DesktopPathsTest, ALinkedDataFolderIsFollowedAndRefusalsNameTheirReason) {
  const auto base = fs::temp_directory_path() / ("lorq-desktop-paths-" + std::to_string(::getpid()) + "-link");
  fs::remove_all(base);
  fs::create_directories(base / "moved");
  fs::create_directory_symlink(base / "moved", base / "data");
  auto paths = resolve_desktop_paths(sources_of({{"LORQ_ROUTER_DESKTOP_DATA_DIR", (base / "data").string()}}));
  ASSERT_TRUE(paths.has_value()) << paths.error().message;
  // The result is the link's target, not the link's own path. The expected side is made canonical
  // too, as the temporary folder may itself be reached through links.
  EXPECT_EQ(paths->data_dir, fs::canonical(base / "moved"));

  // A path that ends in a file, not a folder, names the reason.
  std::ofstream(base / "file") << "x";
  auto file = resolve_desktop_paths(sources_of({{"LORQ_ROUTER_DESKTOP_DATA_DIR", (base / "file").string()}}));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().stage, "not_a_directory");
  // The target is never created: the link exists but leads nowhere, which must be told apart from
  // a path ending in a file.
  fs::create_directory_symlink(base / "nowhere", base / "dangling");
  auto broken = resolve_desktop_paths(sources_of({{"LORQ_ROUTER_DESKTOP_DATA_DIR", (base / "dangling").string()}}));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().stage, "broken_link");
  fs::remove_all(base);
}

TEST(DesktopPathsTest, NoFolderIsInvalidPath) {
  // The empty override counts as unset, the other variables are absent and the password database
  // has no home, so every rule runs out.
  auto paths = resolve_desktop_paths(sources_of({{"LORQ_ROUTER_DESKTOP_DATA_DIR", ""}}));
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error().code, "INVALID_PATH");
  EXPECT_EQ(paths.error().message, "user data directory is unavailable");
  EXPECT_EQ(paths.error().stage, "no_data_folder");
}

}  // namespace
}  // namespace lorq::platform
