/*
 * Lets one process per identifier act as the primary and has later ones pass it their arguments
 * and working folder over a Unix socket. choose_instance_paths picks a private folder, and
 * claim_instance takes a file lock there: the holder becomes the primary and listens, while a busy
 * lock means secondary. The primary's start runs a thread that serves one connection at a time
 * until stop wakes it through an eventfd. A secondary calls notify_primary, which sends one JSON
 * line and waits for a short answer. The lock decides who is primary; the socket only carries
 * messages.
 */
#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/platform/private_file.hpp>

namespace lorq::shell::detail {

namespace {

// The form an activation has on the wire; encode_activation and decode_activation convert between
// it and Activation.
struct ActivationRecord {
  std::vector<std::string> args;
  std::string cwd;
};

}  // namespace
}  // namespace lorq::shell::detail

// Has to sit in the contract library's namespace, so the shell's own is closed above and opened
// again below. The names given here are the JSON keys both processes must agree on.
template <>
struct lorq::contract::Record<lorq::shell::detail::ActivationRecord> {
  using T = lorq::shell::detail::ActivationRecord;
  static constexpr std::string_view kName = "Activation";
  static constexpr bool kAllowArray = false;
  static constexpr auto kFields = std::make_tuple(field("args", &T::args), field("cwd", &T::cwd));
};

namespace lorq::shell::detail {

namespace {

using platform::FileOps;
using platform::FileType;
using platform::UniqueFd;

// An activation is a handful of arguments; anything longer is not a second instance of ours.
constexpr std::size_t kMaxActivationBytes = 64 * 1024;
constexpr std::string_view kAnswer = "ok\n";

std::string errno_text(int code) { return std::strerror(code); }

// $XDG_RUNTIME_DIR is only used when it is ours and closed to everyone else.
bool private_directory(FileOps& ops, const std::filesystem::path& dir) {
  // lstat does not follow links, so a symlink to a private folder fails the type test. The mask
  // requires no group or other bits: 0700 passes, while 0750 leaves 050 and fails.
  auto stat = ops.lstat(dir);
  return stat && stat->type == FileType::kDirectory && stat->uid == ::geteuid() && (stat->mode & 077U) == 0;
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path must leave room for its terminating zero: with the 108 bytes Linux has here, 107
  // characters fit and 108 do not.
  if (text.size() >= sizeof(address.sun_path)) return std::unexpected("socket path is too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Compares the user id the kernel recorded for the other end of the socket, not anything the peer
// sent. A failed lookup counts as a stranger.
bool peer_is_us(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::geteuid();
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // Splits the time into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. The
  // limit applies to each send or receive call, not to a whole message.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A peer that has closed gives an error here instead of a SIGPIPE, which would end the process
    // by default. A send may take only part of the bytes, hence the loop.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads up to and without the first line feed; nullopt on error, time-out, end of stream
// before a line feed, or more than `limit` bytes.
std::optional<std::string> read_line(int fd, std::size_t limit) {
  std::string line;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    auto end = chunk.find('\n');
    // Without a line feed, end is npos and the whole chunk is added; with one, whatever follows it
    // in the chunk is dropped, as a connection carries a single line each way.
    line.append(chunk.substr(0, end));
    if (line.size() > limit) return std::nullopt;
    if (end != std::string_view::npos) return line;
  }
}

}  // namespace

std::expected<InstancePaths, std::string> choose_instance_paths(std::string_view identifier, const char* runtime_dir,
                                                                const std::optional<std::filesystem::path>& data_dir,
                                                                FileOps& ops) {
  // The identifier becomes a file name, so a slash or a leading dot, which covers "..", could lead
  // out of the chosen folder or hide the files.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier.front() == '.') {
    return std::unexpected("invalid application identifier");
  }
  std::optional<std::filesystem::path> dir;
  if (runtime_dir != nullptr && *runtime_dir != '\0') {
    std::filesystem::path candidate(runtime_dir);
    if (candidate.is_absolute() && private_directory(ops, candidate)) dir = candidate;
  }
  // The data folder is the fallback when the runtime folder is unset, relative or open to others.
  if (!dir && data_dir && data_dir->is_absolute() && platform::create_private_dir(*data_dir, ops)) dir = *data_dir;
  if (!dir) return std::unexpected("no private folder for the single-instance socket");

  std::string base(identifier);
  InstancePaths paths{*dir / (base + ".lock"), *dir / (base + ".sock")};
  // Only a length check: a path that cannot be bound is reported here, before any lock is taken.
  if (auto address = socket_address(paths.socket); !address) return std::unexpected(address.error());
  return paths;
}

std::string encode_activation(const Activation& activation) {
  // JSON escapes line feeds inside strings, so the one added here is the only one and marks the
  // end for read_line.
  return contract::to_compact(contract::encode_json(ActivationRecord{activation.args, activation.cwd})) + "\n";
}

std::expected<Activation, std::string> decode_activation(std::string_view line) {
  auto decoded = contract::decode_json_text<ActivationRecord>(line, 8);
  if (!decoded) return std::unexpected(decoded.error().message);
  return Activation{std::move(decoded->args), std::move(decoded->cwd)};
}

PrimaryInstance::PrimaryInstance(platform::FileLock lock, UniqueFd listener, std::filesystem::path socket_path)
    : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)) {}

PrimaryInstance::PrimaryInstance(PrimaryInstance&& other) noexcept
    : lock_(std::move(other.lock_)),
      listener_(std::move(other.listener_)),
      wake_(std::move(other.wake_)),
      socket_path_(std::move(other.socket_path_)),
      thread_(std::move(other.thread_)) {
  // An emptied path keeps the moved-from object's stop from unlinking the socket that now belongs
  // to this one.
  other.socket_path_.clear();
}

PrimaryInstance::~PrimaryInstance() { stop(); }

std::expected<void, std::string> PrimaryInstance::start(std::function<void(Activation)> on_activation) {
  // Refuses a second start while the thread runs, and also any start after stop, which closes the
  // listener.
  if (thread_.joinable() || !listener_.valid()) return std::unexpected("the instance socket is not open");
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return std::unexpected("eventfd: " + errno_text(errno));
  wake_.reset(wake);
  // The thread keeps this pointer, so the object must not be moved once started. wake_ is set
  // beforehand because serve polls it from the first round. The callback runs on this thread, not
  // the caller's.
  thread_ = std::thread([this, callback = std::move(on_activation)] {
    ::pthread_setname_np(::pthread_self(), "lorq-instance");
    serve(callback);
  });
  return {};
}

void PrimaryInstance::stop() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof(one));
    // Waits for a connection in progress, callback included, so the callback must not call stop
    // itself: the thread would be joining itself.
    thread_.join();
  }
  // Removed while the lock is still held, so no new instance's socket is taken away.
  if (listener_.valid() && !socket_path_.empty()) ::unlink(socket_path_.c_str());
  listener_.reset();
  wake_.reset();
  lock_.release();
}

void PrimaryInstance::serve(const std::function<void(Activation)>& on_activation) {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The wake-up is tested before the listener, so stop wins over connections still queued.
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int connection = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Closes the connection at the end of each round, whichever way answer_one returns.
    UniqueFd owned(connection);
    answer_one(owned.get(), on_activation);
  }
}

void PrimaryInstance::answer_one(int connection, const std::function<void(Activation)>& on_activation) {
  if (!peer_is_us(connection)) return;
  // Connections are served one after another, so a silent peer would otherwise block the others,
  // and stop, without end.
  set_timeouts(connection, std::chrono::milliseconds(2000));
  auto line = read_line(connection, kMaxActivationBytes);
  if (!line) return;
  auto activation = decode_activation(*line);
  if (!activation) return;
  // Sent before the callback runs: it confirms that the activation was read and understood, not
  // that it was acted on. Every earlier return closes without an answer, which the sender reports
  // as an error.
  send_all(connection, kAnswer);
  if (on_activation) on_activation(std::move(*activation));
}

std::expected<InstanceClaim, std::string> claim_instance(const InstancePaths& paths, FileOps& ops) {
  // One attempt: a deadline already past still makes it.
  auto lock = platform::lock_private_file(
      paths.lock,
      platform::RetrySchedule::within(std::chrono::steady_clock::duration::zero(), std::chrono::milliseconds(1)), ops);
  if (!lock) {
    // A busy lock is the normal sign of a running primary, so it is a result and not an error.
    if (lock.error().code == platform::PrivateFileErrorCode::kBusy) return InstanceClaim{SecondaryInstance{}};
    return std::unexpected("cannot take the instance lock " + paths.lock.string() + ": " + lock.error().io.describe());
  }

  // A socket left by an instance that ended without cleaning up; the lock says it is gone.
  if (auto existing = ops.lstat(paths.socket); existing) {
    if (existing->type == FileType::kDirectory) return std::unexpected("the instance socket path is a directory");
    if (auto removed = ops.unlink(paths.socket); !removed) {
      return std::unexpected("cannot remove the old instance socket: " + removed.error().describe());
    }
  }
  auto address = socket_address(paths.socket);
  if (!address) return std::unexpected(address.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket: " + errno_text(errno));
  UniqueFd listener(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return std::unexpected("cannot bind the instance socket: " + errno_text(errno));
  }
  ::chmod(paths.socket.c_str(), 0600);
  if (::listen(fd, 8) != 0) {
    // Saved first, since the unlink may overwrite errno.
    int code = errno;
    ::unlink(paths.socket.c_str());
    return std::unexpected("cannot listen on the instance socket: " + errno_text(code));
  }
  // The lock moves into the primary along with the listener, so it stays held for as long as the
  // instance runs.
  return InstanceClaim{std::in_place_type<PrimaryInstance>, std::move(*lock), std::move(listener), paths.socket};
}

std::expected<void, std::string> notify_primary(const std::filesystem::path& socket, const Activation& activation,
                                                const NotifyOptions& options) {
  auto address = socket_address(socket);
  if (!address) return std::unexpected(address.error());
  // Returned as it stands when attempts is zero or less.
  std::string last_error = "no attempt made";
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    // Sleeps between attempts only: three attempts make two pauses.
    if (attempt > 0) options.sleep(options.retry_delay);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("socket: " + errno_text(errno));
    UniqueFd connection(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
      int code = errno;
      last_error = "cannot connect to the running instance: " + errno_text(code);
      // The running instance holds its lock a moment before it listens.
      if (code == ENOENT || code == ECONNREFUSED || code == EAGAIN || code == EINTR) continue;
      return std::unexpected(last_error);
    }
    // Checked before sending, so the arguments and the working folder go only to a process of the
    // same user.
    if (!peer_is_us(fd)) return std::unexpected("the instance socket belongs to another user");
    set_timeouts(fd, options.io_timeout);
    // From here on a failure is final: the primary may already have the activation, and sending it
    // again could trigger it twice.
    if (!send_all(fd, encode_activation(activation))) return std::unexpected("cannot write to the running instance");
    auto answer = read_line(fd, 16);
    // read_line strips the line feed, so it is put back for the comparison: "ok" plus the feed
    // equals kAnswer.
    if (!answer || *answer + "\n" != kAnswer) return std::unexpected("the running instance did not answer");
    return {};
  }
  return std::unexpected(last_error);
}

}  // namespace lorq::shell::detail
