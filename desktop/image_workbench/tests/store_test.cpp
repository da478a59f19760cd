/*
 * Drives a WorkbenchStore on a real temporary folder and compares what its calls return, the
 * snapshot it holds in memory and the bytes it leaves on disk. The fixture owns the folder and the
 * clock, and open() loads a new store from the same paths, so a second open() shows what a restart
 * would find. Tests of loading write an index by hand first and then open; tests of changes start
 * from a folder without one and go through the store's operations. Two further tests put the index
 * under parallel threads and under a writer killed in mid-work.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <lorq/test_support/faulty_file_ops.hpp>
#include <lorq/workbench/store.hpp>

#include "workbench_test_support.hpp"

namespace lorq::workbench {
namespace {

using testing::png_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Wall time stands still until a test adds to `at`, so timestamps can be compared as exact
// strings. The store reads it through the pointer given in open(), which is why moving `at` after
// opening still takes effect.
class FixedClock final : public contract::Clock {
 public:
  [[nodiscard]] contract::Timestamp now() const override { return at; }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override { return {}; }
  contract::Timestamp at{std::chrono::seconds(1'767'225'600)};
};

// The store works with a pointer to clock_, so a store must not outlive the fixture; the tests
// keep theirs as locals of the test body.
class StoreTest : public ::testing::Test {
 protected:
  WorkbenchStorePaths paths() const { return workbench_store_paths(dir_.path()); }
  // A failed load is recorded and gives null. A corrupt or incompatible index is not a failed
  // load: the store still opens and reports that state itself.
  std::unique_ptr<WorkbenchStore> open(platform::FileOps* files = nullptr) {
    auto store = WorkbenchStore::load(paths(), WorkbenchStoreOptions{&clock_, files});
    EXPECT_TRUE(store);
    return store ? std::move(*store) : nullptr;
  }
  // Creates the assets folder too, so a test can place files there before open() runs its sweep.
  void write_index(std::string_view text) {
    fs::create_directories(paths().assets);
    write_file(paths().index, text);
  }
  // The same salt gives the same bytes and therefore the same asset id, which the tests of
  // repeated storing rely on.
  ValidatedImage image(std::string_view salt) {
    auto checked = validate_workbench_image(png_bytes(2, 2, salt));
    EXPECT_TRUE(checked);
    return *checked;
  }

  TempDir dir_;
  FixedClock clock_;
};

TEST_F(StoreTest, FreshFolderIsEmptyWithoutWritingAnIndex) {
  write_file(dir_.path() / "placeholder", "");
  fs::create_directories(paths().assets);
  // This file stays because there is no index to sweep by. With a readable index, a file with such
  // a name would go, as "noid" does in the sweep test.
  write_file(paths().assets / "stray.png", "x");
  auto store = open();
  auto copy = store->snapshot();
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, Snapshot{});
  EXPECT_FALSE(fs::exists(paths().index));
  EXPECT_TRUE(fs::exists(paths().assets / "stray.png"));
  struct stat st {};
  ASSERT_EQ(::stat(paths().root.c_str(), &st), 0);
  // The mask keeps the permission bits together with setuid, setgid and sticky. The assets folder
  // was made above with the ordinary default mode, so 0700 there means that opening tightens an
  // existing folder as well.
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  ASSERT_EQ(::stat(paths().assets.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
}

TEST_F(StoreTest, CorruptIndexIsLeftAloneUntilRebuild) {
  // An empty index file differs from a missing one: it exists but does not decode, so the store is
  // corrupt rather than fresh.
  write_index("");
  write_file(paths().assets / (std::string(64, 'a') + ".png"), "x");
  auto store = open();
  EXPECT_TRUE(store->is_corrupt());
  EXPECT_EQ(store->snapshot().error(), WorkbenchErrorKind::kStoreCorrupt);
  EXPECT_EQ(store->create_conversation(std::nullopt, std::nullopt, "1024x1024").error(),
            WorkbenchErrorKind::kStoreCorrupt);
  EXPECT_EQ(read_file(paths().index), "");
  // A corrupt index sweeps nothing.
  EXPECT_TRUE(fs::exists(paths().assets / (std::string(64, 'a') + ".png")));

  // Rebuilding is the step that gives up the old content: it writes an encoded empty snapshot and
  // clears the assets folder, including the file that opening had spared.
  auto rebuilt = store->rebuild();
  ASSERT_TRUE(rebuilt);
  EXPECT_FALSE(store->is_corrupt());
  EXPECT_EQ(read_file(paths().index), encode_index(Snapshot{}));
  EXPECT_TRUE(fs::is_empty(paths().assets));
}

TEST_F(StoreTest, IncompatibleIndexRefusesChanges) {
  // The refusal comes from min_reader_version, not from version: the next test loads version 7
  // without that member.
  write_index(R"({"version":1,"min_reader_version":2})");
  auto store = open();
  EXPECT_TRUE(store->is_incompatible());
  EXPECT_FALSE(store->is_corrupt());
  // No conversation "c" exists, yet the answer is kStoreIncompatible and not the kFailed of an
  // unknown id, so the state of the store is checked before the lookup.
  EXPECT_EQ(store->select_conversation("c").error(), WorkbenchErrorKind::kStoreIncompatible);
  EXPECT_EQ(read_file(paths().index), R"({"version":1,"min_reader_version":2})");
}

TEST_F(StoreTest, OpenMarksInterruptedWorkAndRewritesTheIndex) {
  // m1 and j1 look like work cut off by an exit, and m1 already carries another error kind, which
  // the marking has to replace.
  write_index(R"({"version":7,"conversations":[],"messages":[
    {"id":"m1","conversation_id":"c","role":"assistant","visible_text":"","created_at":"t","phase":"thinking",
     "error_kind":"WORKBENCH_CANCELLED","job_ids":[]},
    {"id":"m2","conversation_id":"c","role":"user","visible_text":"","created_at":"t","phase":"Imaging","job_ids":[]}],
    "jobs":[{"id":"j1","message_id":"m1","action":"generate","prompt":"p","size":"s","status":"running",
     "output_asset_id":"kept"}],"assets":[]})");
  auto store = open();
  auto copy = store->snapshot();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->version, 7U);
  EXPECT_EQ(copy->messages[0].phase, "interrupted");
  EXPECT_EQ(copy->messages[0].error_kind, "WORKBENCH_INTERRUPTED");
  // The capitalised phase of the user message m2 comes through as it was, so the marking does not
  // touch just any message that has a phase.
  EXPECT_EQ(copy->messages[1].phase, "Imaging");
  EXPECT_EQ(copy->jobs[0].status, "interrupted");
  EXPECT_EQ(copy->jobs[0].output_asset_id, "kept");
  // Equality with the encoded snapshot shows that loading wrote the marks back, without waiting
  // for a first change.
  EXPECT_EQ(read_file(paths().index), encode_index(*copy));
}

TEST_F(StoreTest, SweepKeepsNamedFilesAndDeletesTheRest) {
  // Ids have 64 hex digits. 'a' has an asset record, 'b' is named only by a message's reference,
  // and the 'c' file below is named by nothing.
  const std::string listed(64, 'a');
  const std::string referenced(64, 'b');
  write_index(R"({"version":1,"conversations":[],"messages":[{"id":"m","conversation_id":"c","role":"user",
    "visible_text":"","created_at":"t","reference_asset_id":")" +
              referenced + R"(","job_ids":[]}],"jobs":[],"assets":[{"id":")" + listed +
              R"(","format":"png","byte_len":1,"width":1,"height":1,"source":"import"}]})");
  // The record says "png", yet the .jpeg file must stay too: the sweep goes by the id in the name,
  // not by the extension.
  for (const auto* name : {".png", ".jpeg"}) write_file(paths().assets / (listed + name), "x");
  write_file(paths().assets / (referenced + ".png"), "x");
  write_file(paths().assets / (std::string(64, 'c') + ".png"), "x");
  write_file(paths().assets / "noid", "x");
  write_file(paths().assets / ".workbench-left.tmp", "x");
  fs::create_directories(paths().assets / "folder");
  // The result is dropped at once because the sweep happens while loading.
  open();
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(paths().assets)) left.insert(entry.path().filename());
  // The subfolder stays although nothing names it, while the leftover temporary file goes.
  // Comparing sets makes the directory's listing order irrelevant.
  EXPECT_EQ(left, (std::set<std::string>{listed + ".png", listed + ".jpeg", referenced + ".png", "folder"}));
}

TEST_F(StoreTest, CommitAppliesTheVersionRule) {
  auto store = open();
  Snapshot newer;
  newer.version = 2;
  newer.min_reader_version = 2;
  // Commit refuses a snapshot that needs a newer reader before it writes, so no index file
  // appears.
  EXPECT_EQ(store->commit(newer).error(), WorkbenchErrorKind::kStoreIncompatible);
  EXPECT_FALSE(fs::exists(paths().index));
  newer.min_reader_version = 1;
  // A higher version alone is acceptable and is written unchanged, as 7; only a version of 0 is
  // raised, to 1.
  newer.version = 7;
  ASSERT_TRUE(store->commit(newer));
  EXPECT_EQ(decode_index(read_file(paths().index))->snapshot.version, 7U);
  Snapshot zero;
  zero.version = 0;
  EXPECT_EQ(store->commit(zero)->version, 1U);
}

TEST_F(StoreTest, FailedWriteKeepsFileAndMemory) {
  platform::FaultyFileOps files;
  auto store = open(&files);
  ASSERT_TRUE(store->create_conversation("chat", std::nullopt, "1024x1024"));
  const std::string before = read_file(paths().index);
  const auto memory = store->snapshot();
  // The fault is armed after one successful change, so there is an index on disk and a
  // conversation in memory that the failures could damage.
  files.fail_from(platform::FileOp::kRename, 1);
  EXPECT_EQ(store->create_conversation("other", std::nullopt, "1024x1024").error(), WorkbenchErrorKind::kStoreCorrupt);
  // kStoreCorrupt also reports a failed write. The store itself stays usable, as the unchanged
  // snapshot below shows.
  EXPECT_EQ(store->store_asset(image("a"), "import").error(), WorkbenchErrorKind::kStoreCorrupt);
  EXPECT_EQ(read_file(paths().index), before);
  EXPECT_EQ(store->snapshot(), memory);
  std::size_t stray = 0;
  // Names with a leading dot are counted as temporary files; adding the comparison adds 0 or 1. A
  // count of 0 means the failed writes removed theirs.
  for (const auto& entry : fs::directory_iterator(paths().root)) stray += entry.path().filename().string()[0] == '.';
  EXPECT_EQ(stray, 0U);
}

TEST_F(StoreTest, ConversationOperations) {
  auto store = open();
  auto first = store->create_conversation(std::nullopt, std::nullopt, "1024x1024");
  clock_.at += std::chrono::milliseconds(1500);
  auto second = store->create_conversation("chat", "image", "1792x1024");
  ASSERT_TRUE(first && second);
  // 38 is the two characters of "c_" plus 36, the length of a hyphenated UUID.
  EXPECT_EQ(first->id.size(), 38U);
  EXPECT_EQ(first->id.substr(0, 2), "c_");
  EXPECT_EQ(first->title, "新对话");
  EXPECT_EQ(first->created_at, "2026-01-01T00:00:00+00:00");
  // The fraction appears only when there is one, here as three digits for 1500 ms after the start.
  EXPECT_EQ(second->created_at, "2026-01-01T00:00:01.500+00:00");
  auto copy = store->snapshot();
  // A new conversation goes to the front of the list and becomes the selected one, so `first` is
  // now at index 1.
  EXPECT_EQ(copy->conversations[0].id, second->id);
  EXPECT_EQ(copy->selected_conversation_id, second->id);
  EXPECT_FALSE(copy->conversations[1].selected_chat_model);

  const std::string before = read_file(paths().index);
  EXPECT_EQ(store->select_conversation("c_missing").error(), WorkbenchErrorKind::kFailed);
  EXPECT_EQ(read_file(paths().index), before);
  ASSERT_TRUE(store->select_conversation(first->id));

  clock_.at += std::chrono::microseconds(1);
  // Each option pairs a flag with a value. {true, nullopt} clears the chat model, {} leaves the
  // image model alone, and {true, "1024x1792"} replaces the size.
  auto changed = store->set_conversation_options(second->id, {true, std::nullopt}, {}, {true, "1024x1792"});
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->conversations[0].selected_chat_model);
  // `second` is still at index 0 although `first` was selected above: selecting does not reorder
  // the list.
  EXPECT_EQ(changed->conversations[0].selected_image_model, "image");
  EXPECT_EQ(changed->conversations[0].selected_size, "1024x1792");
  EXPECT_EQ(changed->conversations[0].updated_at, "2026-01-01T00:00:01.500001+00:00");
  EXPECT_EQ(store->set_conversation_options("c_missing", {}, {}, {}).error(), WorkbenchErrorKind::kFailed);

  auto third = store->create_conversation(std::nullopt, std::nullopt, "1024x1024");
  auto deleted = store->delete_conversation(third->id);
  ASSERT_TRUE(deleted);
  // The order was third, second, first with `third` selected. Deleting the selected conversation
  // moves the selection to the new front, `second`.
  EXPECT_EQ(deleted->selected_conversation_id, second->id);
  ASSERT_TRUE(store->delete_conversation(second->id));
  auto last = store->delete_conversation(first->id);
  EXPECT_FALSE(last->selected_conversation_id);
  EXPECT_TRUE(last->conversations.empty());
}

TEST_F(StoreTest, ChangesKeepFurtherNumbersByteForByte) {
  // Members the store has no field for must survive at the top level and inside a conversation.
  // Parsing them as numbers would lose them: `big` has 30 digits, `low` is one below the smallest
  // 64-bit integer, 1E+2 could come back as 100 and -0 as 0.
  write_index(R"({"version":1,"big":123456789012345678901234567890,"conversations":[{"id":"c_1","title":"t",)"
              R"("created_at":"a","updated_at":"b","selected_size":"1024x1024","message_ids":[],)"
              R"("low":-9223372036854775809,"exp":1E+2,"zero":-0}],"messages":[],"jobs":[],"assets":[]})");
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->create_conversation(std::nullopt, std::nullopt, "1024x1024"));
  ASSERT_TRUE(store->select_conversation("c_1"));
  const std::string index = read_file(paths().index);
  // The expected text has a space after the colon and the input had none, so the file really was
  // written anew and only the number's own text was kept.
  for (const auto* member : {R"("big": 123456789012345678901234567890)", R"("low": -9223372036854775809)",
                             R"("exp": 1E+2)", R"("zero": -0)"}) {
    EXPECT_NE(index.find(member), std::string::npos) << member << "\n" << index;
  }
}

TEST_F(StoreTest, DeleteDropsUnnamedAssetsButKeepsReferencedOnes) {
  auto store = open();
  auto keep = store->create_conversation(std::nullopt, std::nullopt, "1024x1024");
  auto gone = store->create_conversation(std::nullopt, std::nullopt, "1024x1024");
  auto referenced = store->store_asset(image("ref"), "upload");
  auto loose = store->store_asset(image("loose"), "import");
  ASSERT_TRUE(referenced && loose);
  ASSERT_TRUE(store->append_exchange(keep->id, true, "hi", "m_u", "m_a", referenced->id));
  // A record whose format names no file and one whose id could leave the folder.
  write_file(paths().root / "x.png", "outside");
  // Goes straight to the snapshot, because store_asset takes a validated image and could not
  // produce these two records.
  ASSERT_TRUE(store->modify([](Snapshot& s) -> WorkbenchResult<bool> {
    s.assets.push_back(AssetMeta{std::string(64, 'e'), "gif", 1, 1, 1, "import", {}});
    s.assets.push_back(AssetMeta{"../x", "png", 1, 1, 1, "import", {}});
    return true;
  }));
  write_file(paths().assets / (std::string(64, 'e') + ".png"), "x");

  // `gone` has no messages of its own, so the cleanup covers the whole store: of four records,
  // only the one named by a message of `keep` remains.
  auto after = store->delete_conversation(gone->id);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->assets.size(), 1U);
  EXPECT_EQ(after->assets[0].id, referenced->id);
  EXPECT_TRUE(fs::exists(paths().assets / (referenced->id + ".png")));
  EXPECT_FALSE(fs::exists(paths().assets / (loose->id + ".png")));
  // The "gif" record is dropped but leads to no file name, so a .png with the same id is not
  // deleted on a guess.
  EXPECT_TRUE(fs::exists(paths().assets / (std::string(64, 'e') + ".png")));
  // Joined to the assets folder, "../x" with ".png" would name a file outside it.
  EXPECT_EQ(read_file(paths().root / "x.png"), "outside");
}

TEST_F(StoreTest, StoringTheSameImageKeepsOneRecordAndRepairsItsFile) {
  auto store = open();
  auto first = store->store_asset(image("a"), "generate");
  auto second = store->store_asset(image("a"), "import");
  ASSERT_TRUE(first && second);
  // The answer carries the source of this call, while the record in the snapshot keeps the source
  // of the first one.
  EXPECT_EQ(second->source, "import");
  auto copy = store->snapshot();
  ASSERT_EQ(copy->assets.size(), 1U);
  EXPECT_EQ(copy->assets[0].source, "generate");
  EXPECT_EQ(std::distance(fs::directory_iterator(paths().assets), fs::directory_iterator()), 1);

  const auto file = paths().assets / (first->id + ".png");
  const std::string good = read_file(file);
  // The first damage keeps the length and changes the bytes, the second changes the length, so a
  // check of the size alone would not be enough. Storing the same image again restores the file in
  // both cases.
  for (const std::string& damage : {std::string(good.size(), 'z'), std::string("short")}) {
    write_file(file, damage);
    EXPECT_EQ(store->read_asset(first->id).error(), WorkbenchErrorKind::kImageInvalid);
    ASSERT_TRUE(store->store_asset(image("a"), "import"));
    EXPECT_EQ(read_file(file), good);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
}

TEST_F(StoreTest, ExistingFileWithoutRecordGetsItsRecord) {
  auto store = open();
  const auto checked = image("b");
  // The id follows from the bytes, so the test can put the file where the store will look for it
  // before any record exists.
  const std::string id = workbench_asset_id(checked.bytes);
  write_file(paths().assets / (id + ".png"), checked.bytes);
  ASSERT_TRUE(store->store_asset(checked, "upload"));
  EXPECT_EQ(store->snapshot()->assets.size(), 1U);
}

TEST_F(StoreTest, ReadAsset) {
  auto store = open();
  auto stored = store->store_asset(image("a"), "import");
  ASSERT_TRUE(stored);
  auto read = store->read_asset(stored->id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->second, png_bytes(2, 2, "a"));
  // An id of 63 characters is refused for its form, with another error kind than the upper-case
  // one below, which is not folded to lower case.
  EXPECT_EQ(store->read_asset(stored->id.substr(1)).error(), WorkbenchErrorKind::kImageInvalid);
  std::string upper = stored->id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(store->read_asset(upper).error(), WorkbenchErrorKind::kFailed);

  // A "jpeg" record reads the .jpg file; a missing file fails.
  const std::string jpeg_bytes = "\xff\xd8\xff jpeg";
  const std::string jpeg_id = workbench_asset_id(jpeg_bytes);
  // Adds the record without a file, so the first read finds the record and fails on the missing
  // file.
  ASSERT_TRUE(store->modify([&](Snapshot& s) -> WorkbenchResult<bool> {
    s.assets.push_back(AssetMeta{jpeg_id, "jpeg", jpeg_bytes.size(), 1, 1, "import", {}});
    return true;
  }));
  EXPECT_EQ(store->read_asset(jpeg_id).error(), WorkbenchErrorKind::kFailed);
  write_file(paths().assets / (jpeg_id + ".jpg"), jpeg_bytes);
  // The bytes are no complete picture, so reading compares them with the record and does not
  // decode them.
  EXPECT_EQ(store->read_asset(jpeg_id)->second, jpeg_bytes);
}

TEST_F(StoreTest, Transitions) {
  auto store = open();
  auto conversation = store->create_conversation("c", "i", "1024x1024");
  ASSERT_TRUE(store->append_exchange(conversation->id, true, "  draw a cat  ", "m_u", "m_a", std::nullopt));
  ASSERT_TRUE(store->append_exchange(conversation->id, false, "second", "m_u2", "m_a2", std::nullopt));
  std::vector<std::string> jobs;
  // The new job ids come back in `jobs` in the order of the requests, so jobs[1] is the edit.
  ASSERT_TRUE(
      store->record_answer("m_a", "here", {{"generate", "cat", "1024x1024"}, {"edit", "dog", "1024x1024"}}, jobs));
  ASSERT_EQ(jobs.size(), 2U);
  auto copy = store->snapshot();
  // The title is the first user message with its ends trimmed; the second exchange leaves it
  // alone.
  EXPECT_EQ(copy->conversations[0].title, "draw a cat");
  EXPECT_EQ(copy->conversations[0].message_ids, (std::vector<std::string>{"m_u", "m_a", "m_u2", "m_a2"}));
  EXPECT_EQ(copy->messages[1].phase, "imaging");
  EXPECT_EQ(copy->messages[1].job_ids, jobs);
  EXPECT_EQ(copy->messages[3].phase, "requesting");
  EXPECT_EQ(copy->jobs[1].action, "edit");

  // One job finishes before the interruption, so the test sees both sides: the finished job keeps
  // its status and the running one changes.
  ASSERT_TRUE(store->set_job_result(jobs[0], "succeeded", std::string(64, 'a'), std::nullopt));
  ASSERT_TRUE(store->interrupt_running_jobs());
  copy = store->snapshot();
  EXPECT_EQ(copy->jobs[0].status, "succeeded");
  EXPECT_EQ(copy->jobs[1].status, "interrupted");
  EXPECT_EQ(copy->messages[1].phase, "interrupted");
  EXPECT_EQ(copy->messages[1].error_kind, "WORKBENCH_INTERRUPTED");
  // Still in its chat stage: no job, the phase stays for the next start to mark.
  EXPECT_EQ(copy->messages[3].phase, "requesting");

  // Resetting turns the interrupted job back to running and clears its error.
  ASSERT_TRUE(store->reset_job(jobs[1]));
  ASSERT_TRUE(store->fail_message("m_a2", WorkbenchErrorKind::kChatFailed));
  copy = store->snapshot();
  EXPECT_EQ(copy->jobs[1].status, "running");
  EXPECT_FALSE(copy->jobs[1].error_kind);
  // A failed message ends without a phase; the error kind alone tells what happened.
  EXPECT_FALSE(copy->messages[3].phase);
  EXPECT_EQ(copy->messages[3].error_kind, "WORKBENCH_CHAT_FAILED");
  ASSERT_TRUE(store->clear_message_phase("m_a"));
  EXPECT_FALSE(store->snapshot()->messages[1].phase);
}

TEST_F(StoreTest, ParallelChangesLoseNothing) {
  auto store = open();
  auto base = store->create_conversation(std::nullopt, std::nullopt, "1024x1024");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // The parity mixes both kinds of change in every thread. Even threads create 13
        // conversations and odd ones 12, so 4 * 13 + 4 * 12 = 100, and `base` makes 101.
        bool ok = (i + t) % 2 == 0
                      ? store->create_conversation(std::nullopt, std::nullopt, "1024x1024").has_value()
                      : store->set_conversation_options(base->id, {true, std::to_string(i)}, {}, {}).has_value();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  std::size_t created = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCalls; ++i) created += (i + t) % 2 == 0;
  }
  auto memory = store->snapshot();
  EXPECT_EQ(memory->conversations.size(), created + 1);
  // The first store is still open here, so equality means the file already holds the last change
  // and no older write landed over it.
  auto reopened = open();
  EXPECT_EQ(reopened->snapshot(), memory);
}

TEST_F(StoreTest, KilledWriterLeavesAWholeIndex) {
  auto store = open();
  for (int round = 0; round < 3; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot run on into the test framework. The long
      // model name makes each index bigger, and a kill more likely to fall within a write.
      for (;;) (void)store->create_conversation(std::string(4096, 'x'), std::nullopt, "1024x1024");
    }
    // Waits of 30, 50 and 70 ms stop the writer at different points.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 20 * round));
    ::kill(child, SIGKILL);
    // Reaping the child first makes sure that the writer is gone before the index is read.
    int status = 0;
    ::waitpid(child, &status, 0);
    auto reopened = open();
    EXPECT_FALSE(reopened->is_corrupt()) << "round " << round;
  }
}

TEST(WorkbenchText, TitlesAndTimestamps) {
  EXPECT_EQ(derive_conversation_title(" \n\t\u3000 "), "新对话");
  std::string emoji;
  for (int i = 0; i < 20; ++i) emoji += "\U0001F600";
  // The title is cut at 18 characters; each emoji takes 4 bytes in UTF-8, so 72 of the 80 bytes
  // remain.
  EXPECT_EQ(derive_conversation_title(emoji), emoji.substr(0, 18 * 4));
  std::string accented;
  for (int i = 0; i < 20; ++i) accented += "e\u0301";
  // "e" with a combining accent is two code points in 3 bytes but one visible character. All 18
  // pairs remain, so the limit counts visible characters and never splits a pair.
  EXPECT_EQ(derive_conversation_title(accented), accented.substr(0, 18 * 3));
  EXPECT_EQ(derive_conversation_title("  a b  "), "a b");
  const contract::Timestamp at{std::chrono::seconds(1'767'225'600)};
  // The fraction grows in groups of three digits: 700 ns needs all nine, and 120 microseconds
  // needs six.
  EXPECT_EQ(workbench_timestamp(at + std::chrono::nanoseconds(123'456'700)), "2026-01-01T00:00:00.123456700+00:00");
  EXPECT_EQ(workbench_timestamp(at + std::chrono::microseconds(120)), "2026-01-01T00:00:00.000120+00:00");
  // The id is the SHA-256 of the bytes in lower-case hex; this is the well-known digest of "abc".
  EXPECT_EQ(workbench_asset_id("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace lorq::workbench
