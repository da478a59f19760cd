#include <lorq/desktop/url_opener.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <exception>

#include <lorq/platform/blocking_pool.hpp>
#include <lorq/platform/library_environment.hpp>

namespace lorq::desktop {

bool is_openable_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme) || url.size() == kScheme.size()) return false;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == 0x7F) return false;
  }
  return true;
}

namespace {

// Waits for the helper to end so it leaves no zombie; the browser it starts is not ours.
void reap_later(pid_t pid) {
  try {
    platform::blocking_pool().post([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
  } catch (const std::exception&) {
    int status = 0;
    (void)waitpid(pid, &status, WNOHANG);
  }
}

}  // namespace

bool SystemUrlOpener::open_url(const std::string& url) {
  if (!is_openable_url(url)) return false;

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // The helper's chatter must not mix into our own output.
  bool ready = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
  posix_spawnattr_t attributes;
  bool have_attributes = ready && posix_spawnattr_init(&attributes) == 0;
  if (have_attributes) {
    sigset_t none;
    sigemptyset(&none);
    ready = posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK) == 0;
  }

  pid_t pid = -1;
  bool started = false;
  if (ready && have_attributes) {
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    // The browser is not ours: it gets none of the settings this program made for its engine.
    platform::OtherProgramEnvironment environment;
    started = posix_spawnp(&pid, "xdg-open", &actions, &attributes, argv, environment.envp()) == 0;
  }
  if (have_attributes) posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (started) reap_later(pid);
  return started;
}

std::shared_ptr<UrlOpener> system_url_opener() { return std::make_shared<SystemUrlOpener>(); }

}  // namespace lorq::desktop
