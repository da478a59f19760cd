#pragma once
// The workbench store: index.json and the assets folder under "image-workbench".
//
// The store is in one of three states: loaded contents, corrupt (the index cannot be
// read) or incompatible (written for a newer reader). In the two latter states it hands
// out no contents and commits nothing; only a rebuild replaces the file.
//
// Every change of the records goes through `modify`: one lock is held from the copy to the
// end of the commit, so overlapping changes never lose each other's work and the file and
// memory always hold the same contents. A second, short lock guards the in-memory state
// for readers. Both are safe from any thread; no operation keeps a file open between calls.
//
// The folder is owner-only (0700) and its files 0600. Image files are written to a
// temporary file and renamed into place.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <lorq/contract/time.hpp>
#include <lorq/platform/file_ops.hpp>
#include <lorq/workbench/error_kind.hpp>
#include <lorq/workbench/image.hpp>
#include <lorq/workbench/records.hpp>

namespace lorq::workbench {

struct WorkbenchStoreOptions {
  // The system clock when null; must outlive the store.
  const contract::Clock* clock = nullptr;
  // The system's file operations when null; must outlive the store.
  platform::FileOps* files = nullptr;
};

// "prefix_" and a fresh version-4 UUID in lower-case hyphenated form.
std::string new_workbench_id(std::string_view prefix);
// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string workbench_asset_id(std::string_view bytes);
// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, the fewest that hold it.
std::string workbench_timestamp(contract::Timestamp at);
// The text trimmed of Unicode white space, its first 18 user-perceived characters, or
// "新对话" when nothing is left.
std::string derive_conversation_title(std::string_view text);

inline constexpr std::string_view kDefaultConversationTitle = "新对话";

// A change of one conversation option: leave it, or set it (to a text or to none).
template <class T>
struct OptionChange {
  bool set = false;
  T value{};
};

class WorkbenchStore {
 public:
  // Creates the folders (kStoreCorrupt when one cannot be made) and reads index.json:
  // a missing file is an empty store; an unreadable one marks the store corrupt or
  // incompatible. A readable index is marked for interrupted work, written back, and the
  // assets folder swept of files that no record names.
  static WorkbenchResult<std::unique_ptr<WorkbenchStore>> load(const WorkbenchStorePaths& paths,
                                                               WorkbenchStoreOptions options = {});

  [[nodiscard]] const WorkbenchStorePaths& paths() const { return paths_; }

  // A deep copy of the contents; kStoreCorrupt or kStoreIncompatible in those states.
  [[nodiscard]] WorkbenchResult<Snapshot> snapshot() const;
  [[nodiscard]] bool is_corrupt() const;
  [[nodiscard]] bool is_incompatible() const;

  // One serialised change: copy, `change` the copy, then commit it when `change` answers
  // true (false leaves the store untouched and answers the copy). A kind from `change`
  // ends the change without a commit.
  using Change = std::function<WorkbenchResult<bool>(Snapshot&)>;
  WorkbenchResult<Snapshot> modify(const Change& change);

  // Writes `snapshot` whole and makes it the contents (the version rule applied first).
  WorkbenchResult<Snapshot> commit(Snapshot snapshot);

  // An empty index, an emptied assets folder, the loaded state.
  WorkbenchResult<Snapshot> rebuild();

  // Conversation operations.
  WorkbenchResult<Conversation> create_conversation(std::optional<std::string> chat_model,
                                                    std::optional<std::string> image_model, std::string size);
  WorkbenchResult<Snapshot> select_conversation(std::string_view id);
  WorkbenchResult<Snapshot> set_conversation_options(std::string_view id,
                                                     OptionChange<std::optional<std::string>> chat_model,
                                                     OptionChange<std::optional<std::string>> image_model,
                                                     OptionChange<std::string> size);
  WorkbenchResult<Snapshot> delete_conversation(std::string_view id);

  // Asset operations.
  WorkbenchResult<AssetMeta> store_asset(ValidatedImage image, std::string_view source);
  WorkbenchResult<std::pair<AssetMeta, std::string>> read_asset(std::string_view id) const;

  // Message and job transitions of an operation; an id that names nothing changes nothing
  // and still commits.
  WorkbenchResult<Snapshot> append_exchange(std::string_view conversation_id, bool retitle, std::string_view text,
                                            std::string_view user_message_id, std::string_view assistant_message_id,
                                            std::optional<std::string> reference_asset_id);
  struct JobRequest {
    std::string action;
    std::string prompt;
    std::string size;
  };
  // Sets the answer text; adds one "running" job a request (ids appended to `job_ids`).
  WorkbenchResult<Snapshot> record_answer(std::string_view message_id, std::string_view visible_text,
                                          const std::vector<JobRequest>& requests, std::vector<std::string>& job_ids);
  WorkbenchResult<Snapshot> clear_message_phase(std::string_view message_id);
  WorkbenchResult<Snapshot> fail_message(std::string_view message_id, WorkbenchErrorKind kind);
  WorkbenchResult<Snapshot> set_job_result(std::string_view job_id, std::string_view status,
                                           std::optional<std::string> output_asset_id,
                                           std::optional<WorkbenchErrorKind> kind);
  WorkbenchResult<Snapshot> reset_job(std::string_view job_id);
  // At an exit request: running jobs and the messages waiting on them become interrupted.
  WorkbenchResult<Snapshot> interrupt_running_jobs();

  [[nodiscard]] std::string now_text() const;

 private:
  struct Corrupt {};
  struct Incompatible {};
  using State = std::variant<Snapshot, Corrupt, Incompatible>;

  WorkbenchStore(WorkbenchStorePaths paths, WorkbenchStoreOptions options, State state);
  WorkbenchResult<Snapshot> snapshot_locked() const;
  WorkbenchResult<Snapshot> commit_locked(Snapshot snapshot);
  WorkbenchResult<void> write_index(const Snapshot& snapshot);
  WorkbenchResult<void> write_file(const std::filesystem::path& target, std::string_view bytes);
  WorkbenchResult<void> ensure_dirs();
  void sweep(const Snapshot& snapshot);
  platform::FileOps& files() const;

  WorkbenchStorePaths paths_;
  WorkbenchStoreOptions options_;
  // Held from copy to commit by every change.
  std::mutex modify_mutex_;
  // Held only while the state is copied, tested or replaced.
  mutable std::mutex state_mutex_;
  State state_;
};

}  // namespace lorq::workbench
