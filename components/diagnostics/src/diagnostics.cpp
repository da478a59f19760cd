#include <lorq/diagnostics/diagnostics.hpp>

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include <lorq/contract/build_identity.hpp>

namespace lorq::contract {

template <>
struct Record<DiagnosticSnapshot> {
  using S = DiagnosticSnapshot;
  static constexpr std::string_view kName = "DiagnosticSnapshot";
  static constexpr bool kDenyUnknown = false;
  static constexpr auto O = FieldMode::kOmitUnset;
  static constexpr auto kFields = std::make_tuple(
      field("schema_version", &S::schema_version), field("captured_at", &S::captured_at),
      field("classification", &S::classification), field("desktop", &S::desktop), field("manager", &S::manager),
      field("management_protocol", &S::management_protocol), field("deployment_id", &S::deployment_id),
      field("target", &S::target), field("router_state", &S::router_state, O), field("owner", &S::owner, O),
      field("listen_addr", &S::listen_addr, O), field("pid", &S::pid, O), field("health_status", &S::health_status, O),
      field("health_checked_at", &S::health_checked_at, O), field("health_stale", &S::health_stale),
      field("status_error_code", &S::status_error_code, O), field("status_error_stage", &S::status_error_stage, O),
      field("health_error_code", &S::health_error_code, O), field("manager_stage", &S::manager_stage, O),
      field("manager_code", &S::manager_code, O), field("last_error", &S::last_error, O),
      field("os_error", &S::os_error, O), field("listen_refusal", &S::listen_refusal, O),
      field("recorded_state", &S::recorded_state, O), field("recorded_pid", &S::recorded_pid, O),
      field("recorded_started_at", &S::recorded_started_at, O),
      field("recorded_executable", &S::recorded_executable, O));
};

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTextLimit = 16384;

// An unbounded queue with one receiver; it closes when the last handle is gone.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<DiagnosticSnapshot> queue;
  bool closed = false;
  bool receiver_alive = false;
  bool busy = false;
};

void persist_loop(const std::shared_ptr<Channel>& channel, const fs::path& snapshot_path, FileOps& ops) {
  while (true) {
    DiagnosticSnapshot newest;
    {
      std::unique_lock lock(channel->mutex);
      channel->changed.wait(lock, [&] { return channel->closed || !channel->queue.empty(); });
      if (channel->queue.empty()) break;
      // Only the newest of what queued up is written.
      newest = std::move(channel->queue.back());
      channel->queue.clear();
      channel->busy = true;
    }
    (void)write_diagnostic_snapshot(newest, snapshot_path, ops);
    {
      std::lock_guard lock(channel->mutex);
      channel->busy = false;
      channel->changed.notify_all();
    }
  }
  std::lock_guard lock(channel->mutex);
  channel->receiver_alive = false;
  channel->changed.notify_all();
}

void add_text_line(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += '\n';
  out += key;
  out += '=';
  out += value;
}

}  // namespace

struct DiagnosticsPersister::Shared {
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  mutable std::mutex latest_mutex;
  std::optional<DiagnosticSnapshot> latest;
  FileOps* ops = nullptr;

  ~Shared() {
    std::lock_guard lock(channel->mutex);
    channel->closed = true;
    channel->changed.notify_all();
  }
};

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

bool DiagnosticsPersister::record(const DiagnosticSnapshot& snapshot) const {
  if (!shared_) return false;
  {
    std::lock_guard lock(shared_->latest_mutex);
    shared_->latest = snapshot;
  }
  auto& channel = *shared_->channel;
  std::lock_guard lock(channel.mutex);
  if (!channel.receiver_alive) return false;
  channel.queue.push_back(snapshot);
  channel.changed.notify_all();
  return true;
}

std::optional<DiagnosticSnapshot> DiagnosticsPersister::latest() const {
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->latest_mutex);
  return shared_->latest;
}

std::optional<DiagnosticSnapshot> DiagnosticsPersister::current() const {
  if (auto snapshot = latest()) return snapshot;
  FileOps& ops = shared_ && shared_->ops != nullptr ? *shared_->ops : system_file_ops();
  return read_diagnostic_snapshot(snapshot_path_, ops);
}

DiagnosticsPersister start_diagnostics_persister(fs::path snapshot_path, std::optional<fs::path> recorded_identity_path,
                                                 const PersisterOptions& options) {
  auto shared = std::make_shared<DiagnosticsPersister::Shared>();
  shared->ops = options.ops;
  if (options.start_thread) {
    auto channel = shared->channel;
    FileOps& ops = options.ops != nullptr ? *options.ops : system_file_ops();
    channel->receiver_alive = true;
    try {
      // Never joined: the thread ends by itself once every handle is gone.
      std::thread([channel, path = snapshot_path, &ops] {
        pthread_setname_np(pthread_self(), "lorq-diagnostic");
        persist_loop(channel, path, ops);
      }).detach();
    } catch (const std::system_error&) {
      channel->receiver_alive = false;
    }
  }
  return DiagnosticsPersister(std::move(shared), std::move(snapshot_path), std::move(recorded_identity_path));
}

void DiagnosticsPersister::wait_idle() const {
  if (!shared_) return;
  auto& channel = *shared_->channel;
  std::unique_lock lock(channel.mutex);
  channel.changed.wait(lock, [&] { return !channel.receiver_alive || (channel.queue.empty() && !channel.busy); });
}

}  // namespace lorq::contract
