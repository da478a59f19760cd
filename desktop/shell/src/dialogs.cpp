#include "dialogs.hpp"

#include <locale.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "test_probe.hpp"

// glibc's count of message catalog changes: gettext keeps the translations it has looked up
// until it moves, and a changed LANGUAGE alone does not move it. Weak, so that a C library
// without it still links (and its gettext then reads LANGUAGE anew on each lookup).
extern "C" int _nl_msg_cat_cntr __attribute__((weak));  // NOLINT(bugprone-reserved-identifier)

namespace lorq::shell::detail {

namespace {

struct HeldLanguage {
  int depth = 0;
  // LANGUAGE before the first scope; nullopt when it was not set.
  std::optional<std::string> before;
  // The main thread's own locale while a scope lives, when the process's messages are "C".
  locale_t messages = static_cast<locale_t>(nullptr);
  locale_t previous = static_cast<locale_t>(nullptr);
};

HeldLanguage& held_language() {
  static HeldLanguage held;
  return held;
}

void messages_changed() {
  if (&_nl_msg_cat_cntr != nullptr) ++_nl_msg_cat_cntr;
}

}  // namespace

MessageLanguage::MessageLanguage(const std::string& language) : active_(!language.empty()) {
  if (!active_) return;
  HeldLanguage& held = held_language();
  if (held.depth++ == 0) {
    const char* now = std::getenv("LANGUAGE");
    held.before = now != nullptr ? std::optional<std::string>(now) : std::nullopt;
    // gettext passes over LANGUAGE when the messages' locale is "C"; C.UTF-8 (built into the
    // C library) is the same locale that reads it. Only this thread takes it.
    const char* messages = ::setlocale(LC_MESSAGES, nullptr);
    if (messages != nullptr && (std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0)) {
      locale_t base = ::duplocale(LC_GLOBAL_LOCALE);
      if (base != static_cast<locale_t>(nullptr)) {
        held.messages = ::newlocale(LC_MESSAGES_MASK, "C.UTF-8", base);
        if (held.messages == static_cast<locale_t>(nullptr)) {
          ::freelocale(base);
        } else {
          held.previous = ::uselocale(held.messages);
        }
      }
    }
  }
  // Replacing a variable that is there never moves the environment under another thread's
  // getenv; it is only ever added once and never removed.
  ::setenv("LANGUAGE", language.c_str(), 1);
  messages_changed();
}

MessageLanguage::~MessageLanguage() {
  if (!active_) return;
  HeldLanguage& held = held_language();
  if (--held.depth > 0) return;
  // An empty LANGUAGE is read as none.
  ::setenv("LANGUAGE", held.before ? held.before->c_str() : "", 1);
  if (held.messages != static_cast<locale_t>(nullptr)) {
    ::uselocale(held.previous);
    ::freelocale(held.messages);
    held.messages = static_cast<locale_t>(nullptr);
  }
  messages_changed();
}

namespace {

struct PendingDialog {
  GtkFileChooserNative* dialog = nullptr;
  FileDialogCallback done;
  // The toolkit's texts stay in the dialog's language until it is answered: some of them
  // (the question before a file is replaced) are made only then.
  std::unique_ptr<MessageLanguage> language;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  FileDialogAnswer answer = std::nullopt;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); file != nullptr) {
      answer = std::filesystem::path(file);
      g_free(file);
    } else {
      // A portal may answer a place that has no local path.
      answer = std::unexpected(std::string("the chosen file is not a local file"));
    }
  }
  g_signal_handlers_disconnect_by_data(dialog, data);
  g_object_unref(pending->dialog);
  pending->language.reset();
  if (pending->done) pending->done(std::move(answer));
}

void collect_texts(GtkWidget* widget, std::vector<std::string>& texts) {
  if (gtk_widget_get_visible(widget) == FALSE) return;
  if (GTK_IS_LABEL(widget)) {
    std::string text = gtk_label_get_text(GTK_LABEL(widget));
    std::erase(text, '\n');
    if (!text.empty() && std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
  }
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        +[](GtkWidget* child, gpointer into) { collect_texts(child, *static_cast<std::vector<std::string>*>(into)); },
        &texts);
  }
}

// For a test: the texts the toolkit's own chooser titled `title` shows (none when a portal
// shows the dialog in another process).
void report_texts(const std::string& title) {
  std::vector<std::string> texts;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    const char* shown = gtk_window_get_title(window);
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && shown != nullptr && title == shown) {
      collect_texts(GTK_WIDGET(window), texts);
    }
  }
  g_list_free(windows);
  std::string line = "file-dialog-texts";
  for (const auto& text : texts) line += (&text == texts.data() ? " " : "|") + text;
  test_event(line);
}

// GTK's chooser can start with the keyboard focus on its location field while the row holding
// that field is hidden (open dialogs that follow an earlier dialog of the process do): the
// next key then goes to a widget that is not realized, which GTK reports as a critical and
// drops, Ctrl+L included. Before the dialog handles a key, such a focus
// moves to the first shown widget of the chooser, from where the key reaches the chooser's
// own bindings as usual.
gboolean move_focus_off_hidden_widget(GtkWidget* dialog, GdkEvent* /*event*/, gpointer /*data*/) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
  if (focus == nullptr || gtk_widget_get_realized(focus) != FALSE) return FALSE;
  GtkWidget* chooser = focus;
  while (chooser != nullptr && !GTK_IS_FILE_CHOOSER_WIDGET(chooser)) chooser = gtk_widget_get_parent(chooser);
  gtk_window_set_focus(GTK_WINDOW(dialog), nullptr);
  if (chooser == nullptr || gtk_widget_child_focus(chooser, GTK_DIR_TAB_FORWARD) == FALSE) {
    gtk_widget_child_focus(dialog, GTK_DIR_TAB_FORWARD);
  }
  return FALSE;
}

// The toolkit's own chooser that a native dialog made (none when it made none): the chooser
// dialog among the toplevels that were not there `before`.
GtkWidget* new_chooser_dialog(GList* before) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && g_list_find(before, item->data) == nullptr) {
      found = GTK_WIDGET(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

}  // namespace

void show_native_file_dialog(GtkWindow* parent, FileDialogOptions options, FileDialogCallback done) {
  bool save = options.kind == FileDialogKind::kSave;
  // GTK's own chooser is built here, with its texts.
  auto language = std::make_unique<MessageLanguage>(options.language);
  GList* before = gtk_window_list_toplevels();
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      options.accept_label.empty() ? nullptr : options.accept_label.c_str(),
      options.cancel_label.empty() ? nullptr : options.cancel_label.c_str());
  GtkWidget* own_chooser = dialog != nullptr ? new_chooser_dialog(before) : nullptr;
  g_list_free(before);
  if (dialog == nullptr) {
    language.reset();
    if (done) done(std::unexpected(std::string("cannot create the file dialog")));
    return;
  }
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (options.directory) gtk_file_chooser_set_current_folder(chooser, options.directory->c_str());
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.file_name.empty()) gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
  }
  for (const auto& filter : options.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
  if (own_chooser != nullptr) {
    for (const char* signal : {"key-press-event", "key-release-event"}) {
      g_signal_connect(own_chooser, signal, G_CALLBACK(move_focus_off_hidden_widget), nullptr);
    }
  }
  auto* pending = new PendingDialog{dialog, std::move(done), std::move(language)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr ? TRUE : FALSE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  if (test_probe() != nullptr) report_texts(options.title);
}

}  // namespace lorq::shell::detail
