#include "dialogs.hpp"

#include <memory>

namespace lorq::shell::detail {

namespace {

struct PendingDialog {
  GtkFileChooserNative* dialog = nullptr;
  FileDialogCallback done;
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
  if (pending->done) pending->done(std::move(answer));
}

}  // namespace

void show_native_file_dialog(GtkWindow* parent, FileDialogOptions options, FileDialogCallback done) {
  bool save = options.kind == FileDialogKind::kSave;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      options.accept_label.empty() ? nullptr : options.accept_label.c_str(),
      options.cancel_label.empty() ? nullptr : options.cancel_label.c_str());
  if (dialog == nullptr) {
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
  auto* pending = new PendingDialog{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr ? TRUE : FALSE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace lorq::shell::detail
