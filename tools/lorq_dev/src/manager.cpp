// lorq-dev manager [--data-dir DIR] [--listen ADDR] [--anchor FILE] [--relay URL]: a real manager session on standard
// input and output, one request line in, one answer line out, until standard input ends.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <lorq/contract/json.hpp>
#include <lorq/contract/uuid.hpp>
#include <lorq/manager/session.hpp>
#include <lorq/manager/transport.hpp>
#include <lorq/test_support/test_pki.hpp>

#include "subcommands.hpp"

namespace lorq_dev {

namespace lc = lorq::contract;
namespace lm = lorq::manager;

namespace {

// The harness's own relay settings: it never reads the shipped program's.
constexpr std::string_view kHarnessRelayBaseUrl = "https://relay.vornelith.invalid";
constexpr std::string_view kHarnessEnrollmentBaseUrl = "https://enroll.vornelith.invalid";

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int manager_usage() { return usage_error("manager"); }

// Hands every line of standard input, its line feed included, to the manager; closes the
// transport at the end of input. Ends early, leaving the transport alone, once `stop_fd`
// becomes readable: the manager has ended and nothing would answer.
void forward_stdin(lm::ManagerTransport& transport, int stop_fd, std::atomic<bool>& finished) {
  std::string pending;
  // Where the search for the next line feed goes on: a line of many blocks is searched once.
  std::size_t scanned = 0;
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    std::array<pollfd, 2> fds{
        {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0}, {.fd = stop_fd, .events = POLLIN, .revents = 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end = pending.find('\n', scanned); end != std::string::npos; end = pending.find('\n', start)) {
      if (!transport.send(std::string_view(pending).substr(start, end + 1 - start))) {
        pending.clear();
        finished = true;
        transport.close();
        return;
      }
      start = end + 1;
    }
    pending.erase(0, start);
    scanned = pending.size();
  }
  // The last line may come without a line feed.
  if (!pending.empty()) (void)transport.send(pending);
  finished = true;
  transport.close();
}

}  // namespace

int run_manager(std::span<char*> args) {
  std::filesystem::path data_dir;
  std::optional<std::string> listen;
  std::optional<std::filesystem::path> anchor_file;
  std::string relay_url(kHarnessRelayBaseUrl);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (std::string_view(args[i]) == "--data-dir" && i + 1 < args.size()) {
      data_dir = args[++i];
    } else if (std::string_view(args[i]) == "--listen" && i + 1 < args.size()) {
      listen = args[++i];
    } else if (std::string_view(args[i]) == "--anchor" && i + 1 < args.size()) {
      anchor_file = args[++i];
    } else if (std::string_view(args[i]) == "--relay" && i + 1 < args.size()) {
      // A test relay on loopback, trusted through --anchor.
      relay_url = args[++i];
    } else {
      return manager_usage();
    }
  }

  // The relay's trust anchor doubles as the device certificates' root, as in the test PKI.
  // Without --anchor a throwaway root stands in: nothing it signs exists, so forwarding
  // answers as a device without identity would.
  std::string anchor_pem;
  if (anchor_file) {
    auto text = read_text_file(*anchor_file);
    if (!text) {
      std::fprintf(stderr, "lorq-dev manager: cannot read %s\n", anchor_file->c_str());
      return 1;
    }
    anchor_pem = std::move(*text);
  } else {
    auto pki = lorq::testsupport::TestPki::create();
    if (!pki) {
      std::fprintf(stderr, "lorq-dev manager: %s\n", pki.error().c_str());
      return 1;
    }
    anchor_pem = pki->root_pem();
  }
  const lm::RelaySettings relay{relay_url, anchor_pem, anchor_pem, std::string(kHarnessEnrollmentBaseUrl)};
  // A test listen address keeps the harness off the real router port.
  auto setup = listen ? lm::init_embedded_manager_listening(
                            lc::new_uuid_text(),
                            lm::InstallationOwnership{.installation_id = "lorq-dev", .package_generation = 0}, data_dir,
                            relay, *listen)
                      : lm::init_embedded_manager(lc::new_uuid_text(), lm::InstallationOwnership{}, data_dir, relay);
  if (!setup) {
    std::fprintf(stderr, "%s\n", lc::to_compact(lc::command_error_json(setup.error())).c_str());
    return 1;
  }
  auto connection = lm::spawn_manager_core(*setup);
  if (!connection) {
    std::fprintf(stderr, "%s\n", lc::to_compact(lc::command_error_json(connection.error())).c_str());
    return 1;
  }

  std::array<int, 2> stop_pipe{-1, -1};
  if (::pipe2(stop_pipe.data(), O_CLOEXEC) != 0) {
    std::fputs("lorq-dev manager: cannot make a pipe\n", stderr);
    return 1;
  }
  std::atomic<bool> input_finished{false};
  std::thread reader(forward_stdin, std::ref(connection->transport), stop_pipe[0], std::ref(input_finished));
  while (auto item = connection->responses.receive()) {
    std::fwrite(item->response_line.data(), 1, item->response_line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  if (!input_finished) {
    // The manager ended while input was still open: nothing will answer the rest.
    (void)!::write(stop_pipe[1], "x", 1);
    reader.join();
    std::fputs("lorq-dev manager: the manager ended before standard input\n", stderr);
    std::fflush(stdout);
    std::_Exit(1);
  }
  reader.join();
  ::close(stop_pipe[0]);
  ::close(stop_pipe[1]);
  // The transport is closed: the manager thread and the router it runs end before the exit.
  (void)lm::wait_for_manager_threads(std::chrono::seconds(10));
  return 0;
}

}  // namespace lorq_dev
