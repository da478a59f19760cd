/*
 * Lets code off the main thread ask the user for a file and wait for the answer, while the main
 * loop shows the dialog. An application handle is lent to the dialogs by attach and withdrawn by
 * close; ask may use it only in between, under the mutex. The language flag is set whenever the
 * page's language is applied and read when options are built, so a switch reaches the next dialog.
 * The option builders are plain functions that fill in title, filters and button labels for ask to
 * show.
 */
#include <lorq/host/file_dialogs.hpp>

#include <chrono>
#include <future>
#include <utility>

#include <lorq/desktop/setup_facilities.hpp>
#include <lorq/workbench/service.hpp>

namespace lorq::host {

namespace {

namespace wb = lorq::workbench;

// Adapts the blocking ask to the workbench's interface. Both calls wait for the user, so they fail
// when made on the main thread.
class HostWorkbenchDialogs final : public wb::WorkbenchDialogs {
 public:
  explicit HostWorkbenchDialogs(std::shared_ptr<FileDialogs> dialogs) : dialogs_(std::move(dialogs)) {}

  wb::WorkbenchResult<std::optional<std::filesystem::path>> pick_image_file() override {
    return lift(dialogs_->ask(reference_dialog_options(dialogs_->english())));
  }

  wb::WorkbenchResult<std::optional<std::filesystem::path>> save_image_file(std::string_view suggested_name) override {
    return lift(dialogs_->ask(save_image_dialog_options(suggested_name, dialogs_->english())));
  }

 private:
  // The workbench has one kind for a dialog that could not be shown.
  static wb::WorkbenchResult<std::optional<std::filesystem::path>> lift(shell::FileDialogAnswer answer) {
    if (!answer) return std::unexpected(wb::WorkbenchErrorKind::kFailed);
    // An empty optional inside a successful answer passes through unchanged, so no file chosen
    // stays distinct from a dialog that failed.
    return std::move(*answer);
  }

  std::shared_ptr<FileDialogs> dialogs_;
};

// How often a waiting caller looks whether the application has ended meanwhile.
constexpr auto kClosedPoll = std::chrono::milliseconds(200);

}  // namespace

// Only the address is kept: the handle has to stay valid until close has returned.
void FileDialogs::attach(shell::AppHandle& app) {
  std::lock_guard lock(mutex_);
  app_ = &app;
}

void FileDialogs::close() {
  // Set before taking the mutex, because a caller waiting in ask polls this flag without holding
  // the lock. Nothing here clears it, so a later attach does not make ask work again.
  closed_ = true;
  std::lock_guard lock(mutex_);
  // Once the lock is held no ask is in the middle of using the handle, and later ones find null.
  app_ = nullptr;
}

shell::FileDialogAnswer FileDialogs::ask(shell::FileDialogOptions options) {
  // Shared with the callback, since ask may give up and return while the dialog is still open; a
  // late answer then still has a promise to land in.
  auto promise = std::make_shared<std::promise<shell::FileDialogAnswer>>();
  std::future<shell::FileDialogAnswer> answer = promise->get_future();
  {
    std::lock_guard lock(mutex_);
    if (app_ == nullptr || closed_) return std::unexpected(std::string("the window is not running"));
    // The main thread has to show the dialog, so waiting on it here would block the very loop that
    // brings the answer.
    if (app_->on_main_thread()) return std::unexpected(std::string("a file dialog cannot wait on the main thread"));
    // Called under the lock so that close cannot withdraw the handle midway. The lock ends before
    // the wait below, otherwise close would block until the user had answered.
    app_->show_file_dialog(std::move(options),
                           [promise](shell::FileDialogAnswer chosen) { promise->set_value(std::move(chosen)); });
  }
  // A task the ended main loop never ran answers nothing: the wait ends with the application.
  while (answer.wait_for(kClosedPoll) != std::future_status::ready) {
    // Looked at only after a poll runs out without an answer, so a closing application is noticed
    // within about 200 ms and a ready answer wins.
    if (closed_) return std::unexpected(std::string("the application is closing"));
  }
  return answer.get();
}

void follow_native_language(desktop::SetupFacilities& facilities, std::shared_ptr<FileDialogs> dialogs) {
  // The closure takes the old function out before the new one is assigned, so it calls the earlier
  // behaviour and not itself. Whatever should be wrapped must therefore be installed before this
  // call.
  facilities.apply_native_language =
      [dialogs = std::move(dialogs), apply = std::move(facilities.apply_native_language)](
          desktop::DesktopShell& shell, bool english) -> std::expected<void, std::string> {
    // Set first, so the dialogs change language even if the wrapped function fails.
    dialogs->set_english(english);
    if (!apply) return {};
    return apply(shell, english);
  };
}

std::shared_ptr<wb::WorkbenchDialogs> make_workbench_dialogs(std::shared_ptr<FileDialogs> dialogs) {
  return std::make_shared<HostWorkbenchDialogs>(std::move(dialogs));
}

namespace {

// The dialog's buttons, and the toolkit's own texts in it, in the page's language, whatever
// the process's locale.
void label_buttons(shell::FileDialogOptions& options, bool english) {
  // Reads the kind to choose between save and open wording, so builders set options.kind before
  // calling this.
  const bool save = options.kind == shell::FileDialogKind::kSave;
  options.language = english ? "en" : "zh_CN";
  if (english) {
    options.accept_label = save ? "_Save" : "_Open";
    options.cancel_label = "_Cancel";
  } else {
    options.accept_label = save ? "保存(_S)" : "打开(_O)";
    options.cancel_label = "取消(_C)";
  }
}

}  // namespace

// The titles are the page's own words for the buttons that open them.
shell::FileDialogOptions reference_dialog_options(bool english) {
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::kOpen;
  options.title = english ? "Choose a reference image" : "选择参考图";
  // One filter holding four patterns, so all image types show together under a single entry.
  options.filters.push_back(shell::FileFilter{english ? "Images" : "图片", {"*.png", "*.jpg", "*.jpeg", "*.webp"}});
  label_buttons(options, english);
  return options;
}

shell::FileDialogOptions save_image_dialog_options(std::string_view suggested_name, bool english) {
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::kSave;
  options.title = english ? "Save image" : "另存图片";
  options.file_name = std::string(suggested_name);
  label_buttons(options, english);
  return options;
}

shell::FileDialogOptions save_dialog_options(desktop::SaveDialogPurpose purpose, const std::string& suggested_name,
                                             std::string_view filter_name, std::string_view extension, bool english) {
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::kSave;
  if (purpose == desktop::SaveDialogPurpose::kModelConfig) {
    options.title = english ? "Export canonical config" : "导出规范配置";
  } else {
    options.title = english ? "Export log bundle" : "导出日志包";
  }
  options.file_name = suggested_name;
  // Without an extension the pattern would be a bare "*.", so no filter is added; "zip" gives
  // "*.zip".
  if (!extension.empty()) {
    options.filters.push_back(shell::FileFilter{std::string(filter_name), {"*." + std::string(extension)}});
  }
  label_buttons(options, english);
  return options;
}

shell::FileDialogOptions open_dialog_options(desktop::OpenDialogPurpose /*purpose*/, std::string_view filter_name,
                                             std::string_view extension, bool english) {
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::kOpen;
  options.title = english ? "Import canonical config" : "导入规范配置";
  options.filters.push_back(shell::FileFilter{std::string(filter_name), {"*." + std::string(extension)}});
  // Added after the specific filter, so a file with another extension can still be chosen.
  options.filters.push_back(shell::FileFilter{english ? "All files" : "所有文件", {"*"}});
  label_buttons(options, english);
  return options;
}

shell::MessageDialogOptions download_refused_message(bool english) {
  if (english) {
    return {"Download refused", "This window does not download files.",
            "Nothing was saved. Save files with the window's own export and save buttons.", "_Close"};
  }
  return {"已拒绝下载", "此窗口不下载文件。", "未保存任何内容。请使用窗口中的导出或保存按钮保存文件。", "关闭(_C)"};
}

}  // namespace lorq::host
