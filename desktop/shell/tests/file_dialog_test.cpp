// The toolkit's own file chooser in a real X server (the X server of window_test.cpp), over a
// shown main window, answered from the keyboard as a user answers it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dialogs.hpp"

namespace lorq::shell {
namespace {

namespace fs = std::filesystem;

// Every critical of the toolkit and its object system while one lives.
class ToolkitComplaints {
 public:
  ToolkitComplaints() {
    for (const char* domain : kDomains) {
      ids_.push_back(g_log_set_handler(domain, G_LOG_LEVEL_CRITICAL, &ToolkitComplaints::note, this));
    }
  }
  ~ToolkitComplaints() {
    for (std::size_t i = 0; i < ids_.size(); ++i) g_log_remove_handler(kDomains[i], ids_[i]);
  }
  ToolkitComplaints(const ToolkitComplaints&) = delete;
  ToolkitComplaints& operator=(const ToolkitComplaints&) = delete;

  [[nodiscard]] const std::vector<std::string>& seen() const { return seen_; }

 private:
  static constexpr const char* kDomains[] = {"Gtk", "Gdk", "GLib-GObject"};

  static void note(const gchar* domain, GLogLevelFlags /*level*/, const gchar* message, gpointer self) {
    static_cast<ToolkitComplaints*>(self)->seen_.push_back(std::string(domain) + ": " + message);
  }

  std::vector<guint> ids_;
  std::vector<std::string> seen_;
};

// Runs the main loop until `done` holds or 20 seconds pass; whether it held.
template <class Done>
bool iterate_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

// Runs the main loop for `period`, so that what the X server still sends is handled.
void iterate_for(std::chrono::milliseconds period) {
  const auto end = std::chrono::steady_clock::now() + period;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
}

GtkWidget* shown_chooser(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    const char* shown = gtk_window_get_title(window);
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && shown != nullptr && title == shown &&
        gtk_widget_get_mapped(GTK_WIDGET(window)) != FALSE) {
      found = GTK_WIDGET(window);
    }
  }
  g_list_free(windows);
  return found;
}

// Runs xdotool with `args` on this display, the main loop turning meanwhile; whether it
// ended with 0. Its keys go through the X server's input devices, as a keyboard's do.
bool xdotool(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string program = "xdotool";
  argv.push_back(program.data());
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  if (g_spawn_async(nullptr, argv.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid,
                    nullptr) == FALSE) {
    return false;
  }
  std::optional<gint> status;
  g_child_watch_add(
      pid,
      +[](GPid child, gint ended, gpointer into) {
        *static_cast<std::optional<gint>*>(into) = ended;
        g_spawn_close_pid(child);
      },
      &status);
  if (!iterate_until([&] { return status.has_value(); })) return false;
  return g_spawn_check_wait_status(*status, nullptr) != FALSE;
}

class FileDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    folder_ = fs::temp_directory_path() / ("lorq-file-dialog-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    ASSERT_TRUE(fs::create_directory(folder_));
    main_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(main_), 800, 600);
    gtk_widget_show_all(main_);
    ASSERT_TRUE(iterate_until([this] { return gtk_widget_get_mapped(main_) != FALSE; }));
  }

  void TearDown() override {
    if (main_ != nullptr) gtk_widget_destroy(main_);
    iterate_for(std::chrono::milliseconds(50));
    fs::remove_all(folder_);
  }

  // Shows a dialog of `kind` titled `title` over the main window and answers it from the
  // keyboard: Escape, or the path typed (into the name field of a save dialog, into the
  // location field that Ctrl+L opens in an open dialog) and Return. Returns the answer.
  std::optional<FileDialogAnswer> answer_dialog(FileDialogKind kind, const std::string& title, const fs::path& path) {
    FileDialogOptions options;
    options.kind = kind;
    options.title = title;
    if (kind == FileDialogKind::kSave) options.file_name = "suggested.png";
    // As the window's dialogs are made.
    options.accept_label = kind == FileDialogKind::kSave ? "_Save" : "_Open";
    options.cancel_label = "_Cancel";
    options.language = "en";
    std::optional<FileDialogAnswer> answer;
    detail::show_native_file_dialog(GTK_WINDOW(main_), options, [&answer](FileDialogAnswer given) { answer = given; });
    GtkWidget* chooser = nullptr;
    if (!iterate_until([&] { return (chooser = shown_chooser(title)) != nullptr; })) {
      ADD_FAILURE() << "no dialog " << title;
      return std::nullopt;
    }
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(main_));
    // No window manager runs here: the test gives the dialog the keyboard itself.
    gdk_window_focus(gtk_widget_get_window(chooser), GDK_CURRENT_TIME);
    iterate_for(std::chrono::milliseconds(300));
    bool typed = true;
    if (path.empty()) {
      typed = xdotool({"key", "--clearmodifiers", "Escape"});
    } else {
      typed = xdotool({"key", "--clearmodifiers", kind == FileDialogKind::kSave ? "ctrl+a" : "ctrl+l"});
      iterate_for(std::chrono::milliseconds(300));
      typed = typed && xdotool({"type", "--delay", "10", path.string()});
      iterate_for(std::chrono::milliseconds(300));
      typed = typed && xdotool({"key", "--clearmodifiers", "Return"});
    }
    EXPECT_TRUE(typed) << "xdotool failed";
    if (!iterate_until([&] { return answer.has_value(); })) ADD_FAILURE() << title << " was not answered";
    // The key's release and whatever else the X server sends after the answer.
    iterate_for(std::chrono::milliseconds(300));
    return answer;
  }

  fs::path folder_;
  GtkWidget* main_ = nullptr;
};

// A save dialog and then open dialogs, over one main window, answered as a user answers them,
// each with the path typed and Return or with Escape: each answers what was typed, and the
// toolkit has nothing to complain about while the keys' events go round (an open dialog
// after the first dialog of the process starts with its focus on a hidden field).
TEST_F(FileDialog, KeyboardAnswersLeaveTheToolkitNothingToComplainAbout) {
  gchar* found = g_find_program_in_path("xdotool");
  if (found == nullptr) GTEST_SKIP() << "xdotool is not installed (scripts/install-deps)";
  g_free(found);
  ::setenv("GTK_USE_PORTAL", "0", 1);
  const fs::path picture = folder_ / "picture.png";
  const fs::path reference = folder_ / "reference.png";
  { std::ofstream(reference) << "png"; }

  ToolkitComplaints complaints;
  struct Step {
    FileDialogKind kind;
    fs::path path;  // empty: Escape
  };
  const std::vector<Step> steps = {
      {FileDialogKind::kSave, {}},        {FileDialogKind::kSave, picture}, {FileDialogKind::kOpen, {}},
      {FileDialogKind::kOpen, reference}, {FileDialogKind::kOpen, {}},      {FileDialogKind::kOpen, reference},
      {FileDialogKind::kSave, {}},        {FileDialogKind::kSave, picture}, {FileDialogKind::kOpen, reference},
  };
  int number = 0;
  for (const auto& step : steps) {
    const std::string title = "Dialog " + std::to_string(++number);
    SCOPED_TRACE(title);
    auto answer = answer_dialog(step.kind, title, step.path);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << answer->error();
    if (step.path.empty()) {
      EXPECT_FALSE(answer->value().has_value());
    } else {
      EXPECT_EQ(answer->value(), std::optional<fs::path>(step.path));
    }
    EXPECT_TRUE(complaints.seen().empty()) << complaints.seen().front();
    if (!complaints.seen().empty()) break;
  }
}

}  // namespace
}  // namespace lorq::shell
