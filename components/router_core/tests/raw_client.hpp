#pragma once
// A blocking loopback client that speaks raw bytes, for tests that must see exactly what
// goes over the wire. Every read gives up after a few seconds so no test can hang.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorq::router::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and fields, without the blank line
  std::string body;

  // The first value of `name` (case-insensitive), or nothing.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      const auto start = pos + 2;
      const auto end = head.find("\r\n", start);
      const auto line =
          std::string_view(head).substr(start, end == std::string::npos ? std::string::npos : end - start);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos && colon == name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < colon; ++i) {
          if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
            same = false;
          }
        }
        if (same) {
          auto value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          return std::string(value);
        }
      }
      pos = end;
    }
    return std::nullopt;
  }
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds read_limit = std::chrono::seconds(5)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{};
    tv.tv_sec = read_limit.count() / 1000;
    tv.tv_usec = (read_limit.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] int descriptor() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends the sending side; the answer can still be read.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // One response with a Content-Length body; nothing when the connection ends first or
  // the read limit passes.
  // With `head_only` (the answer to HEAD) the body is not read.
  std::optional<RawResponse> read_response(bool head_only = false) {
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse response;
    response.head = pending_.substr(0, head_end);
    pending_.erase(0, head_end + 4);
    if (response.head.size() >= 12) response.status = std::stoi(response.head.substr(9, 3));
    std::size_t length = 0;
    if (auto value = response.header("content-length"); value && !head_only) length = std::stoul(*value);
    while (pending_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    response.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return response;
  }

  // True when the peer has closed (or reset) the connection with nothing more to read.
  bool closed_by_peer() {
    if (!pending_.empty()) return false;
    char byte;
    const auto n = ::recv(fd_, &byte, 1, 0);
    if (n > 0) {
      pending_.push_back(byte);
      return false;
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Reads until `marker` has arrived; false when the connection ends first.
  bool read_until(std::string_view marker) {
    while (pending_.find(marker) == std::string::npos) {
      if (!fill()) return false;
    }
    return true;
  }

  // The head of the next response, leaving its body unread.
  std::optional<RawResponse> read_head() {
    if (!read_until("\r\n\r\n")) return std::nullopt;
    const auto head_end = pending_.find("\r\n\r\n");
    RawResponse response;
    response.head = pending_.substr(0, head_end);
    pending_.erase(0, head_end + 4);
    if (response.head.size() >= 12) response.status = std::stoi(response.head.substr(9, 3));
    return response;
  }

  // A chunked body up to its final chunk; nothing when the connection ends before it.
  std::optional<std::string> read_chunked_body() {
    std::string body;
    for (;;) {
      if (!read_until("\r\n")) return std::nullopt;
      const auto line_end = pending_.find("\r\n");
      const auto size = std::stoul(pending_.substr(0, line_end), nullptr, 16);
      while (pending_.size() < line_end + 2 + size + 2) {
        if (!fill()) return std::nullopt;
      }
      body += pending_.substr(line_end + 2, size);
      pending_.erase(0, line_end + 2 + size + 2);
      if (size == 0) return body;
    }
  }

  // Everything until the peer closes.
  std::string read_all() {
    while (fill()) {
    }
    return std::exchange(pending_, {});
  }

 private:
  bool fill() {
    char chunk[4096];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// "GET /path HTTP/1.1" with a Host that names the router on `port`.
inline std::string local_request(std::string_view method, std::string_view target, std::uint16_t port,
                                 std::string_view extra_fields = {}) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:");
  out.append(std::to_string(port)).append("\r\n").append(extra_fields).append("\r\n");
  return out;
}

// The port of an "address:port" text.
inline std::uint16_t port_of(std::string_view address) {
  return static_cast<std::uint16_t>(std::stoi(std::string(address.substr(address.rfind(':') + 1))));
}

}  // namespace lorq::router::testing
