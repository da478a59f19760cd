/*
 * Turns an event into a checked, redacted JSON line, passes it through a bounded queue to a writer
 * thread, and reads such lines back as records. On the caller's thread `log_app_event` builds the
 * line, asks `admit` whether it comes too soon after a similar one, and sends it; `Writer` then
 * appends it and rotates the files. Process-wide state sits in three function-local statics, the
 * installed logger, the recent keys and the operation id, each behind its own mutex.
 * `init_app_log` has to succeed before events are kept, because without an installed logger they
 * are discarded. Reading flushes first, so records queued earlier are already in the files.
 */
#include <lorq/diagnostics/app_log.hpp>

#include <lorq/platform/private_file.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <variant>

#include <lorq/contract/bounded_queue.hpp>
#include <lorq/contract/build_identity.hpp>
#include <lorq/contract/codec.hpp>
#include <lorq/contract/one_shot.hpp>
#include <lorq/contract/redaction.hpp>
#include <lorq/contract/uuid.hpp>

namespace lorq::diagnostics {

using contract::as_bytes;
using contract::BoundedQueue;
using contract::Clock;
using contract::format_rfc3339;
using contract::is_valid_utf8;
using contract::Json;
using contract::JsonReadOptions;
using contract::kArch;
using contract::kOs;
using contract::kVersion;
using contract::make_one_shot;
using contract::new_uuid_text;
using contract::OneShotSender;
using contract::parse_rfc3339;
using contract::parse_uuid;
using contract::read_json;
using contract::redact_text;
using contract::system_clock;
using contract::Timestamp;
using contract::to_compact;
using platform::create_private_dir;
using platform::FileOps;
using platform::open_regular_file;
using platform::system_file_ops;
using platform::UniqueFd;

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kLevels = {"info", "warn", "error", "debug"};
constexpr std::array<std::string_view, 4> kOutcomes = {"success", "failure", "denied", "cancelled"};
// Both the building and the parsing of a line check against this list: an event missing here is
// dropped without a report, and removing a name makes lines already on disk unreadable. Keep the
// array size equal to the number of names, since a larger one would leave empty entries that match
// an empty event.
constexpr std::array<std::string_view, 32> kEvents = {
    "app.starting",
    "app.ready",
    "app.quit",
    "app.quit_requested",
    "app.quit_cancelled",
    "app.instance_activated",
    "app.window_shown",
    "app.window_hidden",
    "app.download_refused",
    "command.failed",
    "router.start_requested",
    "router.start_finished",
    "router.stop_requested",
    "router.stop_finished",
    "agent.finished",
    "usage.fetched",
    "settings.changed",
    "identity.changed",
    "credential.changed",
    "workbench.finished",
    "update.check_started",
    "update.check_finished",
    "update.available",
    "update.preflight",
    "update.install_requested",
    "update.download_started",
    "update.download_milestone",
    "update.download_finished",
    "update.verify_failed",
    "update.install_failed",
    "update.restart_blocked",
    "update.succeeded",
};
constexpr std::array<std::string_view, 9> kComponents = {"lifecycle", "command",    "router",  "agent",    "settings",
                                                         "identity",  "credential", "updater", "workbench"};
// 24 hours in milliseconds (24 * 3,600 * 1,000). A longer duration is left out of the line, but
// the rest of the record is still written.
constexpr std::uint64_t kMaxDurationMs = 86'400'000;
// How long a key stays in the recent list. It must not be shorter than `kWindowDebounce`, or
// window keys would be erased before their debounce had run out.
constexpr auto kRecentWindow = std::chrono::seconds(30);
constexpr auto kWindowDebounce = std::chrono::seconds(2);

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// True for an empty text, so callers that need at least one character test for that themselves.
bool all_of(std::string_view text, bool (*ok)(char)) {
  return std::all_of(text.begin(), text.end(), [ok](char c) { return ok(c); });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_snake(char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '_'; }
bool is_upper_code(char c) { return (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_'; }

// Accepts exactly three dot-separated runs of digits. For "1.20.3" each dot closes a non-empty
// run, giving `runs` = 2, and the last run has length 1, so it passes. "1.2" ends with `runs` = 1,
// "1..2" meets a dot with `run` = 0, and "1.2.3-beta" contains another character, so all three
// fail.
bool is_version_text(std::string_view value) {
  int runs = 0;
  std::size_t run = 0;
  for (char c : value) {
    if (is_digit(c)) {
      ++run;
    } else if (c == '.') {
      if (run == 0) return false;
      ++runs;
      run = 0;
    } else {
      return false;
    }
  }
  return run > 0 && runs == 2;
}

// Looks for the markers anywhere in the text, ignoring the case of ASCII letters: "Bearer x"
// matches, and so does "task-1" because it contains "sk-". Used on single detail values, where a
// match drops the value, and on the finished line, where it drops the record.
bool has_secret_marker(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("sk-") != std::string::npos || lower.find("begin private") != std::string::npos ||
         lower.find("begin certificate") != std::string::npos || lower.find("bearer ") != std::string::npos;
}

// The recent-key list of the rate limit and the window debounce.
struct RecentKeys {
  std::mutex mutex;
  // In order of insertion; the same code key may occur more than once. The list has no fixed size
  // and shrinks only when `admit` removes old entries or `init_app_log` clears it.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> entries;
};

RecentKeys& recent_keys() {
  static RecentKeys keys;
  return keys;
}

// Kept apart from the logger, so an operation id set before `init_app_log`, or under an earlier
// logger, carries over to the next one.
struct OperationId {
  std::mutex mutex;
  std::optional<std::string> value;
};

OperationId& operation_id_slot() {
  static OperationId slot;
  return slot;
}

// True when the record may be written; records its keys.
bool admit(const AppLogEvent& event, std::chrono::steady_clock::time_point now) {
  auto& keys = recent_keys();
  std::lock_guard lock(keys.mutex);
  // Pruning comes first, so whatever the searches below find is less than 30 seconds old.
  std::erase_if(keys.entries, [&](const auto& entry) { return now - entry.second >= kRecentWindow; });
  auto find = [&](std::string_view key) {
    return std::find_if(keys.entries.begin(), keys.entries.end(), [&](const auto& e) { return e.first == key; });
  };
  if (event.code && is_log_code(*event.code)) {
    // The stage is part of the key: the same code at two stages gives two keys, such as
    // "code|TIMEOUT|connect" and "code|TIMEOUT|read". With no usable stage the key ends at the
    // second bar.
    std::string key = "code|" + std::string(*event.code) + "|";
    if (event.stage && is_log_stage(*event.stage)) key += *event.stage;
    // Only "command.failed" is held back here, but other events leave their code key too. A
    // "router.start_finished" with some code and stage therefore silences a "command.failed" with
    // the same pair for the next 30 seconds.
    if (event.event == "command.failed") {
      // Returns before a new entry is added, so a refused repeat does not lengthen the wait: after
      // a first failure at 0 s, one at 10 s is dropped and one at 30 s is admitted.
      if (find(key) != keys.entries.end()) return false;
    }
    keys.entries.emplace_back(std::move(key), now);
  }
  // Shown and hidden are debounced separately, as the key is the full event name.
  if (event.event.starts_with("app.window_")) {
    auto it = find(event.event);
    if (it != keys.entries.end()) {
      // The stored time is that of the last admitted event. With one admitted at 0 s, another at
      // 1.5 s is dropped and one at 2 s passes, after which the count starts again from 2 s.
      if (now - it->second < kWindowDebounce) return false;
      it->second = now;
    } else {
      keys.entries.emplace_back(std::string(event.event), now);
    }
  }
  return true;
}

// --- the writer ------------------------------------------------------------------------

// `done` is open for wait_for_write and flush: the writer answers once the line is on disk.
struct LineMessage {
  std::string line;
  OneShotSender<bool> done;
};
struct FlushMessage {
  OneShotSender<bool> done;
};
using Message = std::variant<LineMessage, FlushMessage>;
// Ordinary senders never wait: a full queue drops their record.
using Channel = BoundedQueue<Message>;

// Opens app.log for appending, created owner-only; an existing file is made owner-only
// too (a failure there is ignored).
std::optional<UniqueFd> open_log(FileOps& ops, const fs::path& path) {
  // `O_APPEND` puts each write at the current end of the file, and `O_NOFOLLOW` refuses a symbolic
  // link in the place of the log itself.
  auto fd = open_regular_file(ops, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!fd) return std::nullopt;
  (void)ops.fchmod(fd->get(), 0600);
  return std::move(*fd);
}

// Owns the descriptor and the running size, and is used by the writer thread alone once started,
// so it needs no lock. An invalid `fd_` means a rotation did not finish; until a later one
// succeeds, lines are discarded.
class Writer {
 public:
  // `size` is the length the open file already has, so the limit also counts what earlier runs
  // wrote. `ops` is kept by reference and has to outlive the thread.
  Writer(fs::path dir, FileOps& ops, UniqueFd fd, std::uint64_t size, std::uint64_t limit)
      : dir_(std::move(dir)), ops_(ops), fd_(std::move(fd)), size_(size), limit_(limit) {}

  void run(Channel& channel) {
    // Messages are handled one at a time in queue order, which is what lets a flush vouch for the
    // lines queued ahead of it. The loop ends once the channel has been closed and emptied.
    while (auto message = channel.receive()) {
      if (auto* flush = std::get_if<FlushMessage>(&*message)) {
        if (fd_.valid()) (void)ops_.fsync(fd_.get());
        flush->done.send(true);
        continue;
      }
      auto& line = std::get<LineMessage>(*message);
      write_line(line.line);
      // Ordinary lines carry an empty sender, so they skip the fsync and its cost; only a waiting
      // producer pays for it.
      if (line.done.open()) {
        if (fd_.valid()) (void)ops_.fsync(fd_.get());
        line.done.send(true);
      }
    }
    if (fd_.valid()) (void)ops_.close(std::move(fd_));
  }

 private:
  void write_line(const std::string& line) {
    // The builder allows at most 2,047 bytes and `log_app_event` adds the line feed, so the
    // longest line is exactly 2,048 bytes and still passes.
    if (line.empty() || line.size() > kAppLogMaxLine || line.back() != '\n') return;
    // A file may reach the limit but not pass it: at 5,242,000 bytes a line of 880 still fits,
    // while one of 900 rotates first and the new file starts with those 900. An empty file is not
    // rotated, so a limit smaller than one line does not cause a rotation that gains nothing.
    if (size_ > 0 && size_ + line.size() > limit_) rotate();
    if (!fd_.valid()) return;
    if (write_all(line)) size_ += line.size();
  }

  // A write may take only part of the data, so the loop goes on with the remainder. An interrupted
  // call is repeated; any other error gives up on the line.
  bool write_all(std::string_view bytes) {
    auto data = as_bytes(bytes);
    while (!data.empty()) {
      auto written = ops_.write(fd_.get(), data);
      if (!written) {
        if (written.error().is_os(EINTR)) continue;
        return false;
      }
      data = data.subspan(*written);
    }
    return true;
  }

  bool exists(const fs::path& path) { return ops_.lstat(path).has_value(); }

  // Shifts the files from the oldest end: app.log.2 is removed, app.log.1 takes its place, then
  // app.log becomes app.log.1. In the opposite order a rename would overwrite a file that had not
  // been moved yet. Missing files are skipped, so the first rotation works with app.log alone.
  void rotate() {
    const fs::path current = dir_ / "app.log";
    const fs::path first = dir_ / "app.log.1";
    const fs::path second = dir_ / "app.log.2";
    if (fd_.valid()) {
      (void)ops_.fsync(fd_.get());
      (void)ops_.close(std::move(fd_));
    }
    (void)ops_.unlink(second);
    if (exists(first) && !ops_.rename(first, second) && exists(first)) {
      // Renaming app.log over a surviving app.log.1 would lose it: stay closed and try
      // again with the next line that passes the limit.
      return;
    }
    if (exists(current) && !ops_.rename(current, first)) return;
    auto fd = open_log(ops_, current);
    if (!fd) return;
    fd_ = std::move(*fd);
    // Reset only after the new file is open. When a step above returns early the old size stays,
    // and that is what makes a later line try the rotation again.
    size_ = 0;
  }

  fs::path dir_;
  FileOps& ops_;
  UniqueFd fd_;
  std::uint64_t size_;
  std::uint64_t limit_;
};

// The producer side: it owns the thread and shares the channel with it. `Writer` is moved into the
// thread, so the two sides meet only in the queue.
class AppLogger {
 public:
  AppLogger(fs::path dir, const Clock& clock, std::string session_id)
      : dir_(std::move(dir)), clock_(clock), session_id_(std::move(session_id)) {}

  // The writer takes what is queued, then ends; it never holds a logger, so this never
  // runs on the writer thread itself.
  ~AppLogger() {
    // Closing has to come before the join, otherwise the writer would go on waiting for messages
    // and the join would not return.
    channel_->close_sender();
    if (thread_.joinable()) thread_.join();
  }

  bool start(std::unique_ptr<Writer> writer) {
    // Creating a thread can throw when the system has no resources left; this turns it into a
    // plain false, on which `init_app_log` leaves no logger installed.
    try {
      thread_ = std::thread([channel = channel_, writer = std::move(writer)] {
        // Linux allows 15 characters and a terminating null in a thread name. This one has exactly
        // 15, so a longer name would be refused and the result is not checked.
        pthread_setname_np(pthread_self(), "desktop-app-log");
        writer->run(*channel);
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void send(std::string line, bool wait) {
    if (!wait) {
      (void)channel_->try_send(LineMessage{std::move(line), {}});
      return;
    }
    // A waiting producer uses `send` instead of `try_send`, so its record is not dropped for a
    // full queue. It waits for the answer only if the channel took the message, since otherwise
    // none would come.
    auto [done, written] = make_one_shot<bool>();
    if (channel_->send(LineMessage{std::move(line), std::move(done)})) written.wait();
  }

  // Takes the same queue as the lines, so by the time the answer arrives the writer has dealt with
  // whatever was queued before it.
  void flush() {
    auto [done, written] = make_one_shot<bool>();
    if (channel_->send(FlushMessage{std::move(done)})) written.wait();
  }

  [[nodiscard]] const fs::path& dir() const { return dir_; }
  [[nodiscard]] const Clock& clock() const { return clock_; }
  [[nodiscard]] const std::string& session_id() const { return session_id_; }

 private:
  fs::path dir_;
  // A reference, so a clock passed in the options has to outlive the logger.
  const Clock& clock_;
  std::string session_id_;
  // Shared with the thread's closure, which holds its own reference for as long as it runs.
  std::shared_ptr<Channel> channel_ = std::make_shared<Channel>(kAppLogQueueCapacity);
  std::thread thread_;
};

struct Slot {
  std::shared_mutex mutex;
  std::shared_ptr<AppLogger> logger;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

// Hands out a shared owner, so a logger that is replaced meanwhile stays alive until the caller
// has finished with it. If that caller is the last owner, the draining and joining happen on its
// thread.
std::shared_ptr<AppLogger> current_logger() {
  std::shared_lock lock(slot().mutex);
  return slot().logger;
}

void install(std::shared_ptr<AppLogger> logger) {
  // Declared outside the inner block so that it is destroyed after the lock is released. Joining
  // under the lock would hold up every caller of `current_logger` until the old queue was written.
  std::shared_ptr<AppLogger> earlier;
  {
    std::unique_lock lock(slot().mutex);
    earlier = std::move(slot().logger);
    slot().logger = std::move(logger);
  }
  // `earlier` drains and joins its writer here, outside the lock.
}

// Reads a log file whole; nullopt when it is missing, unreadable, huge or not UTF-8.
std::optional<std::string> read_log_file(const fs::path& path) {
  // Without O_NONBLOCK a FIFO in the file's place would hold the open until a writer came.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The ceiling is four times the default limit, 20,971,520 bytes, whatever `size_limit` the
  // logger was given. A directory, FIFO or device is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > 4 * kAppLogSizeLimit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked again while reading, because the file can grow after `fstat` reported its size.
    if (text.size() > 4 * kAppLogSizeLimit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

// The first character must be a capital letter, so "E_1" passes while "1_E" and "_E" do not.
bool is_log_code(std::string_view code) {
  return !code.empty() && code.size() <= 64 && code[0] >= 'A' && code[0] <= 'Z' && all_of(code, is_upper_code);
}

bool is_log_stage(std::string_view stage) {
  return !stage.empty() && stage.size() <= 64 && stage[0] >= 'a' && stage[0] <= 'z' && all_of(stage, is_snake);
}

// Each known key has its own rule and an unknown key is refused, so a new detail key needs a
// branch here before it can appear in the log or be read back.
bool is_accepted_detail(std::string_view key, std::string_view value) {
  if (key == "agent") return value == "claude" || value == "opencode" || value == "codex";
  if (key == "total" || key == "count" || key == "bytes" || key == "os_error" || key == "downloaded") {
    // Twenty digits are enough for the largest unsigned 64-bit number, 18,446,744,073,709,551,615.
    return !value.empty() && value.size() <= 20 && all_of(value, is_digit);
  }
  if (key == "period") {
    constexpr std::array<std::string_view, 8> periods = {"1h",  "7d",    "12h",       "24h",
                                                         "30d", "today", "this_week", "this_month"};
    return in_list(periods, value);
  }
  if (key == "enabled") return value == "true" || value == "false";
  if (key == "version") return is_version_text(value);
  if (key == "language") return value == "en" || value == "zh-CN";
  if (key == "state" || key == "owner" || key == "phase" || key == "result" || key == "listen_refusal") {
    return !value.empty() && value.size() <= 32 && all_of(value, is_snake);
  }
  return false;
}

Json app_log_record_json(const AppLogRecord& record) {
  Json out = Json::object();
  out["ts"] = record.ts;
  out["level"] = record.level;
  out["event"] = record.event;
  out["component"] = record.component;
  if (record.code) out["code"] = *record.code;
  if (record.stage) out["stage"] = *record.stage;
  out["outcome"] = record.outcome;
  if (record.duration_ms) out["duration_ms"] = *record.duration_ms;
  if (record.detail) {
    Json detail = Json::object();
    for (const auto& [key, value] : *record.detail) detail[key] = value;
    out["detail"] = std::move(detail);
  }
  return out;
}

std::optional<std::string> build_app_log_line(const AppLogEvent& event, Timestamp now, std::string_view session_id,
                                              std::optional<std::string_view> operation_id) {
  // A value outside these four vocabularies rejects the whole record. The optional members below
  // are treated more gently: one that does not fit is replaced or left out.
  if (!in_list(kLevels, event.level) || !in_list(kOutcomes, event.outcome) || !in_list(kEvents, event.event) ||
      !in_list(kComponents, event.component)) {
    return std::nullopt;
  }
  // Built in a sorted map: the line's members are in ascending key order.
  std::map<std::string, Json> members;
  members["ts"] = format_rfc3339(now, 3);
  members["level"] = std::string(event.level);
  members["event"] = std::string(event.event);
  members["component"] = std::string(event.component);
  // A code that breaks the pattern is still reported as present, under a fixed name, without
  // copying its text into the log.
  if (event.code) members["code"] = is_log_code(*event.code) ? std::string(*event.code) : "UNCLASSIFIED";
  if (event.stage && is_log_stage(*event.stage)) members["stage"] = std::string(*event.stage);
  members["session_id"] = std::string(session_id);
  if (operation_id && parse_uuid(*operation_id)) members["operation_id"] = std::string(*operation_id);
  members["app_version"] = std::string(kVersion);
  members["os"] = std::string(kOs);
  members["arch"] = std::string(kArch);
  members["outcome"] = std::string(event.outcome);
  if (event.duration_ms && *event.duration_ms <= kMaxDurationMs) members["duration_ms"] = *event.duration_ms;
  std::map<std::string, std::string> detail;
  for (const auto& [key, value] : event.detail) {
    if (!is_accepted_detail(key, value)) continue;
    if (redact_text(value) != value || has_secret_marker(value)) continue;
    // The last accepted value of a repeated key wins. A refused value does not erase an earlier
    // one: count=3 followed by count=abc keeps 3.
    detail.insert_or_assign(std::string(key), std::string(value));
  }
  if (!detail.empty()) {
    Json object = Json::object();
    for (const auto& [key, value] : detail) object[key] = value;
    members["detail"] = std::move(object);
  }
  Json line = Json::object();
  for (auto& [key, value] : members) line[key] = std::move(value);
  // Redaction runs over the complete line as well, catching what shows up only once the members
  // stand together. The tests below look at the redacted text because that is what will be
  // written, and one byte of the limit is kept free for the line feed.
  std::string text = redact_text(to_compact(line));
  if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos ||
      text.size() > kAppLogMaxLine - 1 || has_secret_marker(text)) {
    return std::nullopt;
  }
  return text;
}

// Stricter than the builder in one respect: a code or stage that is present but malformed makes
// the whole line invalid. The session and operation ids, version, system and architecture are not
// checked or kept.
std::optional<AppLogRecord> parse_app_log_line(std::string_view line) {
  JsonReadOptions options;
  options.refuse_duplicate_keys = false;
  auto value = read_json(line, options);
  if (!value || !value->is_object()) return std::nullopt;
  const Json& v = *value;
  auto text_member = [&](const char* key) -> const std::string* {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  AppLogRecord record;
  const std::string* ts = text_member("ts");
  if (ts == nullptr || !parse_rfc3339(*ts)) return std::nullopt;
  record.ts = *ts;
  const std::string* level = text_member("level");
  const std::string* event = text_member("event");
  const std::string* component = text_member("component");
  const std::string* outcome = text_member("outcome");
  if (level == nullptr || !in_list(kLevels, *level) || event == nullptr || !in_list(kEvents, *event) ||
      component == nullptr || !in_list(kComponents, *component) || outcome == nullptr ||
      !in_list(kOutcomes, *outcome)) {
    return std::nullopt;
  }
  record.level = *level;
  record.event = *event;
  record.component = *component;
  record.outcome = *outcome;
  if (v.contains("code")) {
    const std::string* code = text_member("code");
    if (code == nullptr || !is_log_code(*code)) return std::nullopt;
    record.code = *code;
  }
  if (v.contains("stage")) {
    const std::string* stage = text_member("stage");
    if (stage == nullptr || !is_log_stage(*stage)) return std::nullopt;
    record.stage = *stage;
  }
  if (auto it = v.find("duration_ms"); it != v.end()) {
    // Accepts whole numbers from zero up, however the parser stored them; -1 and 1.5 make the line
    // invalid. The 24-hour bound of the builder is not applied here.
    if (it->is_number_unsigned()) {
      record.duration_ms = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      record.duration_ms = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else {
      return std::nullopt;
    }
  }
  if (auto it = v.find("detail"); it != v.end()) {
    if (!it->is_object()) return std::nullopt;
    std::map<std::string, std::string> detail;
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) return std::nullopt;
      const auto& text = value.get_ref<const std::string&>();
      // A text value that is not accepted is skipped and the record survives, whereas a value that
      // is not a string rejects the line. If nothing is left, `detail` stays absent instead of
      // becoming an empty map.
      if (is_accepted_detail(key, text)) detail[key] = text;
    }
    if (!detail.empty()) record.detail = std::move(detail);
  }
  return record;
}

void init_app_log(const fs::path& log_dir, const AppLogOptions& options) {
  FileOps& ops = options.files != nullptr ? *options.files : system_file_ops();
  const Clock& clock = options.clock != nullptr ? *options.clock : system_clock();
  // Installing null also removes an earlier logger, so after a failed start events do not go on
  // into the old folder.
  auto fail = [] { install(nullptr); };
  // Owner-only, also when the folder was there already with a wider mode.
  if (!create_private_dir(log_dir, ops)) return fail();
  auto fd = open_log(ops, log_dir / "app.log");
  if (!fd) return fail();
  auto stat = ops.fstat(fd->get());
  std::uint64_t size = stat ? stat->size : 0;
  std::string session = new_uuid_text();
  if (session.empty()) return fail();
  auto logger = std::make_shared<AppLogger>(log_dir, clock, std::move(session));
  if (!logger->start(std::make_unique<Writer>(log_dir, ops, std::move(*fd), size, options.size_limit))) {
    return fail();
  }
  {
    // Keys noted under an earlier logger would otherwise suppress the first records of the new
    // one.
    std::lock_guard lock(recent_keys().mutex);
    recent_keys().entries.clear();
  }
  install(std::move(logger));
}

void shutdown_app_log() { install(nullptr); }

void log_app_event(const AppLogEvent& event) {
  auto logger = current_logger();
  if (!logger) return;
  std::optional<std::string> operation_id;
  {
    // Copied under the lock and used after it is released, so building the line does not hold up
    // `new_log_operation_id`.
    std::lock_guard lock(operation_id_slot().mutex);
    operation_id = operation_id_slot().value;
  }
  auto line = build_app_log_line(event, logger->clock().now(), logger->session_id(), operation_id);
  if (!line) return;
  // Comes after the line has been built, so a record that fails validation leaves no key behind to
  // suppress a later valid one. The monotonic clock keeps the intervals right when the wall clock
  // is changed.
  if (!admit(event, logger->clock().monotonic_now())) return;
  line->push_back('\n');
  logger->send(std::move(*line), event.wait_for_write);
}

void flush_app_log() {
  if (auto logger = current_logger()) logger->flush();
}

std::vector<AppLogRecord> read_app_log(std::size_t limit) {
  flush_app_log();
  auto logger = current_logger();
  if (!logger || limit == 0) return {};
  std::vector<std::string> lines;
  // From the oldest file to the newest, so the collected lines are already in the order of the
  // result. A missing or unreadable file is skipped.
  for (const char* name : {"app.log.2", "app.log.1", "app.log"}) {
    auto text = read_log_file(logger->dir() / name);
    if (!text) continue;
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      // A last line without a line feed is still taken; if it is only a fragment, parsing rejects
      // it.
      if (end == std::string::npos) end = text->size();
      std::string_view line(text->data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) lines.emplace_back(line);
      start = end + 1;
    }
  }
  std::size_t first = lines.size() > limit ? lines.size() - limit : 0;
  std::vector<AppLogRecord> records;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (auto record = parse_app_log_line(lines[i])) records.push_back(std::move(*record));
  }
  return records;
}

void new_log_operation_id() {
  std::string id = new_uuid_text();
  std::lock_guard lock(operation_id_slot().mutex);
  // If no id could be generated, the previous one stays in use.
  if (!id.empty()) operation_id_slot().value = std::move(id);
}

std::string app_log_session_id() {
  auto logger = current_logger();
  return logger ? logger->session_id() : std::string();
}

}  // namespace lorq::diagnostics
