#pragma once

#include <gtk/gtk.h>

#include <string>

#include <lorq/shell/dialogs.hpp>

namespace lorq::shell::detail {

// Shows a GtkFileChooserNative over `parent` (may be null); main thread only. `done` runs
// once, on the main thread, when the user answers.
void show_native_file_dialog(GtkWindow* parent, FileDialogOptions options, FileDialogCallback done);

// While one lives, the toolkit's messages (gettext) are looked up in `language`, a gettext
// language list, whatever the process's locale: GTK has no language of its own per window,
// so its chooser takes the page's language this way while it is open. Main thread only;
// an empty language changes nothing. Scopes may overlap: the last one to go puts back what
// was there before the first.
class MessageLanguage {
 public:
  explicit MessageLanguage(const std::string& language);
  ~MessageLanguage();
  MessageLanguage(const MessageLanguage&) = delete;
  MessageLanguage& operator=(const MessageLanguage&) = delete;

 private:
  bool active_;
};

}  // namespace lorq::shell::detail
