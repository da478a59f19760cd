/*
 * Checks the autostart entry against real files: what enable writes, that disable takes it away,
 * and what is refused. Each test gets a fresh temporary folder, which it hands to
 * make_xdg_autostart as the root and which is deleted afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <lorq/shell/plugins.hpp>

namespace lorq::shell {
namespace {

class AutostartEntryTest : public ::testing::Test {
 protected:
  AutostartEntryTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lorq-autostart-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so it needs a writable buffer, and
    // returns that buffer's address.
    root_ = ::mkdtemp(pattern.data());
  }
  ~AutostartEntryTest() override { std::filesystem::remove_all(root_); }

  std::string entry_text() const {
    std::ifstream in(root_ / "autostart" / "com.lorq-router.desktop.desktop");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path root_;
};

TEST_F(AutostartEntryTest, EnableWritesAnEntryThatStartsTheProgramAndDisableRemovesIt) {
  auto autostart =
      make_xdg_autostart("com.lorq-router.desktop", "VornelithRouter", "/opt/lorq/lorq-router-desktop", root_);
  EXPECT_EQ(autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->enable());
  EXPECT_EQ(autostart->is_enabled(), true);
  EXPECT_EQ(entry_text(),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=VornelithRouter\n"
            "Exec=\"/opt/lorq/lorq-router-desktop\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // Again over an existing entry, then away twice.
  ASSERT_TRUE(autostart->enable());
  ASSERT_TRUE(autostart->disable());
  EXPECT_EQ(autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->disable());
}

TEST_F(AutostartEntryTest, ExecQuotesWhatTheShellWouldReadAndRefusesControlCharacters) {
  // Two layers of escaping meet in Exec: a `$` needs a backslash inside the quotes, and that
  // backslash is doubled as part of the entry's text, giving `\\$`. So one backslash turns into
  // four, and `%` into `%%` because a single one starts a field code.
  EXPECT_EQ(autostart_entry_text("N", "/opt/a b/$x\"`\\%/prog").value_or(""),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=N\n"
            "Exec=\"/opt/a b/\\\\$x\\\\\"\\\\`\\\\\\\\%%/prog\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_FALSE(autostart_entry_text("N", "/opt/new\nline"));
  EXPECT_FALSE(autostart_entry_text("N", "relative/prog"));
  auto autostart = make_xdg_autostart("id", "N", "relative/prog", root_);
  EXPECT_FALSE(autostart->enable());
  EXPECT_EQ(autostart->is_enabled(), false);
}

TEST_F(AutostartEntryTest, AnEntryThatIsNotARegularFileIsNotRegistered) {
  // A folder stands where the entry file would go: it must not count as enabled, and enable must
  // report failure.
  std::filesystem::create_directories(root_ / "autostart" / "id.desktop");
  auto autostart = make_xdg_autostart("id", "N", "/opt/prog", root_);
  EXPECT_EQ(autostart->is_enabled(), false);
  EXPECT_FALSE(autostart->enable());
}

}  // namespace
}  // namespace lorq::shell
