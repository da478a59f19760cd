// lorq-dev fake-services DIR: starts the fake enrollment service and the fake relay
// renewal endpoint on 127.0.0.1 for manual runs, writes the test root they chain to as
// DIR/root.pem, prints one JSON line with both base URLs and runs until SIGINT, SIGTERM
// or the end of standard input. Unscripted paths answer 404 {"code":"NOT_FOUND"}.
//
// lorq-dev trial-services DIR [--device-data DATA_DIR]: the services of a trial run (see
// trial_services.hpp): an enrollment service approving every sign-in and a relay requiring
// the device certificate with canned model answers. Writes DIR/root.pem, signs a device in
// to DATA_DIR when asked, prints one JSON line with both base URLs, and when stopped writes
// DIR/relay-requests.jsonl: one line per request the relay saw (method, target, its
// Authorization header and whether a client certificate came with it).
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <lorq/contract/json.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/platform/private_file.hpp>
#include <lorq/test_support/fake_service.hpp>
#include <lorq/test_support/test_pki.hpp>
#include <lorq/test_support/trial_services.hpp>

#include "subcommands.hpp"

namespace lorq_dev {

namespace {

// Blocks until SIGINT or SIGTERM arrives on `signal_fd` or standard input ends; false when
// waiting itself fails.
bool wait_for_stop(int signal_fd) {
  pollfd fds[2] = {{.fd = signal_fd, .events = POLLIN, .revents = 0},
                   {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0}};
  char buffer[256];
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) {
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // End of input, a closed descriptor or a read error all end the run.
      if (got <= 0) return true;
    }
  }
}

// Stop signals reach only the returned descriptor; -1 when it cannot be made. The services
// answer on threads of their own, which inherit this mask. A shell that starts a background
// job ignores SIGINT for it; an ignored signal never reaches the descriptor, so both get
// their default action back first.
int watch_stop_signals() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return signalfd(-1, &stop_signals, SFD_CLOEXEC);
}

}  // namespace

int run_fake_services(std::span<char*> args) {
  if (args.size() != 1) {
    return usage_error("fake-services");
  }
  namespace ts = lorq::testsupport;
  const std::filesystem::path dir = args[0];

  const int signal_fd = watch_stop_signals();
  if (signal_fd < 0) {
    std::fprintf(stderr, "lorq-dev fake-services: cannot watch for signals\n");
    return 1;
  }

  auto pki = ts::TestPki::create();
  if (!pki) {
    std::fprintf(stderr, "lorq-dev fake-services: %s\n", pki.error().c_str());
    ::close(signal_fd);
    return 1;
  }
  if (!lorq::platform::create_private_dir(dir)) {
    std::fprintf(stderr, "lorq-dev fake-services: cannot create %s\n", dir.c_str());
    ::close(signal_fd);
    return 1;
  }
  lorq::platform::WriteOptions options;
  options.temp_prefix = ".lorq-dev-fake-";
  if (!lorq::platform::write_private_file(dir / "root.pem", pki->root_pem(), options)) {
    std::fprintf(stderr, "lorq-dev fake-services: cannot write root.pem\n");
    ::close(signal_fd);
    return 1;
  }
  ts::FakeServiceOptions service;
  service.server_root_pem = pki->root_pem();
  service.server_root_key_pem = pki->root_key_pem();
  auto enroll = ts::FakeService::start(service);
  service.request_client_certificate = true;
  service.client_ca_pem = pki->root_pem();
  auto relay = ts::FakeService::start(service);
  if (!enroll || !relay) {
    std::fprintf(stderr, "lorq-dev fake-services: %s\n", (!enroll ? enroll.error() : relay.error()).c_str());
    ::close(signal_fd);
    return 1;
  }

  lorq::contract::Json line = {{"enrollment_base_url", (*enroll)->base_url()},
                               {"relay_base_url", (*relay)->base_url()},
                               {"root_pem", (dir / "root.pem").string()}};
  std::printf("%s\n", lorq::contract::to_compact(line).c_str());
  std::fflush(stdout);

  const bool stopped = wait_for_stop(signal_fd);
  (*enroll)->stop();
  (*relay)->stop();
  ::close(signal_fd);
  if (!stopped) {
    std::fprintf(stderr, "lorq-dev fake-services: cannot wait for the end of input\n");
    return 1;
  }
  return 0;
}

int run_trial_services(std::span<char*> args) {
  namespace ts = lorq::testsupport;
  std::optional<std::filesystem::path> device_data;
  if (args.size() == 3 && std::string_view(args[1]) == "--device-data") {
    device_data = args[2];
  } else if (args.size() != 1) {
    return usage_error("trial-services");
  }
  const std::filesystem::path dir = args[0];
  const int signal_fd = watch_stop_signals();
  if (signal_fd < 0) {
    std::fprintf(stderr, "lorq-dev trial-services: cannot watch for signals\n");
    return 1;
  }
  auto fail = [signal_fd](const std::string& what) {
    std::fprintf(stderr, "lorq-dev trial-services: %s\n", what.c_str());
    ::close(signal_fd);
    return 1;
  };

  ts::TrialServicesOptions options;
  options.now = lorq::contract::unix_seconds(lorq::contract::now_utc());
  auto services = ts::TrialServices::start(options);
  if (!services) return fail(services.error());
  if (!lorq::platform::create_private_dir(dir)) return fail("cannot create " + dir.string());
  lorq::platform::WriteOptions write;
  write.temp_prefix = ".lorq-dev-trial-";
  if (!lorq::platform::write_private_file(dir / "root.pem", (*services)->pki().root_pem(), write)) {
    return fail("cannot write root.pem");
  }
  if (device_data) {
    if (auto enrolled = (*services)->enroll_device(*device_data); !enrolled) return fail(enrolled.error());
  }

  lorq::contract::Json line = {{"enrollment_base_url", (*services)->enrollment().base_url()},
                               {"relay_base_url", (*services)->relay().base_url()},
                               {"root_pem", (dir / "root.pem").string()}};
  std::printf("%s\n", lorq::contract::to_compact(line).c_str());
  std::fflush(stdout);

  const bool stopped = wait_for_stop(signal_fd);
  (*services)->stop();
  ::close(signal_fd);

  std::string log;
  for (const auto& request : (*services)->relay().requests()) {
    std::string authorization;
    for (const auto& [name, value] : request.headers) {
      if (name.size() == 13 && strncasecmp(name.c_str(), "authorization", 13) == 0) authorization = value;
    }
    lorq::contract::Json entry = {{"method", request.method},
                                  {"target", request.target},
                                  {"authorization", authorization},
                                  {"client_certificate", request.client_certificate_pem.has_value()}};
    log += lorq::contract::to_compact(entry) + "\n";
  }
  if (!lorq::platform::write_private_file(dir / "relay-requests.jsonl", log, write)) {
    std::fprintf(stderr, "lorq-dev trial-services: cannot write relay-requests.jsonl\n");
    return 1;
  }
  if (!stopped) {
    std::fprintf(stderr, "lorq-dev trial-services: cannot wait for the end of input\n");
    return 1;
  }
  return 0;
}

}  // namespace lorq_dev
