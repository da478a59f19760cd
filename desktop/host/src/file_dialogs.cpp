#include <lorq/host/file_dialogs.hpp>

#include <chrono>
#include <future>
#include <utility>

#include <lorq/workbench/service.hpp>

namespace lorq::host {

namespace {

namespace wb = lorq::workbench;

class HostWorkbenchDialogs final : public wb::WorkbenchDialogs {
 public:
  explicit HostWorkbenchDialogs(std::shared_ptr<FileDialogs> dialogs) : dialogs_(std::move(dialogs)) {}

  wb::WorkbenchResult<std::optional<std::filesystem::path>> pick_image_file() override {
    shell::FileDialogOptions options;
    options.kind = shell::FileDialogKind::kOpen;
    options.title = "Choose a reference image";
    options.filters.push_back(shell::FileFilter{"Images", {"*.png", "*.jpg", "*.jpeg", "*.webp"}});
    return lift(dialogs_->ask(std::move(options)));
  }

  wb::WorkbenchResult<std::optional<std::filesystem::path>> save_image_file(std::string_view suggested_name) override {
    shell::FileDialogOptions options;
    options.kind = shell::FileDialogKind::kSave;
    options.title = "Save image";
    options.file_name = std::string(suggested_name);
    return lift(dialogs_->ask(std::move(options)));
  }

 private:
  // The workbench has one kind for a dialog that could not be shown.
  static wb::WorkbenchResult<std::optional<std::filesystem::path>> lift(shell::FileDialogAnswer answer) {
    if (!answer) return std::unexpected(wb::WorkbenchErrorKind::kFailed);
    return std::move(*answer);
  }

  std::shared_ptr<FileDialogs> dialogs_;
};

// How often a waiting caller looks whether the application has ended meanwhile.
constexpr auto kClosedPoll = std::chrono::milliseconds(200);

}  // namespace

void FileDialogs::attach(shell::AppHandle& app) {
  std::lock_guard lock(mutex_);
  app_ = &app;
}

void FileDialogs::close() {
  closed_ = true;
  std::lock_guard lock(mutex_);
  app_ = nullptr;
}

shell::FileDialogAnswer FileDialogs::ask(shell::FileDialogOptions options) {
  auto promise = std::make_shared<std::promise<shell::FileDialogAnswer>>();
  std::future<shell::FileDialogAnswer> answer = promise->get_future();
  {
    std::lock_guard lock(mutex_);
    if (app_ == nullptr || closed_) return std::unexpected(std::string("the window is not running"));
    if (app_->on_main_thread()) return std::unexpected(std::string("a file dialog cannot wait on the main thread"));
    app_->show_file_dialog(std::move(options),
                           [promise](shell::FileDialogAnswer chosen) { promise->set_value(std::move(chosen)); });
  }
  // A task the ended main loop never ran answers nothing: the wait ends with the application.
  while (answer.wait_for(kClosedPoll) != std::future_status::ready) {
    if (closed_) return std::unexpected(std::string("the application is closing"));
  }
  return answer.get();
}

std::shared_ptr<wb::WorkbenchDialogs> make_workbench_dialogs(std::shared_ptr<FileDialogs> dialogs) {
  return std::make_shared<HostWorkbenchDialogs>(std::move(dialogs));
}

shell::FileDialogOptions save_dialog_options(const std::string& suggested_name, std::string_view filter_name,
                                             std::string_view extension) {
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::kSave;
  options.title = "Export log bundle";
  options.file_name = suggested_name;
  if (!extension.empty()) {
    options.filters.push_back(shell::FileFilter{std::string(filter_name), {"*." + std::string(extension)}});
  }
  return options;
}

}  // namespace lorq::host
