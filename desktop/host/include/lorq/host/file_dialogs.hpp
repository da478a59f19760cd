#pragma once
// The window's file dialogs for callers on blocking worker threads: the workbench's open and
// save dialogs, the save dialogs of the support bundle and of the model configuration's
// export and the open dialog of its import all go through one `FileDialogs`.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/desktop/desktop_shell.hpp>
#include <lorq/shell/app.hpp>
#include <lorq/shell/dialogs.hpp>

namespace lorq::desktop {
struct SetupFacilities;
}

namespace lorq::workbench {
class WorkbenchDialogs;
}

namespace lorq::host {

class FileDialogs {
 public:
  // Dialogs open once the application is attached; before that (and after `close`) every
  // request answers an error at once.
  void attach(shell::AppHandle& app);
  // The application's main loop has ended: waiting requests answer an error.
  void close();

  // Hands the dialog to the main loop and blocks the calling thread until it is answered.
  // Never call it on the main thread: that answers an error instead of waiting for itself.
  shell::FileDialogAnswer ask(shell::FileDialogOptions options);

  // The page's language, which the dialogs' titles follow: English, or Simplified Chinese
  // (the first language, also before the page has said which it shows).
  void set_english(bool english) { english_ = english; }
  [[nodiscard]] bool english() const { return english_; }

 private:
  std::mutex mutex_;
  shell::AppHandle* app_ = nullptr;
  std::atomic<bool> closed_ = false;
  std::atomic<bool> english_ = false;
};

// Makes `dialogs` follow the language the page gives the native side (the facilities'
// `apply_native_language`), also when the tray or the title could not follow it.
void follow_native_language(desktop::SetupFacilities& facilities, std::shared_ptr<FileDialogs> dialogs);

// The workbench's dialogs over `dialogs`: "Images" (png, jpg, jpeg, webp) to open, the
// suggested name to save.
std::shared_ptr<workbench::WorkbenchDialogs> make_workbench_dialogs(std::shared_ptr<FileDialogs> dialogs);

// The dialogs, titled and with their buttons labelled in the page's language.
shell::FileDialogOptions reference_dialog_options(bool english);
shell::FileDialogOptions save_image_dialog_options(std::string_view suggested_name, bool english);
// The save dialog of the support bundle or of the model configuration's export: the
// suggested name, one filter for `extension`.
shell::FileDialogOptions save_dialog_options(desktop::SaveDialogPurpose purpose, const std::string& suggested_name,
                                             std::string_view filter_name, std::string_view extension, bool english);
// The open dialog of the model configuration's import: one filter for `extension`, then
// one for every file.
shell::FileDialogOptions open_dialog_options(desktop::OpenDialogPurpose purpose, std::string_view filter_name,
                                             std::string_view extension, bool english);
// The notice of a download the window refused.
shell::MessageDialogOptions download_refused_message(bool english);

}  // namespace lorq::host
