/*
 * Opens a TCP connection to the router on a loopback address, checks who is answering, and speaks
 * a small HTTP/1.1 client protocol over it. connect_workbench_router asks /version, compares the
 * answer, the live process and the socket's owner with the target, then asks /health before it
 * hands the connection out. Requests go through exchange_request_head, which reads the head byte
 * by byte, and BodyReader then takes the body from the same socket. Socket timeouts are set again
 * from one deadline before each receive, and must_redial_ stops reuse after an answer that closes.
 */
#include <lorq/workbench/channel.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <lorq/contract/json.hpp>
#include <lorq/contract/loopback.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/platform/process_identity.hpp>

namespace lorq::workbench {
namespace {

using Kind = WorkbenchErrorKind;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHead = 65'536;
constexpr std::size_t kMaxChunkLine = 1'024;
// One byte above kMaxVersionBody: a /version body of 65,537 bytes still gets through the reader
// and is then refused as kIdentity, while a longer one already fails in the reader as
// kImageTooLarge.
constexpr std::size_t kProbeCap = 65'537;
constexpr std::size_t kMaxVersionBody = 65'536;

struct WireVersion {
  std::int32_t pid = 0;
  std::string deployment_id;
  std::string management_protocol_version;
  std::string upstream_auth;
  std::string auth_protocol_version;
};
struct WireHealth {
  std::string status;
};

}  // namespace
}  // namespace lorq::workbench

// With kDenyUnknown false, a router that adds keys to its /version answer is still accepted; the
// values compared later are these five.
template <>
struct lorq::contract::Record<lorq::workbench::WireVersion> {
  using T = lorq::workbench::WireVersion;
  static constexpr std::string_view kName = "WireVersion";
  static constexpr bool kDenyUnknown = false;
  static constexpr bool kAllowArray = false;
  static constexpr auto kFields = std::make_tuple(field("pid", &T::pid), field("deployment_id", &T::deployment_id),
                                                  field("management_protocol_version", &T::management_protocol_version),
                                                  field("upstream_auth", &T::upstream_auth),
                                                  field("auth_protocol_version", &T::auth_protocol_version));
};
template <>
struct lorq::contract::Record<lorq::workbench::WireHealth> {
  static constexpr std::string_view kName = "WireHealth";
  static constexpr bool kDenyUnknown = false;
  static constexpr bool kAllowArray = false;
  static constexpr auto kFields = std::make_tuple(field("status", &lorq::workbench::WireHealth::status));
};

namespace lorq::workbench {
namespace {

// Folds ASCII letters only and ignores the locale, so header comparison gives the same result on
// every system.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Compares whole list elements, trimmed and without regard to case: "keep-alive, Close" contains
// "close", but "closed" does not. For the last element `comma` is npos, and substr then takes the
// rest.
bool any_element(std::string_view value, std::string_view wanted) {
  while (true) {
    const auto comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), wanted)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// The whole text must be one number in range: "12a" fails because parsing stops before the end,
// and "70000" fails for a 16-bit type. One leading '+' is dropped because from_chars does not take
// it. In base 16 a "0x" prefix fails, since parsing stops at the 'x'.
template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool valid_utf8(std::string_view text) {
  auto parsed = contract::read_json(contract::quote_json_string(text));
  // quote_json_string replaces invalid sequences; a round trip keeps only valid text.
  return parsed && parsed->get<std::string>() == text;
}

// A blocking socket reports an expired SO_RCVTIMEO or SO_SNDTIMEO as EAGAIN or EWOULDBLOCK, so
// these mean the deadline passed. Other errors, such as a reset, count as kNotReady.
Kind io_error_kind(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT ? Kind::kTimeout : Kind::kNotReady;
}

// The live process still is the recorded router.
bool live_process_matches(const WorkbenchRouterTarget& target) {
  // Tested before the cast to unsigned, which would turn -1 into 4294967295.
  if (target.pid <= 0) return false;
  platform::ProcessIdentity record;
  record.pid = static_cast<std::uint32_t>(target.pid);
  record.started_at = target.started_at;
  record.executable = target.executable;
  auto match = platform::process_matches_record(record, target.expected_executable);
  // A lookup that fails gives no match, so an unreadable process is refused like a wrong one.
  return match && *match == platform::ProcessMatch::kMatches;
}

}  // namespace

bool is_transfer_encoding_header(std::string_view name) {
  return name.size() == 17 && iequals(name, "transfer-encoding");
}

// Walks the head line by line, the first being the status line. Lines without a colon, among them
// the empty one that ends the head, are skipped. Values the router left out keep the defaults of
// ResponseHead, apart from `close`, which starts from the HTTP version.
WorkbenchResult<ResponseHead> parse_response_head(std::string_view head) {
  if (!valid_utf8(head)) return std::unexpected(Kind::kNotReady);
  ResponseHead out;
  bool seen_status = false;
  bool has_transfer_encoding = false;
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
    if (!seen_status) {
      seen_status = true;
      // Splitting on white space leaves the reason phrase unread: "HTTP/1.1 200 OK" gives the
      // version and "200".
      std::istringstream words{std::string(line)};
      std::string version;
      std::string status;
      words >> version >> status;
      if (version != "HTTP/1.0" && version != "HTTP/1.1") return std::unexpected(Kind::kNotReady);
      auto code = parse_number<std::uint16_t>(status, 10);
      if (!code) return std::unexpected(Kind::kNotReady);
      out.status = *code;
      // HTTP/1.0 closes unless the router says otherwise.
      out.close = version == "HTTP/1.0";
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    // No request here asks for a protocol change, so an Upgrade header is taken as a sign of a
    // different server.
    if (iequals(name, "upgrade")) return std::unexpected(Kind::kIdentity);
    if (iequals(name, "connection")) {
      // Overrides the default from the version: "keep-alive" on HTTP/1.0 gives false, "close" on
      // HTTP/1.1 gives true.
      out.close = any_element(value, "close");
    } else if (iequals(name, "content-type")) {
      out.content_type.clear();
      for (char c : value) out.content_type.push_back(lower(c));
    } else if (iequals(name, "content-length")) {
      auto length = parse_number<std::uint64_t>(value, 10);
      if (!length) return std::unexpected(Kind::kNotReady);
      out.content_length = *length;
    } else if (is_transfer_encoding_header(name)) {
      // Set for codings other than chunked too, so "gzip" beside a Content-Length is also refused
      // below.
      has_transfer_encoding = true;
      out.chunked = any_element(value, "chunked");
    }
  }
  if (!seen_status) return std::unexpected(Kind::kNotReady);
  // Both framings at once leave the body's end ambiguous (request smuggling); refuse.
  if (has_transfer_encoding && out.content_length) return std::unexpected(Kind::kNotReady);
  return out;
}

std::optional<LoopbackAddress> parse_loopback_address(std::string_view text) {
  // Only a literal: a name is never resolved, so nothing outside decides where we connect.
  constexpr contract::LoopbackForms kForms{.bare_ipv6 = true, .plus_sign = true, .max_port_digits = 0};
  auto endpoint = contract::parse_loopback_endpoint(text, kForms);
  if (!endpoint) return std::nullopt;
  return LoopbackAddress{.host = std::move(endpoint->host.literal), .port = endpoint->port, .v6 = endpoint->host.v6};
}

// Takes ownership of `fd`, which the destructor closes. `host` is written unchanged into the Host
// line of each request.
RouterConnection::RouterConnection(int fd, std::string host, CancelFlag cancel)
    : fd_(fd), host_(std::move(host)), cancel_(std::move(cancel)) {}

RouterConnection::~RouterConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Turns the time left until the deadline into socket timeouts; 1.5 seconds become tv_sec 1 and
// tv_usec 500,000. It has to be called again before each wait, because the kernel applies the
// timeout to a single call and not to the whole exchange.
WorkbenchResult<void> RouterConnection::arm(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  // A timeval of zero means "wait forever" to the kernel, so no time left must end here. Less than
  // one microsecond is rounded down to zero and ends here too.
  if (left.count() <= 0) return std::unexpected(Kind::kTimeout);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(Kind::kTimeout);
  }
  return {};
}

// Reads one byte at a time so that it stops exactly behind the blank line. BodyReader receives
// straight from the socket, and body bytes taken here would be lost to it.
WorkbenchResult<std::string> RouterConnection::read_head(Deadline deadline) {
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= kMaxHead) return std::unexpected(Kind::kNotReady);
    if (cancelled()) return std::unexpected(Kind::kCancelled);
    // Arming again for each byte keeps a router that sends slowly within the one deadline.
    if (auto armed = arm(deadline); !armed) return std::unexpected(armed.error());
    char byte = 0;
    const ssize_t got = ::recv(fd_, &byte, 1, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_kind(errno));
    }
    // The router closed the connection before the head was complete.
    if (got == 0) return std::unexpected(Kind::kNotReady);
    head.push_back(byte);
  }
  return head;
}

// Sends one request and returns its parsed head, leaving the body unread on the socket. `body` is
// sent whatever the method, but only POST announces its length, so other methods need an empty
// one. An answer of 101 gives kRedial after verification; before it, the status is returned for
// connect_workbench_router to judge.
WorkbenchResult<ResponseHead> RouterConnection::exchange_request_head(std::string_view method, std::string_view path,
                                                                      std::optional<std::string_view> authorization,
                                                                      std::string_view body, Deadline deadline,
                                                                      bool after_verification) {
  // An earlier answer announced that the connection closes, so a further request needs a new one.
  if (must_redial_) return std::unexpected(Kind::kRedial);
  if (cancelled()) return std::unexpected(Kind::kCancelled);
  if (auto armed = arm(deadline); !armed) return std::unexpected(armed.error());
  // A line break inside the value would end the header and let the rest pass as further header
  // lines. The path is held to the same rule, and a space in it would split the request line.
  if (authorization && authorization->find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(Kind::kNotReady);
  }
  if (path.empty() || path.front() != '/' || path.find_first_of(" \r\n") != std::string_view::npos) {
    return std::unexpected(Kind::kNotReady);
  }
  std::string head;
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(host_).append("\r\n");
  if (authorization) head.append("Authorization: ").append(*authorization).append("\r\n");
  if (method == "POST") {
    head.append("Content-Type: application/json\r\n");
    head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  head.append("Connection: keep-alive\r\n\r\n");
  if (auto armed = arm(deadline); !armed) {
    contract::secure_wipe(head);
    return std::unexpected(armed.error());
  }
  std::string whole = head + std::string(body);
  // `head` and `whole` both carry the Authorization value, so each is wiped on the returns that
  // follow its creation, including the error returns.
  contract::secure_wipe(head);
  std::size_t sent = 0;
  while (sent < whole.size()) {
    // send may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
    // closed peer into an EPIPE error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd_, whole.data() + sent, whole.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Kind kind = io_error_kind(errno);
      contract::secure_wipe(whole);
      return std::unexpected(kind);
    }
    sent += static_cast<std::size_t>(n);
  }
  contract::secure_wipe(whole);
  auto bytes = read_head(deadline);
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = parse_response_head(*bytes);
  if (!parsed) return parsed;
  if (after_verification && parsed->status == 101) return std::unexpected(Kind::kRedial);
  // Redirects are never followed: the request was meant for this router and no other address.
  if (parsed->status >= 300 && parsed->status <= 399) return std::unexpected(Kind::kIdentity);
  return parsed;
}

BodyReader::BodyReader(RouterConnection& connection, const ResponseHead& head, Deadline deadline, std::size_t cap,
                       bool close_ends_body)
    : connection_(connection),
      deadline_(deadline),
      cap_(cap),
      chunked_(head.chunked),
      close_ends_body_(close_ends_body) {
  // `remaining_` counts the bytes left in the current chunk or in the whole body. While empty, it
  // means "no chunk started yet" for a chunked body and "read until the close" for the rest.
  if (!chunked_) remaining_ = head.content_length;
}

// One receive within the nearer of the idle limit and the overall deadline; 0 means the router
// closed. Cancellation is looked at before each wait, so a receive already blocked notices it only
// after it returns.
WorkbenchResult<std::size_t> BodyReader::receive(char* into, std::size_t size) {
  while (true) {
    if (connection_.cancelled()) return std::unexpected(Kind::kCancelled);
    const Deadline until = idle_ && *idle_ < deadline_ ? *idle_ : deadline_;
    if (auto armed = connection_.arm(until); !armed) return std::unexpected(armed.error());
    const ssize_t got = ::recv(connection_.fd_, into, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(io_error_kind(errno));
    return static_cast<std::size_t>(got);
  }
}

// Reads a line of the chunked coding and returns it without its CRLF. When a close is allowed to
// end the body, it sets done_ and returns kCancelled merely as a marker; callers must test done_
// first to tell this from a real cancellation, which leaves done_ false.
WorkbenchResult<std::string> BodyReader::line() {
  std::string out;
  while (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) {
    if (out.size() >= kMaxChunkLine) return std::unexpected(Kind::kNotReady);
    char byte = 0;
    auto got = receive(&byte, 1);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      if (close_ends_body_) {
        done_ = true;
        return std::unexpected(Kind::kCancelled);
      }
      return std::unexpected(Kind::kNotReady);
    }
    out.push_back(byte);
  }
  out.resize(out.size() - 2);
  if (!valid_utf8(out)) return std::unexpected(Kind::kNotReady);
  return out;
}

// Appends up to `max` body bytes to `out` and answers true, or false at the body's end. `max` must
// be above zero, as an empty receive would look like a close. For "5\r\nhello\r\n0\r\n\r\n" the
// first call reads size 5 and, if it all arrives at once, "hello"; the next takes the line end,
// the 0 and the blank line, and answers false.
WorkbenchResult<bool> BodyReader::read_some(std::string& out, std::size_t max) {
  if (done_) return false;
  if (chunked_ && (!remaining_ || *remaining_ == 0)) {
    if (remaining_) {
      // The line end after the chunk just read.
      auto end = line();
      if (!end && done_) return false;
      if (!end) return std::unexpected(end.error());
      if (!end->empty()) return std::unexpected(Kind::kNotReady);
    }
    auto size_line = line();
    if (!size_line && done_) return false;
    if (!size_line) return std::unexpected(size_line.error());
    std::string_view size_text = *size_line;
    // Drops a chunk extension: "1a;x=1" leaves "1a", which is 26 bytes.
    size_text = trim(size_text.substr(0, size_text.find(';')));
    auto size = parse_number<std::uint64_t>(size_text, 16);
    if (!size) return std::unexpected(Kind::kNotReady);
    if (*size == 0) {
      auto trailer = line();
      if (!trailer && !done_) return std::unexpected(trailer.error());
      done_ = true;
      return false;
    }
    // Checked before the chunk is read, and as a subtraction because total_ plus a huge size could
    // wrap around. With a cap of 65,537 and 65,000 bytes read, 537 more fit and a chunk of 600 is
    // refused.
    if (*size > cap_ - std::min<std::uint64_t>(total_, cap_)) return std::unexpected(Kind::kImageTooLarge);
    remaining_ = *size;
  }
  // Reached with zero only for a Content-Length body, either empty or fully read; a finished chunk
  // was replaced by the next one above.
  if (remaining_ && *remaining_ == 0) {
    done_ = true;
    return false;
  }
  std::size_t want = max;
  // Never asks beyond the current chunk or body, so the bytes that follow stay on the socket for
  // line() or the next answer.
  if (remaining_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *remaining_));
  const std::size_t before = out.size();
  // `out` is grown to receive in place, then cut back to what arrived, or to its former size on an
  // error.
  out.resize(before + want);
  auto got = receive(out.data() + before, want);
  if (!got) {
    out.resize(before);
    return std::unexpected(got.error());
  }
  out.resize(before + *got);
  if (*got == 0) {
    done_ = true;
    // Without a length the body is whatever came before the close; with one it was cut.
    if ((!remaining_ && !chunked_) || close_ends_body_) return false;
    return std::unexpected(Kind::kNotReady);
  }
  total_ += *got;
  if (remaining_) *remaining_ -= *got;
  // A body ended by the close has no size known in advance, so its cap can only be tested after
  // the bytes arrive.
  if (!remaining_ && !chunked_ && total_ > cap_) return std::unexpected(Kind::kImageTooLarge);
  return true;
}

// One full exchange with the body collected in memory. An answer with neither a Content-Length nor
// chunked coding gets an empty body, and no reader is made for it.
WorkbenchResult<RouterResponse> RouterConnection::send_router_request(std::string_view method, std::string_view path,
                                                                      std::optional<std::string_view> authorization,
                                                                      std::string_view body, Deadline deadline,
                                                                      std::size_t body_cap, bool after_verification) {
  auto head = exchange_request_head(method, path, authorization, body, deadline, after_verification);
  if (!head) return std::unexpected(head.error());
  RouterResponse out{head->status, head->content_type, head->close, {}};
  // Comes before the reserve below, so a huge announced length is refused without allocating
  // memory for it.
  if (head->content_length && *head->content_length > body_cap) return std::unexpected(Kind::kImageTooLarge);
  if (head->content_length || head->chunked) {
    BodyReader reader(*this, *head, deadline, body_cap);
    if (head->content_length) out.body.reserve(static_cast<std::size_t>(*head->content_length));
    while (true) {
      auto more = reader.read_some(out.body, 65'536);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
  }
  // Set only after the body is read, and makes the next request on this connection answer kRedial.
  if (head->close) must_redial_ = true;
  return out;
}

// The order of the steps matters: both probes go out without authorization, and the caller gets a
// connection to send its key on only after all checks pass. A refused or failed connect is
// reported as kTimeout, and a mismatch with the target as kIdentity.
WorkbenchResult<std::unique_ptr<RouterConnection>> connect_workbench_router(const WorkbenchRouterTarget& target,
                                                                            Deadline deadline, CancelFlag cancel,
                                                                            const ChannelHooks& hooks) {
  auto address = parse_loopback_address(target.listen_addr);
  if (!address) return std::unexpected(Kind::kIdentity);
  if (cancel && cancel->load()) return std::unexpected(Kind::kCancelled);
  if (deadline <= Clock::now()) return std::unexpected(Kind::kTimeout);

  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address->v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address->port);
    ::inet_pton(AF_INET6, address->host.c_str(), &in6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address->port);
    ::inet_pton(AF_INET, address->host.c_str(), &in4->sin_addr);
    length = sizeof(sockaddr_in);
  }
  // Non-blocking for the connect alone, so that poll can bound it by the deadline.
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(Kind::kNotReady);
  // Owns the descriptor from here on, so the early returns below close it.
  auto connection = std::make_unique<RouterConnection>(fd, target.listen_addr, cancel);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(Kind::kTimeout);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd waiting{fd, POLLOUT, 0};
    if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) != 1) return std::unexpected(Kind::kTimeout);
    int error = 0;
    socklen_t size = sizeof error;
    // poll reports a failed connect as ready too; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return std::unexpected(Kind::kTimeout);
    }
  }
  // Back to blocking mode, since the timeouts set by arm apply to blocking calls. Otherwise recv
  // would return EAGAIN at once and be taken for a timeout.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(Kind::kNotReady);
  const int one = 1;
  // Small requests are sent at once instead of waiting for earlier data to be acknowledged.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return std::unexpected(Kind::kNotReady);

  auto version = connection->send_router_request("GET", "/version", std::nullopt, {}, deadline, kProbeCap, false);
  if (!version) return std::unexpected(version.error());
  if (version->status == 101 || (version->status >= 300 && version->status <= 399) ||
      version->content_type.find("upgrade") != std::string::npos || version->status != 200 ||
      version->body.size() > kMaxVersionBody) {
    return std::unexpected(Kind::kIdentity);
  }
  auto wire = contract::decode_json_text<WireVersion>(version->body);
  // The answer must name the same process and deployment as the target, so a router restarted
  // under a new pid is refused.
  if (!wire || wire->pid <= 0 || wire->upstream_auth != "per_user_mtls" || wire->auth_protocol_version != "1" ||
      wire->pid != target.pid || wire->deployment_id != target.deployment_id ||
      wire->management_protocol_version != target.management_protocol_version) {
    return std::unexpected(Kind::kIdentity);
  }
  // A hook, when given, replaces the built-in check entirely; the same holds for the peer check.
  const bool process_ok = hooks.process_check ? hooks.process_check(target) : live_process_matches(target);
  if (!process_ok) return std::unexpected(Kind::kIdentity);
  // The answer above could come from anyone on the port; the key goes only to a socket
  // that the router process itself holds.
  const bool peer_ok = hooks.peer_check ? hooks.peer_check(fd, target) : socket_peer_owned_by(fd, target.pid);
  if (!peer_ok) return std::unexpected(Kind::kIdentity);
  // Tested after the identity checks, so a wrong server is reported as kIdentity and not as a
  // reason to dial again.
  if (version->close) return std::unexpected(Kind::kRedial);

  auto health = connection->send_router_request("GET", "/health", std::nullopt, {}, deadline, kProbeCap, false);
  if (!health) return std::unexpected(health.error());
  auto health_wire = contract::decode_json_text<WireHealth>(health->body);
  if (health->status != 200 || !health_wire || health_wire->status != "ok") return std::unexpected(Kind::kNotReady);
  // The caller needs a connection that can carry its own request, and this one would refuse it.
  if (health->close) return std::unexpected(Kind::kRedial);
  return connection;
}

}  // namespace lorq::workbench
