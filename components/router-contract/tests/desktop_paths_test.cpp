/*
 * Runs resolve_desktop_paths with made-up environment and home lookups, so the caller's own
 * settings do not steer the folder choice. The folders are really created, under a fresh temporary
 * directory, because the permission bits are part of what is checked.
 */
#include <lorq/contract/desktop_paths.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

namespace lorq::contract {
namespace {

namespace fs = std::filesystem;

PathSources sources_of(std::map<std::string, std::string> env, std::optional<std::string> home = std::nullopt) {
  PathSources sources;
  // The map is captured by value because the lookup is called after this function has returned.
  sources.env = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  sources.password_home = [home] { return home; };
  return sources;
}

TEST(DesktopPathsTest, UsesTheOneDataFolderRuleAndCreatesItPrivate) {
  // mkdtemp overwrites the X characters in place, so it needs a writable string that lives as long
  // as the name is used.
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
  // Each case expects a different folder under `base`, so no case finds one made by an earlier
  // case.
  for (const auto& c : cases) {
    auto paths = resolve_desktop_paths(sources_of(c.env));
    ASSERT_TRUE(paths.has_value()) << c.expected;
    EXPECT_EQ(paths->data_dir, c.expected);
    EXPECT_EQ(paths->log_dir, c.expected / "lorq-router-logs");
    EXPECT_EQ(paths->credential_path, c.expected / "credentials.json");
    struct stat st {};
    ASSERT_EQ(::stat(c.expected.c_str(), &st), 0);
    // The mask drops the file type bits, leaving only the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  fs::remove_all(base);
}

// The variable is empty and there is neither a HOME nor a password home, so no source is left.
TEST(DesktopPathsTest, NoFolderIsInvalidPath) {
  auto paths = resolve_desktop_paths(sources_of({{"LORQ_ROUTER_DESKTOP_DATA_DIR", ""}}));
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error().code, "INVALID_PATH");
  EXPECT_EQ(paths.error().message, "user data directory is unavailable");
}

}  // namespace
}  // namespace lorq::contract
