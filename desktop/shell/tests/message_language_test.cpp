#include <libintl.h>
#include <locale.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "dialogs.hpp"

extern "C" int _nl_msg_cat_cntr;  // NOLINT(bugprone-reserved-identifier)

namespace lorq::shell::detail {
namespace {

// GTK's own catalog, which its file chooser's texts come from.
std::string gtk_text(const char* text) { return dgettext("gtk30", text); }

bool have_catalog(const char* language) {
  return std::filesystem::exists(std::filesystem::path("/usr/share/locale") / language / "LC_MESSAGES/gtk30.mo");
}

// LANGUAGE as a program sets it for itself, telling gettext to forget what it looked up.
void set_language(const std::optional<std::string>& value) {
  if (value) {
    ::setenv("LANGUAGE", value->c_str(), 1);
  } else {
    ::unsetenv("LANGUAGE");
  }
  ++_nl_msg_cat_cntr;
}

// The chooser's texts follow the scope's language whatever the process's locale ("C", where
// gettext reads no LANGUAGE, or C.UTF-8) and whatever LANGUAGE held; afterwards the process
// looks its texts up as before, the translations gettext already held included.
TEST(MessageLanguage, TheToolkitsTextsFollowTheScopeAndComeBackAfter) {
  if (!have_catalog("zh_CN") || !have_catalog("de")) GTEST_SKIP() << "GTK's translations are not installed";
  bind_textdomain_codeset("gtk30", "UTF-8");
  struct Case {
    const char* locale;
    std::optional<std::string> before;
    std::string language;
    const char* home_before;
    const char* home_inside;
  };
  const Case cases[] = {
      {"C", std::nullopt, "zh_CN", "Home", "主目录"},
      {"C", "de", "zh_CN", "Home", "主目录"},
      {"C.UTF-8", std::nullopt, "zh_CN", "Home", "主目录"},
      {"C.UTF-8", "de", "zh_CN", "Persönlicher Ordner", "主目录"},
      {"C.UTF-8", "zh_CN", "en", "主目录", "Home"},
      {"C.UTF-8", "de", "", "Persönlicher Ordner", "Persönlicher Ordner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " LANGUAGE=" + c.before.value_or("(unset)") + " scope=" + c.language);
    ASSERT_NE(::setlocale(LC_ALL, c.locale), nullptr);
    set_language(c.before);
    ASSERT_EQ(gtk_text("Home"), c.home_before);
    {
      MessageLanguage scope(c.language);
      EXPECT_EQ(gtk_text("Home"), c.home_inside);
      EXPECT_EQ(gtk_text("_Name:"), c.language == "zh_CN" ? "名称(_N)：" : gtk_text("_Name:"));
      // Only this thread's messages change locale, and nothing else of it.
      EXPECT_STREQ(::setlocale(LC_ALL, nullptr), c.locale);
    }
    EXPECT_EQ(gtk_text("Home"), c.home_before);
    EXPECT_EQ(::uselocale(static_cast<locale_t>(nullptr)), LC_GLOBAL_LOCALE);
    const char* after = std::getenv("LANGUAGE");
    EXPECT_EQ(after != nullptr ? std::string(after) : std::string(), c.before.value_or(""));
  }
  ::setlocale(LC_ALL, "C");
}

// Two dialogs open at once: whichever is answered first, the texts stay in a dialog's
// language until the last one goes.
TEST(MessageLanguage, OverlappingScopesPutBackWhatWasThereWhenTheLastGoes) {
  if (!have_catalog("zh_CN")) GTEST_SKIP() << "GTK's translations are not installed";
  bind_textdomain_codeset("gtk30", "UTF-8");
  ASSERT_NE(::setlocale(LC_ALL, "C"), nullptr);
  set_language(std::nullopt);
  auto first = std::make_optional<MessageLanguage>("zh_CN");
  auto second = std::make_optional<MessageLanguage>("zh_CN");
  first.reset();
  EXPECT_EQ(gtk_text("Home"), "主目录");
  second.reset();
  EXPECT_EQ(gtk_text("Home"), "Home");
  EXPECT_EQ(::uselocale(static_cast<locale_t>(nullptr)), LC_GLOBAL_LOCALE);
}

}  // namespace
}  // namespace lorq::shell::detail
