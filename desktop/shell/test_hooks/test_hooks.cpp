#include "test_hooks.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "test_probe.hpp"

namespace lorq::shell::test_hooks {

namespace {

// The files of a folder in place of the app origin's content.
class FolderContent final : public SchemeHandler {
 public:
  explicit FolderContent(std::filesystem::path dir) : dir_(std::move(dir)) {}

  void handle(const SchemeRequest& request, SchemeResponder responder) override {
    std::string path = request.path == "/" ? "/index.html" : request.path;
    if (path.find("..") != std::string::npos || path.find('%') != std::string::npos) {
      responder.respond(text_response(404, "not found"));
      return;
    }
    std::ifstream file(dir_ / path.substr(1), std::ios::binary);
    if (!file) {
      responder.respond(text_response(404, "not found"));
      return;
    }
    std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string type = path.ends_with(".html") ? "text/html; charset=utf-8"
                       : path.ends_with(".js") ? "text/javascript"
                                               : "application/octet-stream";
    responder.respond(SchemeResponse{200, type, {}, std::move(body)});
  }

 private:
  std::filesystem::path dir_;
};

class EnvironmentProbe final : public detail::TestProbe {
 public:
  void event(std::string_view line) override {
    std::lock_guard lock(mutex_);
    if (observer_) observer_(line);
    const char* path = std::getenv("LORQ_SHELL_TEST_EVENTS");
    if (path == nullptr || *path == '\0') return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text(line);
    text.push_back('\n');
    [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
  }

  std::shared_ptr<SchemeHandler> app_content() override {
    const char* dir = std::getenv("LORQ_SHELL_TEST_PAGE_DIR");
    if (dir == nullptr || *dir == '\0') return nullptr;
    return std::make_shared<FolderContent>(dir);
  }

  // No panel can be clicked under Xvfb, so SIGUSR2 picks the tray's "quit". Not SIGUSR1:
  // WebKit's garbage collector suspends threads with it, and a handler of ours there leaves
  // the collector waiting forever and the window frozen.
  std::function<void()> tray_made(std::function<void(std::string_view item)> pick) override {
    auto* held = new std::function<void(std::string_view)>(std::move(pick));
    const guint source = g_unix_signal_add(
        SIGUSR2,
        +[](gpointer data) -> gboolean {
          detail::test_event("tray-item id=quit");
          (*static_cast<std::function<void(std::string_view)>*>(data))("quit");
          return G_SOURCE_CONTINUE;
        },
        held);
    return [source, held] {
      g_source_remove(source);
      delete held;
    };
  }

  void set_observer(std::function<void(std::string_view)> next) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(next);
  }

 private:
  std::mutex mutex_;
  std::function<void(std::string_view)> observer_;
};

// Lives for the whole process; the shell may call it until the very end.
EnvironmentProbe& probe() {
  static auto* instance = new EnvironmentProbe();
  return *instance;
}

[[maybe_unused]] const bool kInstalled = [] {
  detail::install_test_probe(&probe());
  return true;
}();

}  // namespace

void set_observer(std::function<void(std::string_view)> observer) { probe().set_observer(std::move(observer)); }

}  // namespace lorq::shell::test_hooks
