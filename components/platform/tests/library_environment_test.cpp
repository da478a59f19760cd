#include <lorq/platform/library_environment.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace lorq::platform {
namespace {

bool passed_on(const std::string& entry) {
  const auto environment = other_program_environment();
  return std::find(environment.begin(), environment.end(), entry) != environment.end();
}

bool passes_on_name(const std::string& name) {
  const auto environment = other_program_environment();
  return std::any_of(environment.begin(), environment.end(),
                     [&name](const std::string& entry) { return entry.starts_with(name + "="); });
}

// Each case names a variable of its own: what the program set stays recorded for the process.
TEST(LibraryEnvironment, SetsOnlyWhatIsUnsetAndKeepsItFromOtherPrograms) {
  struct Case {
    std::string name;
    std::optional<std::string> users;  // the value the program was started with
    bool set;
    std::string seen;  // the value this process then reads
  };
  const Case cases[] = {
      {"LORQ_LIBRARY_ENV_UNSET", std::nullopt, true, "1"},
      {"LORQ_LIBRARY_ENV_USERS", "0", false, "0"},
      {"LORQ_LIBRARY_ENV_EMPTY", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.users) ::setenv(c.name.c_str(), c.users->c_str(), 1);
    EXPECT_EQ(set_library_variable(c.name, "1"), c.set);
    const char* value = std::getenv(c.name.c_str());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value, c.seen);
    // What the program set goes to its libraries alone; the user's own value to everyone.
    EXPECT_EQ(passes_on_name(c.name), !c.set);
    if (c.users) {
      EXPECT_TRUE(passed_on(c.name + "=" + *c.users));
    }
    // Asked again, nothing changes.
    EXPECT_FALSE(set_library_variable(c.name, "2"));
    EXPECT_EQ(std::string(std::getenv(c.name.c_str())), c.seen);
  }
  // The rest of the environment is passed on as it is.
  ::setenv("LORQ_LIBRARY_ENV_OTHER", "kept", 1);
  EXPECT_TRUE(passed_on("LORQ_LIBRARY_ENV_OTHER=kept"));

  // A launcher that takes names to leave out is given the one the program set.
  const auto set_names = library_variable_names();
  EXPECT_EQ(std::ranges::count(set_names, "LORQ_LIBRARY_ENV_UNSET"), 1);
  EXPECT_EQ(std::ranges::count(set_names, "LORQ_LIBRARY_ENV_USERS"), 0);
  EXPECT_EQ(std::ranges::count(set_names, "LORQ_LIBRARY_ENV_EMPTY"), 0);

  // As exec takes it: the same entries, ended by a null pointer.
  OtherProgramEnvironment block;
  std::vector<std::string> seen;
  for (char** entry = block.envp(); *entry != nullptr; ++entry) seen.emplace_back(*entry);
  EXPECT_EQ(seen, other_program_environment());
}

}  // namespace
}  // namespace lorq::platform
