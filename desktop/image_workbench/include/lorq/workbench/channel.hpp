#pragma once
// The workbench's HTTP/1.1 client to the local router, on a blocking loopback socket.
//
// A connection is made verified or not at all: the address must be an IP literal on
// loopback (never a name), GET /version must name the expected router process and GET
// /health must answer "ok", and the socket's peer must be proven to belong to that
// process before any request carries the API key. Every failure is one error kind.
//
// A connection belongs to one operation and one thread. The cancel flag is read before
// every write and receive; every receive is bounded by the caller's deadline.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/workbench/error_kind.hpp>

namespace lorq::workbench {

using Deadline = std::chrono::steady_clock::time_point;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The identity the workbench expects of the local router.
struct WorkbenchRouterTarget {
  std::string listen_addr;  // "127.0.0.1:19099", "[::1]:19099"
  std::int32_t pid = 0;
  std::string deployment_id;
  std::string management_protocol_version;
  std::string started_at;
  std::string executable;
  std::string expected_executable;
};

// Replacements of the live process checks, for tests; both empty in the application.
struct ChannelHooks {
  // Answers whether the recorded router process is still the one the target names.
  std::function<bool(const WorkbenchRouterTarget&)> process_check;
  // Answers whether the connected socket's peer belongs to the target's process.
  std::function<bool(int fd, const WorkbenchRouterTarget&)> peer_check;
};

struct ResponseHead {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool close = false;
  std::string content_type;  // lower case
};

struct RouterResponse {
  std::uint16_t status = 0;
  std::string content_type;
  bool close = false;
  std::string body;
};

class RouterConnection;

// Where a response body ends: at its length, at the zero chunk (its coding undone), or,
// without either, when the router closes the connection.
class BodyReader {
 public:
  // With `close_ends_body` the router closing the connection ends any body (a stream).
  BodyReader(RouterConnection& connection, const ResponseHead& head, Deadline deadline, std::size_t cap,
             bool close_ends_body = false);
  // Appends what arrives next (at most `max` bytes) to `out`; false at the end of the body.
  WorkbenchResult<bool> read_some(std::string& out, std::size_t max);
  // Bounds the wait for each receive by `idle` as well as by the deadline.
  void set_idle_deadline(Deadline idle) { idle_ = idle; }

 private:
  WorkbenchResult<std::size_t> receive(char* into, std::size_t size);
  WorkbenchResult<std::string> line();

  RouterConnection& connection_;
  Deadline deadline_;
  std::optional<Deadline> idle_;
  std::size_t cap_;
  std::uint64_t total_ = 0;
  std::optional<std::uint64_t> remaining_;  // of the length or of the current chunk
  bool chunked_ = false;
  bool close_ends_body_ = false;
  bool done_ = false;
};

class RouterConnection {
 public:
  RouterConnection(int fd, std::string host, CancelFlag cancel);
  RouterConnection(const RouterConnection&) = delete;
  RouterConnection& operator=(const RouterConnection&) = delete;
  ~RouterConnection();

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool must_redial() const { return must_redial_; }
  [[nodiscard]] bool cancelled() const { return cancel_ && cancel_->load(); }

  // Writes one request and reads the head of its answer (not the body).
  WorkbenchResult<ResponseHead> exchange_request_head(std::string_view method, std::string_view path,
                                                      std::optional<std::string_view> authorization,
                                                      std::string_view body, Deadline deadline,
                                                      bool after_verification);
  // The whole answer; a body above `body_cap` is kImageTooLarge.
  WorkbenchResult<RouterResponse> send_router_request(std::string_view method, std::string_view path,
                                                      std::optional<std::string_view> authorization,
                                                      std::string_view body, Deadline deadline, std::size_t body_cap,
                                                      bool after_verification);

  // Sets both socket time-outs to the time left; kTimeout when none is left.
  WorkbenchResult<void> arm(Deadline deadline);
  void mark_redial() { must_redial_ = true; }

 private:
  friend class BodyReader;
  WorkbenchResult<std::string> read_head(Deadline deadline);

  int fd_ = -1;
  std::string host_;
  CancelFlag cancel_;
  bool must_redial_ = false;
};

// The head's bytes (through the blank line) as a ResponseHead. A Transfer-Encoding and a
// Content-Length together are refused, as an Upgrade header is.
WorkbenchResult<ResponseHead> parse_response_head(std::string_view head);

// True for a header name that is "Transfer-Encoding" in any letter case.
bool is_transfer_encoding_header(std::string_view name);

// The loopback IP literal and port of a listen address, or nullopt.
struct LoopbackAddress {
  std::string host;  // the literal as written
  std::uint16_t port = 0;
  bool v6 = false;
};
std::optional<LoopbackAddress> parse_loopback_address(std::string_view listen_addr);

// Connects, verifies the router and proves the socket's peer; see the header comment.
WorkbenchResult<std::unique_ptr<RouterConnection>> connect_workbench_router(const WorkbenchRouterTarget& target,
                                                                            Deadline deadline, CancelFlag cancel,
                                                                            const ChannelHooks& hooks = {});

// True when the TCP peer of the connected socket `fd` is a socket held by process `pid`:
// the connection's row in /proc/net/tcp or tcp6 gives the peer socket's inode, which must
// be among /proc/<pid>/fd.
bool socket_peer_owned_by(int fd, std::int32_t pid);

}  // namespace lorq::workbench
