/*
 * Plays an HTTP server for a client under test, on a real loopback socket and one background
 * thread. The constructor binds and starts the thread, which accepts one connection at a time,
 * cuts the incoming bytes into requests, logs each one and sends what the script returns. The
 * script runs on that thread, so state it shares with the test needs its own locking. The log is
 * guarded by a mutex, and the stop flag and connection count are atomic.
 */
#pragma once
// A loopback TCP server for client tests: each accepted connection reads requests (up to
// the empty line) and answers them from a script; every request is logged.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lorq::manager::testing {

// One HTTP/1.1 answer framed by Content-Length; `extra` holds further header lines.
inline std::string http_answer(const std::string& body, const std::string& status = "200 OK",
                               const std::string& extra = "") {
  // Each line in extra must end with \r\n, because Content-Length follows it directly.
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ScriptedServer {
 public:
  // Gives the bytes to send for one request, and whether to close afterwards.
  struct Answer {
    std::string bytes;
    bool close = false;
  };
  using Script = std::function<Answer(const std::string& request)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      throw std::runtime_error("scripted server: cannot listen on loopback");
    }
    // The port was left at 0, so the system picked a free one; it is read back here, before the
    // thread starts.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    // Both loops look at the flag at least every 20 ms while waiting for input. The listening
    // socket is closed only after the join, so the thread never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  [[nodiscard]] std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] unsigned port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  void run() {
    while (!stop_) {
      pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&pfd, 1, 20) != 1) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      // A second client waits in the backlog until this one is finished.
      serve(client);
      ::close(client);
    }
  }
  void serve(int client) {
    std::string pending;
    while (!stop_) {
      const auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string request = pending.substr(0, end + 4);
        // Bytes after the empty line stay for the next round, so requests sent back to back are
        // answered in order.
        pending.erase(0, end + 4);
        {
          std::lock_guard lock(mutex_);
          // Logged before the answer goes out, so a client that has its answer will find the
          // request in the log.
          requests_.push_back(request);
        }
        const Answer answer = script_(request);
        std::size_t sent = 0;
        while (sent < answer.bytes.size()) {
          // MSG_NOSIGNAL turns a closed peer into an error return instead of a signal that would
          // end the test process.
          const ssize_t n = ::send(client, answer.bytes.data() + sent, answer.bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<std::size_t>(n);
        }
        if (answer.close) return;
        continue;
      }
      pollfd pfd{.fd = client, .events = POLLIN, .revents = 0};
      if (::poll(&pfd, 1, 20) != 1) continue;
      char buffer[4096];
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }

  Script script_;
  int fd_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace lorq::manager::testing
