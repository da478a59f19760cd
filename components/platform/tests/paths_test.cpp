/*
 * Pins down the rules that turn environment variables and the password database into the home,
 * state and data folders and the files in them. FakeSources stands for both inputs and hands them
 * over as callbacks, so no test here reads the real environment. The smaller functions are tested
 * first, then a table covers the order of the data folder rules, and last resolve_state_paths
 * combines them. The tests compare paths and errors only and create no folders.
 */
#include <lorq/platform/paths.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace lorq::platform {
namespace {

// A process environment and password database of the test's own.
class FakeSources {
 public:
  // Replaces an earlier value of the same name and returns the object, so a test can change one
  // variable and ask again in one expression.
  FakeSources& set(std::string name, std::string value) {
    env_[std::move(name)] = std::move(value);
    return *this;
  }
  FakeSources& password_home(std::optional<std::string> home) {
    password_home_ = std::move(home);
    return *this;
  }

  // The callbacks hold a pointer to this object and read it when called: the result must not
  // outlive it, and later changes to the fake show through.
  [[nodiscard]] PathSources sources() const {
    return PathSources{
        [this](std::string_view name) -> std::optional<std::string> {
          const auto it = env_.find(std::string(name));
          // An absent variable gives nullopt while one set to nothing gives an empty string; the
          // rules under test have to treat both as unset by themselves.
          if (it == env_.end()) return std::nullopt;
          return it->second;
        },
        [this] { return password_home_; },
    };
  }

 private:
  std::map<std::string, std::string> env_;
  // Differs from each HOME value used in this file, so a result shows which of the two sources it
  // came from.
  std::optional<std::string> password_home_ = "/home/pw";
};

TEST(StateDir, XdgValueOrHomeLocalState) {
  EXPECT_EQ(state_dir("/home/u", std::nullopt), "/home/u/.local/state/vornelith-router");
  // An empty value counts as unset, or the state folder would lose its leading part.
  EXPECT_EQ(state_dir("/home/u", ""), "/home/u/.local/state/vornelith-router");
  EXPECT_EQ(state_dir("/home/u", "/xdg/state"), "/xdg/state/vornelith-router");
  // Not trimmed.
  EXPECT_EQ(state_dir("/home/u", " /s"), " /s/vornelith-router");
}

TEST(ResolveHomeDir, HomeThenPasswordDatabase) {
  FakeSources fake;
  // The fake is shared by all the lines below, and each overwrites what the one before left. An
  // unusable HOME (empty, relative or not UTF-8) falls through to the password database instead of
  // failing.
  EXPECT_EQ(resolve_home_dir(fake.set("HOME", "/home/env").sources()), std::filesystem::path("/home/env"));
  EXPECT_EQ(resolve_home_dir(fake.set("HOME", "").sources()), std::filesystem::path("/home/pw"));
  EXPECT_EQ(resolve_home_dir(fake.set("HOME", "relative").sources()), std::filesystem::path("/home/pw"));
  EXPECT_EQ(resolve_home_dir(fake.set("HOME", "/home/\xff").sources()), std::filesystem::path("/home/pw"));
  // HOME still holds the bytes from the line above that are not UTF-8, so with the password entry
  // gone neither source is left.
  EXPECT_EQ(resolve_home_dir(fake.password_home(std::nullopt).sources()), std::unexpected(PathError::kHomeUnavailable));
  EXPECT_EQ(resolve_home_dir(fake.password_home("").sources()), std::unexpected(PathError::kHomeUnavailable));
  EXPECT_EQ(path_error_text(PathError::kHomeUnavailable), "resolve user home directory");
}

// The name becomes part of the test's name, where GoogleTest allows only letters, digits and
// underscores, so it cannot hold spaces.
struct DataDirCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::optional<std::string> password_home;
  std::optional<std::string> expected;  // nullopt: no folder
};

class ResolveDataDir : public ::testing::TestWithParam<DataDirCase> {};

TEST_P(ResolveDataDir, FirstUsableRule) {
  FakeSources fake;
  for (const auto& [name, value] : GetParam().env) fake.set(name, value);
  // Overwrites the fake's default, so a case without a password home really has none.
  fake.password_home(GetParam().password_home);
  const auto dir = resolve_data_dir(fake.sources());
  if (GetParam().expected) {
    ASSERT_TRUE(dir.has_value());
    // Compares the exact text. Comparing two path objects goes element by element and would let a
    // doubled separator pass.
    EXPECT_EQ(dir->native(), *GetParam().expected);
  } else {
    EXPECT_EQ(dir, std::unexpected(PathError::kHomeUnavailable));
  }
}

// Every rule that reads a variable has a usable value here, so a row that spoils or removes one
// shows which rule comes next.
const std::map<std::string, std::string> kAll = {{"LORQ_ROUTER_DESKTOP_DATA_DIR", "/override"},
                                                 {"APPDATA", "/appdata"},
                                                 {"XDG_DATA_HOME", "/xdg/data"},
                                                 {"HOME", "/home/u"}};

// Works on its own copy, so kAll stays the same for the other rows; nullopt removes the variable
// instead of emptying it.
std::map<std::string, std::string> with(std::map<std::string, std::string> env, const std::string& name,
                                        const std::optional<std::string>& value) {
  if (value) {
    env[name] = *value;
  } else {
    env.erase(name);
  }
  return env;
}

// The order is override, APPDATA, XDG_DATA_HOME, HOME, then the password database. The override is
// taken as the folder itself, trailing blank included, while the other rules append the
// application's folder name, below .local/share for a home. In BlankOverrideIsUnset the three
// blanks are skipped and /appdata is next. In NothingUsable a relative APPDATA, an empty HOME and
// no password entry leave nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveDataDir,
    ::testing::Values(
        DataDirCase{"OverrideUsedUnchanged", with(kAll, "LORQ_ROUTER_DESKTOP_DATA_DIR", "/data dir "), "/home/pw",
                    "/data dir "},
        DataDirCase{"BlankOverrideIsUnset", with(kAll, "LORQ_ROUTER_DESKTOP_DATA_DIR", "   "), "/home/pw",
                    "/appdata/com.vornelith.lorq-router"},
        DataDirCase{"RelativeOverrideIsUnset", with(kAll, "LORQ_ROUTER_DESKTOP_DATA_DIR", "data"), "/home/pw",
                    "/appdata/com.vornelith.lorq-router"},
        DataDirCase{"OverrideNotUtf8IsUnset", with(kAll, "LORQ_ROUTER_DESKTOP_DATA_DIR", "/d\xff"), "/home/pw",
                    "/appdata/com.vornelith.lorq-router"},
        DataDirCase{"AppData", with(kAll, "LORQ_ROUTER_DESKTOP_DATA_DIR", std::nullopt), "/home/pw",
                    "/appdata/com.vornelith.lorq-router"},
        DataDirCase{"XdgDataHome",
                    {{"APPDATA", ""}, {"XDG_DATA_HOME", "/xdg/data"}, {"HOME", "/home/u"}},
                    "/home/pw",
                    "/xdg/data/com.vornelith.lorq-router"},
        DataDirCase{"RelativeXdgDataHomeIsUnset",
                    {{"XDG_DATA_HOME", "xdg"}, {"HOME", "/home/u"}},
                    "/home/pw",
                    "/home/u/.local/share/com.vornelith.lorq-router"},
        DataDirCase{
            "HomeLocalShare", {{"HOME", "/home/u"}}, "/home/pw", "/home/u/.local/share/com.vornelith.lorq-router"},
        DataDirCase{"PasswordDatabaseHome", {}, "/home/pw", "/home/pw/.local/share/com.vornelith.lorq-router"},
        DataDirCase{"NothingUsable", {{"APPDATA", "rel"}, {"HOME", ""}}, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveStatePaths, AllSevenFromTheGivenFolder) {
  FakeSources fake;
  fake.set("HOME", "/home/u").set("XDG_STATE_HOME", "/xdg/state");
  // White space at both ends of the given folder is dropped. Three of the paths hang on the state
  // folder and four on this one, and neither group follows the other's variables.
  const auto paths = resolve_state_paths("  /data/desk \n", fake.sources());
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->state_dir, "/xdg/state/vornelith-router");
  EXPECT_EQ(paths->router_state_path, "/xdg/state/vornelith-router/router-state.json");
  EXPECT_EQ(paths->router_log_path, "/xdg/state/vornelith-router/lorq-router.log");
  EXPECT_EQ(paths->app_data_dir, "/data/desk");
  EXPECT_EQ(paths->desktop_state_path, "/data/desk/desktop-state.json");
  EXPECT_EQ(paths->app_router_log_path, "/data/desk/lorq-router.log");
  EXPECT_EQ(paths->desktop_owner_lock_path, "/data/desk/desktop-owner.lock");
}

TEST(ResolveStatePaths, BlankFolderFallsBackToTheDataFolderRule) {
  FakeSources fake;
  fake.set("HOME", "/home/u").set("APPDATA", "/appdata");
  // A folder of nothing but white space is the same as none, so APPDATA decides; the state folder
  // still comes from HOME.
  const auto paths = resolve_state_paths(" \t", fake.sources());
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->state_dir, "/home/u/.local/state/vornelith-router");
  EXPECT_EQ(paths->app_data_dir, "/appdata/com.vornelith.lorq-router");
  EXPECT_EQ(paths->desktop_owner_lock_path, "/appdata/com.vornelith.lorq-router/desktop-owner.lock");

  // With APPDATA emptied, the next usable rule is HOME with .local/share.
  fake.set("APPDATA", "");
  EXPECT_EQ(resolve_state_paths("", fake.sources())->app_data_dir, "/home/u/.local/share/com.vornelith.lorq-router");
}

TEST(ResolveStatePaths, RouterLogOverrideIsTrimmed) {
  FakeSources fake;
  fake.set("HOME", "/home/u");
  // Blanks alone count as unset, which leaves the log in the state folder.
  EXPECT_EQ(resolve_state_paths("/d", fake.set("LORQ_ROUTER_LOG_PATH", "   ").sources())->router_log_path,
            "/home/u/.local/state/vornelith-router/lorq-router.log");
  // The value ends in U+3000, the ideographic space, so trimming has to cover Unicode white space
  // and not just ASCII.
  EXPECT_EQ(
      resolve_state_paths("/d", fake.set("LORQ_ROUTER_LOG_PATH", " /logs/r.log\u3000").sources())->router_log_path,
      "/logs/r.log");
}

TEST(ResolveStatePaths, EmptyXdgStateHomeIsUnset) {
  FakeSources fake;
  fake.set("HOME", "/home/u").set("XDG_STATE_HOME", "");
  EXPECT_EQ(resolve_state_paths("/d", fake.sources())->state_dir, "/home/u/.local/state/vornelith-router");
}

TEST(ResolveStatePaths, FailsWithoutAHomeDirectory) {
  FakeSources fake;
  // A given data folder and APPDATA do not help: the state folder still needs a home, and neither
  // HOME nor the password database has one.
  fake.set("APPDATA", "/appdata").password_home(std::nullopt);
  EXPECT_EQ(resolve_state_paths("/d", fake.sources()), std::unexpected(PathError::kHomeUnavailable));
}

}  // namespace
}  // namespace lorq::platform
