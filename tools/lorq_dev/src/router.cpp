// lorq-dev router: the router core alone in the foreground, for probes and benchmarks.
// The configuration is built here in code, never read from the environment.

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <lorq/contract/build_identity.hpp>
#include <lorq/contract/listen_addr.hpp>
#include <lorq/identity/store.hpp>
#include <lorq/router/config.hpp>
#include <lorq/router/core.hpp>

#include "subcommands.hpp"

namespace lorq_dev {
namespace {

namespace router = lorq::router;

// Stands for the relay until one is named; the name never resolves.
constexpr std::string_view kPlaceholderRelay = "https://relay.invalid";

struct RouterOptions {
  std::string listen;
  std::string relay = std::string(kPlaceholderRelay);
  std::optional<std::string> anchor_file;
  std::optional<std::string> data_dir;
  std::optional<std::uint32_t> max_concurrent;
  std::optional<router::Duration> request_timeout;
};

int refuse(std::string_view message) {
  std::fprintf(stderr, "lorq-dev router: %.*s\n", static_cast<int>(message.size()), message.data());
  return usage_error("router");
}

// The loopback rule of the manager, except that port 0 (any free port) is allowed here.
std::optional<std::string> check_listen(const std::string& text) {
  std::string checked = text;
  if (checked.ends_with(":0")) checked.replace(checked.size() - 1, 1, "1");
  if (auto valid = lorq::contract::validate_listen_addr(checked); !valid) return valid.error();
  return std::nullopt;
}

std::string describe(const router::RouterCoreError& error) {
  switch (error.kind) {
    case router::RouterCoreErrorKind::kFailed:
      return std::string(router::router_failure_code_text(error.failure));
    case router::RouterCoreErrorKind::kFailedWithOsError:
      return std::string(router::router_failure_code_text(error.failure)) + " (os error " +
             std::to_string(error.os_error) + ")";
    case router::RouterCoreErrorKind::kCoded:
      return std::string(router::router_start_stage_text(error.stage)) + " timed out";
    case router::RouterCoreErrorKind::kAlreadyRunning:
      return "already running";
    case router::RouterCoreErrorKind::kTimedOut:
      return "command timed out";
    case router::RouterCoreErrorKind::kUnavailable:
      return "router unavailable";
  }
  return "router failure";
}

// Blocks until SIGINT, SIGTERM or the end of standard input.
void wait_for_stop(int signal_fd) {
  pollfd fds[2] = {{.fd = STDIN_FILENO, .events = POLLIN}, {.fd = signal_fd, .events = POLLIN}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
    if (fds[0].revents & POLLIN) {
      char chunk[256];
      if (::read(STDIN_FILENO, chunk, sizeof chunk) <= 0) return;
    }
  }
}

}  // namespace

int run_router(std::span<char*> args) {
  RouterOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    if (i + 1 >= args.size()) return refuse("missing value for " + std::string(flag));
    const std::string value = args[++i];
    if (flag == "--listen") {
      options.listen = value;
    } else if (flag == "--relay") {
      options.relay = value;
    } else if (flag == "--anchor") {
      options.anchor_file = value;
    } else if (flag == "--data-dir") {
      options.data_dir = value;
    } else if (flag == "--max-concurrent") {
      std::uint32_t n = 0;
      const auto parsed = std::from_chars(value.data(), value.data() + value.size(), n);
      if (parsed.ec != std::errc{} || parsed.ptr != value.data() + value.size()) {
        return refuse("--max-concurrent takes a whole number");
      }
      options.max_concurrent = n;
    } else if (flag == "--request-timeout") {
      options.request_timeout = router::parse_duration_text(value);
      if (!options.request_timeout) return refuse("--request-timeout takes a duration such as 120s");
    } else {
      return refuse("unknown option " + std::string(flag));
    }
  }
  if (options.listen.empty()) return refuse("--listen is required");
  if (auto refused = check_listen(options.listen)) return refuse(*refused);

  router::RouterCoreConfig config;
  config.settings.listen_addr = options.listen;
  config.settings.upstream_url = options.relay;
  if (options.anchor_file) {
    std::ifstream in(*options.anchor_file, std::ios::binary);
    if (!in) return refuse("cannot read " + *options.anchor_file);
    config.tls_material.trust_anchor_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (options.data_dir) {
    // The device identity of this folder is what forwarded requests present.
    struct stat info {};
    if (::stat(options.data_dir->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return refuse(*options.data_dir + " is not a folder");
    }
    // The test PKI has one root: it signs the relay's certificate and the device's. The
    // enrollment URL is never used on the forwarding road.
    auto store = lorq::identity::open_identity_store(*options.data_dir, config.tls_material.trust_anchor_pem,
                                                     "https://enroll.invalid");
    if (!store) return refuse("cannot open the identity store in " + *options.data_dir);
    config.tls_material.identity_store = std::move(*store);
  }
  if (options.max_concurrent) config.timings.max_concurrent_requests = *options.max_concurrent;
  if (options.request_timeout) config.timings.request_timeout = *options.request_timeout;
  const auto build = lorq::contract::manager_build_info();
  config.build_identity =
      router::new_router_build_identity(build.version, build.commit, build.build_date, build.deployment_id);
  config.build_identity.per_user_identity = true;

  // Blocked before the router thread exists, so only signalfd sees these signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);

  // The router serves on one thread and its blocking pool's two threads run now and then, so
  // one malloc arena serves the process: glibc would give each thread that allocates an
  // arena of its own, and the pool threads' (a few hundred kB each once touched) would stay.
  mallopt(M_ARENA_MAX, 1);
  auto handle = router::spawn_router_thread(std::move(config));
  auto address = router::request_router_start(handle);
  if (!address) {
    std::fprintf(stderr, "lorq-dev router: start failed: %s\n", describe(address.error()).c_str());
    return 1;
  }
  std::printf("%s\n", address->c_str());
  std::fflush(stdout);

  wait_for_stop(signal_fd);
  auto stopped = router::request_router_command(handle);
  if (signal_fd >= 0) ::close(signal_fd);
  if (!stopped) {
    std::fprintf(stderr, "lorq-dev router: stop failed: %s\n", describe(stopped.error()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace lorq_dev
