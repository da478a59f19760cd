#pragma once
// The window's file dialogs for callers on blocking worker threads: the workbench's open and
// save dialogs and the support bundle's save dialog all go through one `FileDialogs`.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/shell/app.hpp>
#include <lorq/shell/dialogs.hpp>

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

 private:
  std::mutex mutex_;
  shell::AppHandle* app_ = nullptr;
  std::atomic<bool> closed_ = false;
};

// The workbench's dialogs over `dialogs`: "Images" (png, jpg, jpeg, webp) to open, the
// suggested name to save.
std::shared_ptr<workbench::WorkbenchDialogs> make_workbench_dialogs(std::shared_ptr<FileDialogs> dialogs);

// The support bundle's save dialog: the suggested name, one filter for `extension`.
// The dialogs' titles are the window's own English ones.
shell::FileDialogOptions save_dialog_options(const std::string& suggested_name, std::string_view filter_name,
                                             std::string_view extension);

}  // namespace lorq::host
