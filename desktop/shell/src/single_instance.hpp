#pragma once
// One running instance per user.
//
// The first instance takes an exclusive lock (an open-file-description lock on byte 0 of a
// lock file) and listens on a Unix socket beside it. A later start finds the lock taken,
// connects to the socket, sends its arguments and working directory as one JSON line, waits
// for "ok" and ends. Both sides check that the peer runs as the same user. The files live in
// $XDG_RUNTIME_DIR when it is a private directory of ours, else in the data folder.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <lorq/platform/file_lock.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::shell::detail {

struct InstancePaths {
  std::filesystem::path lock;
  std::filesystem::path socket;
};

// `runtime_dir` is the value of $XDG_RUNTIME_DIR (null when unset). The data folder is created
// owner-only when it is the one chosen.
[[nodiscard]] std::expected<InstancePaths, std::string> choose_instance_paths(
    std::string_view identifier, const char* runtime_dir, const std::optional<std::filesystem::path>& data_dir,
    platform::FileOps& ops = platform::system_file_ops());

struct Activation {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const Activation&) const = default;
};

// One JSON line: {"args":[...],"cwd":"..."} and a line feed. Text that is not UTF-8 is
// replaced, so any argument can be carried.
[[nodiscard]] std::string encode_activation(const Activation& activation);
// The line without its line feed.
[[nodiscard]] std::expected<Activation, std::string> decode_activation(std::string_view line);

// The first instance: holds the lock and the listening socket until destroyed.
class PrimaryInstance {
 public:
  PrimaryInstance(platform::FileLock lock, platform::UniqueFd listener, std::filesystem::path socket_path);
  // Only before `start`: the serving thread keeps the address of this object.
  PrimaryInstance(PrimaryInstance&& other) noexcept;
  PrimaryInstance& operator=(PrimaryInstance&&) = delete;
  PrimaryInstance(const PrimaryInstance&) = delete;
  ~PrimaryInstance();

  // Serves activations on the thread "lorq-instance"; every valid one is handed to
  // `on_activation` on that thread after the second instance has been answered.
  [[nodiscard]] std::expected<void, std::string> start(std::function<void(Activation)> on_activation);
  // Ends the thread, removes the socket and releases the lock. Idempotent.
  void stop();

 private:
  void serve(const std::function<void(Activation)>& on_activation);
  void answer_one(int connection, const std::function<void(Activation)>& on_activation);

  platform::FileLock lock_;
  platform::UniqueFd listener_;
  platform::UniqueFd wake_;  // eventfd that ends the serving thread
  std::filesystem::path socket_path_;
  std::thread thread_;
};

struct SecondaryInstance {};

using InstanceClaim = std::variant<PrimaryInstance, SecondaryInstance>;

// Takes the lock and listens, or finds another instance holding it.
[[nodiscard]] std::expected<InstanceClaim, std::string> claim_instance(
    const InstancePaths& paths, platform::FileOps& ops = platform::system_file_ops());

struct NotifyOptions {
  // The first instance may hold the lock a moment before it listens.
  int attempts = 50;
  std::chrono::milliseconds retry_delay{100};
  std::chrono::milliseconds io_timeout{5000};
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
  };
};

// Hands `activation` to the running instance and waits for its answer.
[[nodiscard]] std::expected<void, std::string> notify_primary(const std::filesystem::path& socket,
                                                              const Activation& activation,
                                                              const NotifyOptions& options = {});

}  // namespace lorq::shell::detail
