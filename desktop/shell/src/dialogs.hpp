#pragma once

#include <gtk/gtk.h>

#include <lorq/shell/dialogs.hpp>

namespace lorq::shell::detail {

// Shows a GtkFileChooserNative over `parent` (may be null); main thread only. `done` runs
// once, on the main thread, when the user answers.
void show_native_file_dialog(GtkWindow* parent, FileDialogOptions options, FileDialogCallback done);

}  // namespace lorq::shell::detail
