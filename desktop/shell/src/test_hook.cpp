/*
 * With LORQ_SHELL_TEST_HOOKS defined, each event line goes first to an observer in this process,
 * then to the file the environment names, opened and closed again for every line. One mutex covers
 * the observer and the write, so lines from different threads stay whole. Without the macro the
 * same functions are empty stubs.
 */
#include "test_hook.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace lorq::shell::detail {

#ifdef LORQ_SHELL_TEST_HOOKS

namespace {

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::string_view)>& observer() {
  static std::function<void(std::string_view)> current;
  return current;
}

}  // namespace

void test_hook(std::string_view line) {
  // Held while the observer runs, so an observer must not call test_hook or
  // set_test_hook_observer: the mutex is not recursive.
  std::lock_guard lock(hook_mutex());
  if (observer()) observer()(line);
  const char* path = std::getenv("LORQ_SHELL_TEST_EVENTS");
  if (path == nullptr || *path == '\0') return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text(line);
  text.push_back('\n');
  [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

void set_test_hook_observer(std::function<void(std::string_view)> next) {
  std::lock_guard lock(hook_mutex());
  observer() = std::move(next);
}

std::optional<std::filesystem::path> test_page_dir() {
  const char* dir = std::getenv("LORQ_SHELL_TEST_PAGE_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::filesystem::path(dir);
}

#else

void test_hook(std::string_view /*line*/) {}
void set_test_hook_observer(std::function<void(std::string_view)> /*observer*/) {}
std::optional<std::filesystem::path> test_page_dir() { return std::nullopt; }

#endif

}  // namespace lorq::shell::detail
