/*
 * Checks the dialog options field by field in both languages, and then the language switch and the
 * failure path through a real ShellBridge. No application is attached and no window is opened: the
 * builders only return data, and ask gives up before it would show anything. A change to a title,
 * label or filter in the builders therefore has to be repeated in the table here.
 */
#include <lorq/host/file_dialogs.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/desktop/setup_facilities.hpp>
#include <lorq/host/shell_bridge.hpp>

namespace lorq::host {
namespace {

// Each dialog in each language: titled with the page's own words for the button that opens
// it, its buttons labelled and the toolkit's own texts shown in that language too.
TEST(FileDialogOptions, AreTitledInThePagesLanguage) {
  // Pairs the options a builder returned with the values written out by hand, so each row states a
  // whole dialog.
  struct Case {
    shell::FileDialogOptions options;
    shell::FileDialogKind kind;
    std::string title;
    // Empty for the open dialogs, which suggest no name.
    std::string file_name;
    std::vector<shell::FileFilter> filters;
    std::string accept;
    std::string cancel;
    std::string language;
  };
  // Compared as a vector, so the order of the patterns matters as well as their content.
  const std::vector<std::string> images = {"*.png", "*.jpg", "*.jpeg", "*.webp"};
  const Case cases[] = {
      {reference_dialog_options(true),
       shell::FileDialogKind::kOpen,
       "Choose a reference image",
       "",
       {{"Images", images}},
       "_Open",
       "_Cancel",
       "en"},
      {reference_dialog_options(false),
       shell::FileDialogKind::kOpen,
       "选择参考图",
       "",
       {{"图片", images}},
       "打开(_O)",
       "取消(_C)",
       "zh_CN"},
      {save_image_dialog_options("28cb9be2.png", true),
       shell::FileDialogKind::kSave,
       "Save image",
       "28cb9be2.png",
       {},
       "_Save",
       "_Cancel",
       "en"},
      {save_image_dialog_options("28cb9be2.png", false),
       shell::FileDialogKind::kSave,
       "另存图片",
       "28cb9be2.png",
       {},
       "保存(_S)",
       "取消(_C)",
       "zh_CN"},
      {save_dialog_options(desktop::SaveDialogPurpose::kSupportBundle, "bundle.zip", "ZIP", "zip", true),
       shell::FileDialogKind::kSave,
       "Export log bundle",
       "bundle.zip",
       {{"ZIP", {"*.zip"}}},
       "_Save",
       "_Cancel",
       "en"},
      {save_dialog_options(desktop::SaveDialogPurpose::kSupportBundle, "bundle.zip", "ZIP", "zip", false),
       shell::FileDialogKind::kSave,
       "导出日志包",
       "bundle.zip",
       {{"ZIP", {"*.zip"}}},
       "保存(_S)",
       "取消(_C)",
       "zh_CN"},
      {save_dialog_options(desktop::SaveDialogPurpose::kModelConfig, "config.json", "JSON", "json", true),
       shell::FileDialogKind::kSave,
       "Export canonical config",
       "config.json",
       {{"JSON", {"*.json"}}},
       "_Save",
       "_Cancel",
       "en"},
      {save_dialog_options(desktop::SaveDialogPurpose::kModelConfig, "config.json", "JSON", "json", false),
       shell::FileDialogKind::kSave,
       "导出规范配置",
       "config.json",
       {{"JSON", {"*.json"}}},
       "保存(_S)",
       "取消(_C)",
       "zh_CN"},
      {open_dialog_options(desktop::OpenDialogPurpose::kModelConfig, "JSON", "json", true),
       shell::FileDialogKind::kOpen,
       "Import canonical config",
       "",
       {{"JSON", {"*.json"}}, {"All files", {"*"}}},
       "_Open",
       "_Cancel",
       "en"},
      {open_dialog_options(desktop::OpenDialogPurpose::kModelConfig, "JSON", "json", false),
       shell::FileDialogKind::kOpen,
       "导入规范配置",
       "",
       {{"JSON", {"*.json"}}, {"所有文件", {"*"}}},
       "打开(_O)",
       "取消(_C)",
       "zh_CN"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; each row has a different title, so the title alone
    // identifies dialog and language.
    SCOPED_TRACE(c.title);
    EXPECT_EQ(c.options.kind, c.kind);
    EXPECT_EQ(c.options.title, c.title);
    EXPECT_EQ(c.options.file_name, c.file_name);
    EXPECT_EQ(c.options.accept_label, c.accept);
    EXPECT_EQ(c.options.cancel_label, c.cancel);
    EXPECT_EQ(c.options.language, c.language);
    // Stops the test on a mismatch, because the loop below indexes both lists by the expected size
    // and could read past the end of a shorter one.
    ASSERT_EQ(c.options.filters.size(), c.filters.size());
    for (std::size_t i = 0; i < c.filters.size(); ++i) {
      EXPECT_EQ(c.options.filters[i].name, c.filters[i].name);
      EXPECT_EQ(c.options.filters[i].patterns, c.filters[i].patterns);
    }
  }
}

// The page tells the native side its language at start and on each switch; the dialogs
// follow it even when the tray or the title could not.
TEST(FileDialogs, FollowTheLanguageThePageGivesTheNativeSide) {
  // Never attached, so the dialogs have no application handle, which the last checks rely on.
  ShellBridge shell;
  // The same object the shell's own file calls use, so a switch seen here also applies to them.
  const auto& dialogs = shell.file_dialogs();
  EXPECT_FALSE(dialogs->english()) << "Simplified Chinese is the first language";

  desktop::SetupFacilities facilities;
  // Records each language the wrapped function receives, in call order, to show that wrapping does
  // not swallow calls.
  std::vector<bool> applied;
  // Captured by reference, so setting it later makes the already wrapped function fail.
  bool fail = false;
  facilities.apply_native_language = [&](desktop::DesktopShell& /*shell*/,
                                         bool english) -> std::expected<void, std::string> {
    applied.push_back(english);
    if (fail) return std::unexpected(std::string("no tray"));
    return {};
  };
  // Has to follow the assignment above, since it wraps the function it finds at this moment.
  follow_native_language(facilities, dialogs);

  EXPECT_TRUE(facilities.apply_native_language(shell, true).has_value());
  EXPECT_TRUE(dialogs->english());
  fail = true;
  auto failed = facilities.apply_native_language(shell, false);
  // Must hold before error() is read, which is only valid on an expected without a value.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no tray");
  // The switch back to Chinese took effect although the wrapped function returned an error,
  // because the flag is set before that function runs.
  EXPECT_FALSE(dialogs->english());
  // Both calls reached the wrapped function, the failing one included.
  EXPECT_EQ(applied, (std::vector<bool>{true, false}));

  // No window: the bundle's dialog and the import's answer a failure, never a cancel.
  auto answer = shell.pick_save_file(desktop::SaveDialogPurpose::kSupportBundle, "bundle.zip", "ZIP", "zip");
  ASSERT_FALSE(answer.has_value());
  // This text shows which check answered: the missing handle is found before the main thread test
  // and before any waiting, so the test cannot hang here.
  EXPECT_EQ(answer.error(), "the window is not running");
  auto opened = shell.pick_open_file(desktop::OpenDialogPurpose::kModelConfig, "JSON", "json");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "the window is not running");
}

}  // namespace
}  // namespace lorq::host
