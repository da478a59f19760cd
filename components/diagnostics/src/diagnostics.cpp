/*
 * Builds diagnostic snapshots, renders them as JSON or as key=value text, and keeps the newest one
 * in memory and on disk. A handle's record() stores the snapshot under a mutex and queues it; one
 * writer thread drains the queue and replaces the file when the content has changed. Handles share
 * one Shared object, whose destructor closes the queue and waits for the writer. Without a writer
 * thread the copy in memory still works, while sends are refused. Readers ask memory first and
 * fall back to the file.
 */
#include <lorq/diagnostics/diagnostics.hpp>

#include <pthread.h>

#include <thread>
#include <variant>
#include <vector>

#include <lorq/contract/bounded_queue.hpp>
#include <lorq/contract/build_identity.hpp>
#include <lorq/contract/one_shot.hpp>

template <>
struct lorq::contract::Record<lorq::diagnostics::DiagnosticSnapshot> {
  using S = lorq::diagnostics::DiagnosticSnapshot;
  static constexpr std::string_view kName = "DiagnosticSnapshot";
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kOmit = FieldMode::kOmitUnset;
  // kOmit marks the same members that diagnostic_snapshot_text prints only when they hold a value;
  // health_stale sits among them but is not marked, and the text prints it every time. A member
  // added to the snapshot has to be entered here and in that function, as neither takes its list
  // from the other.
  static constexpr auto kFields = std::make_tuple(
      field("schema_version", &S::schema_version), field("captured_at", &S::captured_at),
      field("classification", &S::classification), field("desktop", &S::desktop), field("manager", &S::manager),
      field("management_protocol", &S::management_protocol), field("deployment_id", &S::deployment_id),
      field("target", &S::target), field("router_state", &S::router_state, kOmit), field("owner", &S::owner, kOmit),
      field("listen_addr", &S::listen_addr, kOmit), field("pid", &S::pid, kOmit),
      field("health_status", &S::health_status, kOmit), field("health_checked_at", &S::health_checked_at, kOmit),
      field("health_stale", &S::health_stale), field("status_error_code", &S::status_error_code, kOmit),
      field("status_error_stage", &S::status_error_stage, kOmit),
      field("health_error_code", &S::health_error_code, kOmit), field("manager_stage", &S::manager_stage, kOmit),
      field("manager_code", &S::manager_code, kOmit), field("last_error", &S::last_error, kOmit),
      field("os_error", &S::os_error, kOmit), field("listen_refusal", &S::listen_refusal, kOmit),
      field("recorded_state", &S::recorded_state, kOmit), field("recorded_pid", &S::recorded_pid, kOmit),
      field("recorded_started_at", &S::recorded_started_at, kOmit),
      field("recorded_executable", &S::recorded_executable, kOmit));
};

namespace lorq::diagnostics {

using contract::BoundedQueue;
using contract::decode_json_text;
using contract::Decoded;
using contract::encode_json;
using contract::Json;
using contract::kDeploymentId;
using contract::kManagementProtocolVersion;
using contract::kPlatformTriple;
using contract::kVersion;
using contract::make_one_shot;
using contract::OneShotSender;
using contract::sorted_copy;
using contract::to_pretty;
using platform::create_private_dir;
using platform::FileOps;
using platform::FileOwnership;
using platform::IoError;
using platform::PrivateFileError;
using platform::PrivateFileResult;
using platform::read_checked_file;
using platform::ReadOptions;
using platform::system_file_ops;
using platform::write_private_file;
using platform::WriteOptions;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTextLimit = 16384;

// A snapshot to write, or a waiter to answer once everything queued before it is written.
using PersistItem = std::variant<DiagnosticSnapshot, OneShotSender<bool>>;
using Channel = BoundedQueue<PersistItem>;

// The instants aside, `a` says what `b` says.
bool same_news(DiagnosticSnapshot a, DiagnosticSnapshot b) {
  // The parameters are copies, so clearing them leaves the caller's snapshots intact. Two polls
  // that differ only in captured_at and health_checked_at compare equal; a changed pid or
  // health_stale makes them differ.
  a.captured_at.clear();
  b.captured_at.clear();
  a.health_checked_at.reset();
  b.health_checked_at.reset();
  return a == b;
}

void persist_loop(Channel& channel, const fs::path& snapshot_path, FileOps& ops) {
  // The file changes only when the news does: a poll that saw the same as the last one
  // leaves the disk alone, also across a restart.
  std::optional<DiagnosticSnapshot> written = read_diagnostic_snapshot(snapshot_path, ops);
  while (auto first = channel.receive()) {
    // Only the newest of what queued up is written.
    std::optional<DiagnosticSnapshot> newest;
    std::vector<OneShotSender<bool>> idle_waiters;
    auto take = [&](PersistItem& item) {
      if (auto* snapshot = std::get_if<DiagnosticSnapshot>(&item)) {
        newest = std::move(*snapshot);
      } else {
        idle_waiters.push_back(std::move(std::get<OneShotSender<bool>>(item)));
      }
    };
    // The rest of the queue is drained without blocking. With snapshot A, a waiter and snapshot B
    // queued, A is overwritten in newest, B alone is written, and the waiter is answered after
    // that.
    take(*first);
    while (auto more = channel.try_receive()) take(*more);
    if (newest && !(written && same_news(*newest, *written))) {
      if (write_diagnostic_snapshot(*newest, snapshot_path, ops)) {
        written = std::move(newest);
      } else {
        // After a failed write the file can no longer be assumed to hold the old news; forgetting
        // it makes the next snapshot try again even if nothing changed.
        written.reset();
      }
    }
    // Answered after the write attempt, and with true whether or not it succeeded: the answer
    // means the queue was worked through, not that the file is current.
    for (auto& waiter : idle_waiters) waiter.send(true);
  }
}

void add_text_line(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += '\n';
  out += key;
  out += '=';
  out += value;
}

}  // namespace

// State common to the copies of a handle. The writer thread holds only the channel, not this
// object, so the release of the last handle can run the destructor.
struct DiagnosticsPersister::Shared {
  // Closed on the receiving side at once when there is no writer thread.
  std::shared_ptr<Channel> channel = std::make_shared<Channel>(Channel::kUnbounded);
  mutable std::mutex latest_mutex;
  std::optional<DiagnosticSnapshot> latest;
  // Null stands for system_file_ops(). When set, the object must outlive the writer, which uses it
  // by reference.
  FileOps* ops = nullptr;
  std::thread writer;

  // The last handle is gone: the writer writes what is queued, then ends.
  ~Shared() {
    // Closing comes before joining: the writer blocks in receive() until the sender side closes,
    // so the reverse order would hang here.
    channel->close_sender();
    if (writer.joinable()) writer.join();
  }
};

// captured_at and the optional members are left for the caller. desktop and manager both start out
// as kVersion.
DiagnosticSnapshot make_diagnostic_snapshot(std::string classification) {
  DiagnosticSnapshot snapshot;
  snapshot.classification = std::move(classification);
  snapshot.desktop = std::string(kVersion);
  snapshot.manager = std::string(kVersion);
  snapshot.management_protocol = std::string(kManagementProtocolVersion);
  snapshot.deployment_id = std::string(kDeploymentId);
  snapshot.target = std::string(kPlatformTriple);
  return snapshot;
}

std::expected<std::string, DiagnosticsError> diagnostic_snapshot_to_json(const DiagnosticSnapshot& snapshot) {
  return to_pretty(encode_json(snapshot));
}

std::expected<Json, DiagnosticsError> diagnostic_snapshot_to_value(const DiagnosticSnapshot& snapshot) {
  return sorted_copy(encode_json(snapshot));
}

std::string diagnostic_snapshot_text(const DiagnosticSnapshot& s) {
  std::string out;
  auto required = [&](std::string_view key, std::string_view value) { add_text_line(out, key, value); };
  auto optional = [&](std::string_view key, const std::optional<std::string>& value) {
    // A string that is set but empty is left out too; number below has no such case, so a pid of 0
    // prints as pid=0.
    if (value && !value->empty()) add_text_line(out, key, *value);
  };
  auto number = [&](std::string_view key, const auto& value) {
    if (value) add_text_line(out, key, std::to_string(*value));
  };
  required("schema_version", std::to_string(s.schema_version));
  required("captured_at", s.captured_at);
  required("classification", s.classification);
  required("desktop", s.desktop);
  required("manager", s.manager);
  required("management_protocol", s.management_protocol);
  required("deployment_id", s.deployment_id);
  required("target", s.target);
  optional("router_state", s.router_state);
  optional("owner", s.owner);
  optional("listen_addr", s.listen_addr);
  number("pid", s.pid);
  optional("health_status", s.health_status);
  optional("health_checked_at", s.health_checked_at);
  required("health_stale", s.health_stale ? "true" : "false");
  optional("status_error_code", s.status_error_code);
  optional("status_error_stage", s.status_error_stage);
  optional("health_error_code", s.health_error_code);
  optional("manager_stage", s.manager_stage);
  optional("manager_code", s.manager_code);
  optional("last_error", s.last_error);
  number("os_error", s.os_error);
  optional("listen_refusal", s.listen_refusal);
  optional("recorded_state", s.recorded_state);
  number("recorded_pid", s.recorded_pid);
  optional("recorded_started_at", s.recorded_started_at);
  optional("recorded_executable", s.recorded_executable);
  if (out.size() > kTextLimit) {
    // out[cut] is the first byte to go. If it is a UTF-8 continuation byte, the cut steps back to
    // that character's lead byte: a three-byte character at 16383 to 16385 gives cut 16383, and
    // with the 11-byte mark the text ends at 16394 bytes.
    std::size_t cut = kTextLimit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "[truncated]";
  }
  return out;
}

Decoded<DiagnosticSnapshot> diagnostic_snapshot_from_json(std::string_view bytes) {
  return decode_json_text<DiagnosticSnapshot>(bytes);
}

PrivateFileResult<void> write_diagnostic_snapshot(const DiagnosticSnapshot& snapshot, const fs::path& target,
                                                  FileOps& ops) {
  auto bytes = diagnostic_snapshot_to_json(snapshot);
  if (!bytes) return std::unexpected(PrivateFileError::unavailable(IoError::invalid_data()));
  if (!target.has_parent_path()) return std::unexpected(PrivateFileError::unavailable(IoError::invalid_input()));
  if (auto dir = create_private_dir(target.parent_path(), ops); !dir) return std::unexpected(dir.error());
  WriteOptions options;
  options.temp_prefix = ".last-diagnostics-";
  // A copy for diagnosis, written again by the export: a crash may lose the rename.
  options.sync_folder = false;
  return write_private_file(target, *bytes, options, ops);
}

std::optional<DiagnosticSnapshot> read_diagnostic_snapshot(const fs::path& path, FileOps& ops) {
  ReadOptions options;
  options.max_bytes = kDiagnosticsReadLimit;
  options.ownership = FileOwnership::kCurrentUser;
  auto bytes = read_checked_file(path, options, ops);
  if (!bytes || !bytes->has_value()) return std::nullopt;
  auto snapshot = diagnostic_snapshot_from_json((*bytes)->view());
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

DiagnosticsPersister::DiagnosticsPersister(std::shared_ptr<Shared> shared, fs::path snapshot_path,
                                           std::optional<fs::path> recorded_identity_path)
    : shared_(std::move(shared)),
      snapshot_path_(std::move(snapshot_path)),
      recorded_identity_path_(std::move(recorded_identity_path)) {}

// The copy in memory is set before the send, so latest() sees the snapshot even when the channel
// refuses it. The result tells whether it was queued, not whether it reached the disk.
bool DiagnosticsPersister::record(const DiagnosticSnapshot& snapshot) const {
  if (!shared_) return false;
  {
    std::lock_guard lock(shared_->latest_mutex);
    shared_->latest = snapshot;
  }
  return shared_->channel->send(snapshot);
}

std::optional<DiagnosticSnapshot> DiagnosticsPersister::latest() const {
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->latest_mutex);
  return shared_->latest;
}

std::optional<DiagnosticSnapshot> DiagnosticsPersister::current() const {
  if (auto snapshot = latest()) return snapshot;
  // Until record() has been called, the file left by an earlier run answers instead.
  FileOps& ops = shared_ && shared_->ops != nullptr ? *shared_->ops : system_file_ops();
  return read_diagnostic_snapshot(snapshot_path_, ops);
}

DiagnosticsPersister start_diagnostics_persister(fs::path snapshot_path, std::optional<fs::path> recorded_identity_path,
                                                 const PersisterOptions& options) {
  auto shared = std::make_shared<DiagnosticsPersister::Shared>();
  shared->ops = options.ops;
  bool started = false;
  if (options.start_thread) {
    FileOps& ops = options.ops != nullptr ? *options.ops : system_file_ops();
    try {
      // The thread takes the channel by shared pointer and the path by copy, since snapshot_path
      // is moved into the handle below. Capturing shared itself would keep its count above zero,
      // and its destructor would never run.
      shared->writer = std::thread([channel = shared->channel, path = snapshot_path, &ops] {
        // Linux allows 16 bytes with the terminator; this name's 15 characters just fit, and a
        // longer one would be refused.
        pthread_setname_np(pthread_self(), "lorq-diagnostic");
        persist_loop(*channel, path, ops);
      });
      started = true;
    } catch (const std::system_error&) {
    }
  }
  // With no reader, sends must fail, or snapshots would pile up in the unbounded queue and
  // wait_idle would never return.
  if (!started) shared->channel->close_receiver();
  return DiagnosticsPersister(std::move(shared), std::move(snapshot_path), std::move(recorded_identity_path));
}

void DiagnosticsPersister::wait_idle() const {
  if (!shared_) return;
  auto [waiter, idle] = make_one_shot<bool>();
  // A refused waiter is dropped unanswered: the writer is gone and the wait ends at once.
  if (shared_->channel->send(std::move(waiter))) (void)idle.wait();
}

}  // namespace lorq::diagnostics
