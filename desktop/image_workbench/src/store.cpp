/*
 * Keeps conversations, messages, image jobs and picture records in one index file, with each
 * picture in a file named after the digest of its bytes. In memory the state is either a snapshot
 * or a mark that the index was corrupt or incompatible. A change works on a copy of the snapshot,
 * writes the index, and only then replaces the state in memory. The modify mutex is held for that
 * whole course and the state mutex only to copy or replace, so readers do not wait for the disk;
 * where both are needed, modify comes first. Files without a record are swept away at load.
 */
#include <lorq/workbench/store.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>
#include <system_error>

#include <lorq/contract/digest.hpp>
#include <lorq/contract/unicode_text.hpp>
#include <lorq/contract/uuid.hpp>
#include <lorq/platform/private_file.hpp>

namespace lorq::workbench {
namespace {

using platform::FileOwnership;
using platform::ReadOptions;
using Kind = WorkbenchErrorKind;

// Half of the largest value, so that adding to the limit, such as one byte to detect an oversized
// file, cannot wrap around.
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max() / 2;
constexpr std::string_view kInterrupted = "interrupted";

Snapshot empty_snapshot() { return Snapshot{}; }

// The phases that mean work was going on. No phase, or one outside this list, such as
// "interrupted" itself, is left as it is.
bool unfinished_phase(const std::optional<std::string>& phase) {
  if (!phase) return false;
  return *phase == "requesting" || *phase == "thinking" || *phase == "answering" || *phase == "imaging" ||
         *phase == "running";
}

std::string interrupted_code() { return std::string(workbench_error_code(Kind::kInterrupted)); }

// Marks what an abrupt end left in progress.
void recover_interrupted(Snapshot& snapshot) {
  // Messages and jobs are judged separately, each by its own state, because either can have been
  // saved as running without the other.
  for (auto& message : snapshot.messages) {
    if (unfinished_phase(message.phase)) {
      message.phase = std::string(kInterrupted);
      message.error_kind = interrupted_code();
    }
  }
  for (auto& job : snapshot.jobs) {
    if (job.status == "running") {
      job.status = std::string(kInterrupted);
      job.error_kind = interrupted_code();
    }
  }
}

// The pointer goes into the vector, so it holds only until that vector grows or loses records.
template <class T>
T* find_by_id(std::vector<T>& records, std::string_view id) {
  for (auto& record : records) {
    if (record.id == id) return &record;
  }
  return nullptr;
}

}  // namespace

// The prefix tells the kinds of record apart: "c" gives "c_" and then a fresh UUID.
std::string new_workbench_id(std::string_view prefix) { return std::string(prefix) + "_" + contract::new_uuid_text(); }

// The id depends on the bytes alone. Equal pictures therefore share one id and one file, and a
// damaged file shows itself by no longer matching its name.
std::string workbench_asset_id(std::string_view bytes) { return contract::sha256_hex(bytes); }

// Writes UTC with the shortest fraction of 3, 6 or 9 digits that loses nothing. Past a whole
// second, 5 ms gives ".005", 1,500,000 ns gives ".001500", 1,500 ns gives ".000001500", and zero
// gives no fraction at all.
std::string workbench_timestamp(contract::Timestamp at) {
  using namespace std::chrono;
  // floor rounds toward the past, so the time of day is not negative even for moments before 1970.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{at - day};
  const auto nanos = static_cast<long long>(time.subseconds().count());
  char text[64];
  int written =
      std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                    static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                    static_cast<long long>(time.seconds().count()));
  std::string out(text, static_cast<std::size_t>(written));
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      std::snprintf(text, sizeof text, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      std::snprintf(text, sizeof text, ".%06lld", nanos / 1'000);
    } else {
      std::snprintf(text, sizeof text, ".%09lld", nanos);
    }
    out += text;
  }
  return out + "+00:00";
}

WorkbenchStore::WorkbenchStore(WorkbenchStorePaths paths, WorkbenchStoreOptions options, State state)
    : paths_(std::move(paths)), options_(options), state_(std::move(state)) {}

// File operations and the clock can both be supplied through the options; without them the
// system's own are used.
platform::FileOps& WorkbenchStore::files() const {
  return options_.files != nullptr ? *options_.files : platform::system_file_ops();
}

std::string WorkbenchStore::now_text() const {
  const contract::Clock& clock = options_.clock != nullptr ? *options_.clock : contract::system_clock();
  return workbench_timestamp(clock.now());
}

WorkbenchResult<void> WorkbenchStore::ensure_dirs() {
  if (!platform::create_private_dir(paths_.root, files())) return std::unexpected(Kind::kStoreCorrupt);
  if (!platform::create_private_dir(paths_.assets, files())) return std::unexpected(Kind::kStoreCorrupt);
  return {};
}

WorkbenchResult<void> WorkbenchStore::write_file(const std::filesystem::path& target, std::string_view bytes) {
  const auto parent = target.parent_path();
  // A bare file name has no parent directory to create, so it is refused.
  if (parent.empty()) return std::unexpected(Kind::kStoreCorrupt);
  // Made sure of before each write, so a directory that was removed while the program runs is put
  // back.
  if (!platform::create_private_dir(parent, files())) return std::unexpected(Kind::kStoreCorrupt);
  platform::WriteOptions options;
  options.temp_prefix = ".workbench-";
  options.mode = 0600;
  if (!platform::write_private_file(target, bytes, options, files())) return std::unexpected(Kind::kStoreCorrupt);
  return {};
}

WorkbenchResult<void> WorkbenchStore::write_index(const Snapshot& snapshot) {
  return write_file(paths_.index, encode_index(snapshot));
}

// Fails only when the directories cannot be made. An unreadable index still yields a store, marked
// corrupt or incompatible, so that the caller can report it and offer rebuild().
WorkbenchResult<std::unique_ptr<WorkbenchStore>> WorkbenchStore::load(const WorkbenchStorePaths& paths,
                                                                      WorkbenchStoreOptions options) {
  std::unique_ptr<WorkbenchStore> store(new WorkbenchStore(paths, options, empty_snapshot()));
  if (auto made = store->ensure_dirs(); !made) return std::unexpected(made.error());

  auto read =
      platform::read_checked_file(paths.index, ReadOptions{kUnlimited, FileOwnership::kPrivate}, store->files());
  if (!read) {
    // Nothing is swept on this path: without a readable index there is no telling which pictures
    // are still wanted.
    store->state_ = Corrupt{};
    return store;
  }
  // No index yet: an empty store, nothing written and nothing swept.
  if (!read->has_value()) return store;

  auto decoded = decode_index((*read)->view());
  if (!decoded) {
    if (decoded.error() == IndexReadFailure::kIncompatible) {
      store->state_ = Incompatible{};
    } else {
      store->state_ = Corrupt{};
    }
    return store;
  }
  Snapshot snapshot = std::move(decoded->snapshot);
  recover_interrupted(snapshot);
  // A failed rewrite is repeated at the next start; the contents are already in memory.
  (void)store->write_index(snapshot);
  store->state_ = snapshot;
  // Runs on the recovered snapshot, and without the modify lock, because no one else has the store
  // yet.
  store->sweep(snapshot);
  return store;
}

// Deletes files in the picture directory that no record knows. Both the ids referenced by records
// and those merely listed as assets are kept, so an upload not yet used in a message survives a
// restart.
void WorkbenchStore::sweep(const Snapshot& snapshot) {
  std::set<std::string> kept = referenced_asset_ids(snapshot);
  for (const auto& asset : snapshot.assets) kept.insert(asset.id);
  std::error_code error;
  std::filesystem::directory_iterator entries(paths_.assets, error);
  if (error) return;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = contract::to_valid_utf8(it->path().filename().native());
    // The part before the first dot is the id. A leftover temporary such as ".workbench-1" starts
    // with the dot, so its stem is empty and it is removed too.
    const std::string stem = name.substr(0, name.find('.'));
    if (kept.contains(stem)) continue;
    // A folder refuses the unlink and stays.
    (void)files().unlink(it->path());
  }
}

// Takes the state lock itself, so it must not be called with that lock held. The result is a full
// copy that the caller may change freely.
WorkbenchResult<Snapshot> WorkbenchStore::snapshot_locked() const {
  std::lock_guard lock(state_mutex_);
  if (std::holds_alternative<Corrupt>(state_)) return std::unexpected(Kind::kStoreCorrupt);
  if (std::holds_alternative<Incompatible>(state_)) return std::unexpected(Kind::kStoreIncompatible);
  return std::get<Snapshot>(state_);
}

WorkbenchResult<Snapshot> WorkbenchStore::snapshot() const { return snapshot_locked(); }

bool WorkbenchStore::is_corrupt() const {
  std::lock_guard lock(state_mutex_);
  return std::holds_alternative<Corrupt>(state_);
}

bool WorkbenchStore::is_incompatible() const {
  std::lock_guard lock(state_mutex_);
  return std::holds_alternative<Incompatible>(state_);
}

// The caller must hold the modify lock. The index is written first: if that fails, memory still
// matches the old file and the change is dropped as a whole.
WorkbenchResult<Snapshot> WorkbenchStore::commit_locked(Snapshot snapshot) {
  // Versions 0 and 1 are both written as 1. A higher version whose minimum reader is at most 1
  // keeps its numbers, while version 2 with minimum reader 2 is refused before anything is
  // written.
  if (snapshot.version <= 1) {
    snapshot.version = 1;
    snapshot.min_reader_version = 1;
  } else if (snapshot.min_reader_version > 1) {
    return std::unexpected(Kind::kStoreIncompatible);
  }
  if (auto written = write_index(snapshot); !written) return std::unexpected(written.error());
  // Taken only after the disk write, so readers go on seeing the old snapshot until the new one is
  // saved.
  std::lock_guard lock(state_mutex_);
  state_ = snapshot;
  return snapshot;
}

// Replaces the contents outright without looking at the current state, whereas modify starts from
// it and refuses a corrupt or incompatible store.
WorkbenchResult<Snapshot> WorkbenchStore::commit(Snapshot snapshot) {
  std::lock_guard lock(modify_mutex_);
  return commit_locked(std::move(snapshot));
}

// The change runs once at most, on a copy, with the modify lock held, so it must not call another
// method that takes this lock. An error drops the copy. False means there is nothing to save, and
// since the copy is then returned as it stands, the change must have left it alone. True writes
// it.
WorkbenchResult<Snapshot> WorkbenchStore::modify(const Change& change) {
  std::lock_guard lock(modify_mutex_);
  auto copy = snapshot_locked();
  if (!copy) return copy;
  auto wanted = change(*copy);
  if (!wanted) return std::unexpected(wanted.error());
  if (!*wanted) return copy;
  return commit_locked(std::move(*copy));
}

// Starts over with an empty store, whatever the state was; it does not read the old index, which
// makes it the way out of a corrupt or incompatible one.
WorkbenchResult<Snapshot> WorkbenchStore::rebuild() {
  std::lock_guard lock(modify_mutex_);
  Snapshot empty = empty_snapshot();
  // The empty index goes before the pictures. A stop in between leaves files without a record,
  // which the next load sweeps, rather than records whose files are gone.
  if (auto written = write_index(empty); !written) return std::unexpected(written.error());
  std::error_code ignored;
  std::filesystem::remove_all(paths_.assets, ignored);
  // remove_all took the picture directory itself as well, so it has to be made again.
  if (auto made = ensure_dirs(); !made) return std::unexpected(Kind::kStoreCorrupt);
  std::lock_guard state_lock(state_mutex_);
  state_ = empty;
  return empty;
}

WorkbenchResult<Conversation> WorkbenchStore::create_conversation(std::optional<std::string> chat_model,
                                                                  std::optional<std::string> image_model,
                                                                  std::string size) {
  Conversation created;
  auto committed = modify([&](Snapshot& snapshot) -> WorkbenchResult<bool> {
    // Filled inside the change but declared outside it, so the finished record can be returned.
    // Moving the arguments is fine because modify runs the change no more than once.
    created.id = new_workbench_id("c");
    created.title = std::string(kDefaultConversationTitle);
    created.created_at = now_text();
    created.updated_at = created.created_at;
    created.selected_chat_model = std::move(chat_model);
    created.selected_image_model = std::move(image_model);
    created.selected_size = std::move(size);
    // New conversations go to the front, and delete_conversation relies on that order when it
    // selects the first one left.
    snapshot.conversations.insert(snapshot.conversations.begin(), created);
    snapshot.selected_conversation_id = created.id;
    return true;
  });
  if (!committed) return std::unexpected(committed.error());
  return created;
}

WorkbenchResult<Snapshot> WorkbenchStore::select_conversation(std::string_view id) {
  return modify([&](Snapshot& snapshot) -> WorkbenchResult<bool> {
    if (find_by_id(snapshot.conversations, id) == nullptr) return std::unexpected(Kind::kFailed);
    snapshot.selected_conversation_id = std::string(id);
    return true;
  });
}

WorkbenchResult<Snapshot> WorkbenchStore::set_conversation_options(std::string_view id,
                                                                   OptionChange<std::optional<std::string>> chat_model,
                                                                   OptionChange<std::optional<std::string>> image_model,
                                                                   OptionChange<std::string> size) {
  return modify([&](Snapshot& snapshot) -> WorkbenchResult<bool> {
    Conversation* conversation = find_by_id(snapshot.conversations, id);
    if (conversation == nullptr) return std::unexpected(Kind::kFailed);
    // The set mark and the value are separate questions: set with an empty value clears the model,
    // while not set leaves the saved one untouched.
    if (chat_model.set) conversation->selected_chat_model = chat_model.value;
    if (image_model.set) conversation->selected_image_model = image_model.value;
    if (size.set) conversation->selected_size = size.value;
    conversation->updated_at = now_text();
    return true;
  });
}

// Spelled out instead of going through modify, because the picture files have to be removed after
// the commit but before the modify lock is let go.
WorkbenchResult<Snapshot> WorkbenchStore::delete_conversation(std::string_view id) {
  std::lock_guard lock(modify_mutex_);
  auto copy = snapshot_locked();
  if (!copy) return copy;
  Snapshot& snapshot = *copy;
  std::erase_if(snapshot.conversations, [&](const Conversation& c) { return c.id == id; });
  // Jobs name only their message, not the conversation, so the message ids must be collected
  // before the messages are erased.
  std::set<std::string> removed_messages;
  for (const auto& message : snapshot.messages) {
    if (message.conversation_id == id) removed_messages.insert(message.id);
  }
  std::erase_if(snapshot.jobs, [&](const ImageJob& job) { return removed_messages.contains(job.message_id); });
  std::erase_if(snapshot.messages, [&](const Message& message) { return message.conversation_id == id; });
  // If the selected conversation was deleted, the first remaining one takes its place, or none
  // when the list is empty. Another selection stays.
  if (snapshot.selected_conversation_id == id) {
    snapshot.selected_conversation_id =
        snapshot.conversations.empty() ? std::nullopt : std::optional<std::string>(snapshot.conversations.front().id);
  }
  // Asked after the removals, so a picture that another conversation still uses is found here and
  // kept.
  const auto referenced = referenced_asset_ids(snapshot);
  std::vector<AssetMeta> dropped;
  std::erase_if(snapshot.assets, [&](const AssetMeta& asset) {
    if (referenced.contains(asset.id)) return false;
    dropped.push_back(asset);
    return true;
  });
  // The index is saved before any file is unlinked. A failed save leaves the pictures in place,
  // and an unlink that fails or never happens leaves only a stray file for the next sweep.
  auto committed = commit_locked(std::move(snapshot));
  if (!committed) return committed;
  // Still under the change lock, so no store of the same bytes can slip in between.
  for (const auto& asset : dropped) {
    if (auto path = asset_file_path(paths_.assets, asset.id, asset.format)) (void)files().unlink(*path);
  }
  return committed;
}

// Stores a picture under the digest of its bytes, file first and record second, all inside one
// change. If the index cannot be written, the file has no record and goes at the next load.
// Storing the same bytes again adds no second record, and the first one stays with its own source.
WorkbenchResult<AssetMeta> WorkbenchStore::store_asset(ValidatedImage image, std::string_view source) {
  AssetMeta meta;
  meta.id = workbench_asset_id(image.bytes);
  meta.format = std::string(image_format_text(image.format));
  meta.byte_len = image.bytes.size();
  meta.width = image.width;
  meta.height = image.height;
  meta.source = std::string(source);
  const auto path = asset_file_path(paths_.assets, meta.id, meta.format);
  if (!path) return std::unexpected(Kind::kFailed);
  auto committed = modify([&](Snapshot& snapshot) -> WorkbenchResult<bool> {
    // A file of this name is kept only when it holds exactly these bytes; a damaged one is
    // written again.
    bool intact = false;
    // Type and size are compared before the file is read and hashed, which spares that work when
    // they already differ. lstat does not follow a symbolic link, so a link under this name is not
    // taken for the picture.
    if (auto st = files().lstat(*path); st && st->type == platform::FileType::kRegular && st->size == meta.byte_len) {
      auto existing = platform::read_checked_file(*path, ReadOptions{kUnlimited, FileOwnership::kCurrentUser}, files());
      intact = existing && existing->has_value() && workbench_asset_id((*existing)->view()) == meta.id;
    }
    if (!intact) {
      if (auto written = write_file(*path, image.bytes); !written) return std::unexpected(written.error());
    }
    // Already recorded, so there is no index to write, even if the file itself has just been
    // restored.
    if (find_by_id(snapshot.assets, meta.id) != nullptr) return false;
    snapshot.assets.push_back(meta);
    return true;
  });
  if (!committed) return std::unexpected(committed.error());
  return meta;
}

WorkbenchResult<std::pair<AssetMeta, std::string>> WorkbenchStore::read_asset(std::string_view id) const {
  // A malformed id is an invalid image, while a well-formed one that no record has ends as kFailed
  // below.
  if (id.size() != 64 ||
      !std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    return std::unexpected(Kind::kImageInvalid);
  }
  auto copy = snapshot_locked();
  if (!copy) return std::unexpected(copy.error());
  // Points into copy, which therefore has to live until the pair is built at the end.
  const AssetMeta* found = nullptr;
  for (const auto& asset : copy->assets) {
    if (asset.id == id) {
      found = &asset;
      break;
    }
  }
  if (found == nullptr) return std::unexpected(Kind::kFailed);
  const auto path = asset_file_path(paths_.assets, found->id, found->format);
  if (!path) return std::unexpected(Kind::kImageInvalid);
  auto read = platform::read_checked_file(*path, ReadOptions{kUnlimited, FileOwnership::kCurrentUser}, files());
  if (!read || !read->has_value()) return std::unexpected(Kind::kFailed);
  std::string bytes((*read)->view());
  // The digest is taken again on each read, so bytes that changed on disk are refused instead of
  // being shown under the old id.
  if (workbench_asset_id(bytes) != found->id) return std::unexpected(Kind::kImageInvalid);
  return std::pair<AssetMeta, std::string>{*found, std::move(bytes)};
}

WorkbenchResult<Snapshot> WorkbenchStore::append_exchange(std::string_view conversation_id, bool retitle,
                                                          std::string_view text, std::string_view user_message_id,
                                                          std::string_view assistant_message_id,
                                                          std::optional<std::string> reference_asset_id) {
  // Question and pending answer are saved in one commit, so a stop can leave both or neither, but
  // not a question alone.
  return modify([&](Snapshot& snapshot) -> WorkbenchResult<bool> {
    if (Conversation* conversation = find_by_id(snapshot.conversations, conversation_id)) {
      if (retitle) conversation->title = derive_conversation_title(text);
      conversation->message_ids.emplace_back(user_message_id);
      conversation->message_ids.emplace_back(assistant_message_id);
      conversation->updated_at = now_text();
    }
    Message user;
    user.id = std::string(user_message_id);
    user.conversation_id = std::string(conversation_id);
    user.role = "user";
    user.visible_text = std::string(text);
    user.created_at = now_text();
    user.reference_asset_id = reference_asset_id;
    snapshot.messages.push_back(std::move(user));
    Message assistant;
    assistant.id = std::string(assistant_message_id);
    assistant.conversation_id = std::string(conversation_id);
    assistant.role = "assistant";
    assistant.created_at = now_text();
    // Saved as in progress before any answer exists. If the program ends here, the next load finds
    // this phase and marks the message as interrupted.
    assistant.phase = "requesting";
    snapshot.messages.push_back(std::move(assistant));
    return true;
  });
}

// Saves the answer's text and creates one running job for each request. The new ids come back in
// job_ids in the order of the requests; they name saved jobs only when the call succeeds.
WorkbenchResult<Snapshot> WorkbenchStore::record_answer(std::string_view message_id, std::string_view visible_text,
                                                        const std::vector<JobRequest>& requests,
                                                        std::vector<std::string>& job_ids) {
  return modify([&](Snapshot& snapshot) -> WorkbenchResult<bool> {
    job_ids.clear();
    Message* message = find_by_id(snapshot.messages, message_id);
    if (message != nullptr) {
      message->visible_text = std::string(visible_text);
      // With no pictures to make the message is finished and has no phase; otherwise it waits in
      // "imaging".
      message->phase = requests.empty() ? std::nullopt : std::optional<std::string>("imaging");
    }
    for (const auto& request : requests) {
      ImageJob job;
      job.id = new_workbench_id("j");
      job.message_id = std::string(message_id);
      job.action = request.action;
      job.prompt = request.prompt;
      job.size = request.size;
      job.status = "running";
      job_ids.push_back(job.id);
      // The message pointer is still good in this loop, because only the job list grows, not the
      // list of messages.
      if (message != nullptr) message->job_ids.push_back(job.id);
      snapshot.jobs.push_back(std::move(job));
    }
    return true;
  });
}

WorkbenchResult<Snapshot> WorkbenchStore::clear_message_phase(std::string_view message_id) {
  return modify([&](Snapshot& snapshot) -> WorkbenchResult<bool> {
    // An unknown id changes no record and is not an error here. The setters that follow treat it
    // the same way.
    if (Message* message = find_by_id(snapshot.messages, message_id)) message->phase.reset();
    return true;
  });
}

WorkbenchResult<Snapshot> WorkbenchStore::fail_message(std::string_view message_id, WorkbenchErrorKind kind) {
  return modify([&](Snapshot& snapshot) -> WorkbenchResult<bool> {
    if (Message* message = find_by_id(snapshot.messages, message_id)) {
      // The phase is cleared along with setting the error. Left in place, an unfinished phase
      // would make the next load replace this error with the interrupted one.
      message->phase.reset();
      message->error_kind = std::string(workbench_error_code(kind));
    }
    return true;
  });
}

WorkbenchResult<Snapshot> WorkbenchStore::set_job_result(std::string_view job_id, std::string_view status,
                                                         std::optional<std::string> output_asset_id,
                                                         std::optional<WorkbenchErrorKind> kind) {
  return modify([&](Snapshot& snapshot) -> WorkbenchResult<bool> {
    if (ImageJob* job = find_by_id(snapshot.jobs, job_id)) {
      // Status, output and error are replaced together, so nothing of an earlier outcome remains:
      // a result without a kind clears the old error, and one without an asset clears the old
      // output.
      job->status = std::string(status);
      job->output_asset_id = output_asset_id;
      job->error_kind = kind ? std::optional<std::string>(workbench_error_code(*kind)) : std::nullopt;
    }
    return true;
  });
}

WorkbenchResult<Snapshot> WorkbenchStore::reset_job(std::string_view job_id) {
  return modify([&](Snapshot& snapshot) -> WorkbenchResult<bool> {
    if (ImageJob* job = find_by_id(snapshot.jobs, job_id)) {
      // The job keeps its id, prompt and place in the message and only loses its outcome, so it
      // can be run again. The message's phase is not touched.
      job->status = "running";
      job->output_asset_id.reset();
      job->error_kind.reset();
    }
    return true;
  });
}

WorkbenchResult<Snapshot> WorkbenchStore::interrupt_running_jobs() {
  return modify([&](Snapshot& snapshot) -> WorkbenchResult<bool> {
    if (snapshot.jobs.empty()) return true;
    // A job id that no record has counts as not running.
    auto running = [&](std::string_view job_id) {
      for (const auto& job : snapshot.jobs) {
        if (job.id == job_id) return job.status == "running";
      }
      return false;
    };
    // Messages go before jobs because the test above reads the job status, which the second loop
    // overwrites. In the other order no job would still be running and no message would be marked.
    for (auto& message : snapshot.messages) {
      // Skips messages that have no phase, are already marked or carry an error, so an earlier
      // cause is not overwritten. Unlike the recovery at load, a phase alone is not enough here:
      // one of the message's jobs must be running.
      if (!message.phase || message.phase->empty() || *message.phase == kInterrupted || message.error_kind) continue;
      if (std::any_of(message.job_ids.begin(), message.job_ids.end(), running)) {
        message.phase = std::string(kInterrupted);
        message.error_kind = interrupted_code();
      }
    }
    for (auto& job : snapshot.jobs) {
      if (job.status == "running") {
        job.status = std::string(kInterrupted);
        job.error_kind = interrupted_code();
      }
    }
    return true;
  });
}

}  // namespace lorq::workbench
