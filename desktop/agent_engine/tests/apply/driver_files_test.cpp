// The file-layer ops of `lorq-dev agent`, run as a separate process: the lock against a
// holder in this process, and fault injection through the driver.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <lorq/contract/json.hpp>

#include <lorq/test_support/eventually.hpp>
#include <lorq/test_support/file_test_support.hpp>

// POSIX leaves this declaration to the program. The spawn below passes it on, so the driver runs
// with the same environment as the test.
extern char** environ;

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::Json;
using contract::testing::file_text;
using contract::testing::HeldFileLock;
using contract::testing::mode_of;
using contract::testing::names_in;
using contract::testing::put_file;
using contract::testing::ScratchDir;

// Starts the driver with `requests` (one JSON object a line) on its standard input.
class Driver {
 public:
  // The whole exchange goes through files: the requests are complete on disk before the spawn, so
  // this process has no pipe to feed or drain and neither side can block the other. The
  // constructor returns once the child is started; answers() is the call that waits for its end.
  Driver(const fs::path& scratch, const std::vector<Json>& requests)
      : input_(scratch / ("in-" + std::to_string(counter_))), output_(scratch / ("out-" + std::to_string(counter_))) {
    // Both file names above were made from the same count, so they pair up, and the next driver in
    // the same scratch folder gets new ones instead of writing over these.
    ++counter_;
    {
      // The inner scope closes the stream, and so flushes it, before the child is started; without
      // that the child could read a cut-off list of requests.
      std::ofstream in(input_);
      for (const auto& request : requests) in << contract::to_compact(request) << '\n';
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child only: the input file becomes its descriptor 0 and the output
    // file its descriptor 1, while the descriptors of the test process stay as they are.
    posix_spawn_file_actions_addopen(&actions, 0, input_.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The argument array wants pointers to writable characters, so both words are local strings,
    // which live until the spawn has returned.
    std::string program = LORQ_DEV_PATH;
    std::string sub = "agent";
    char* argv[] = {program.data(), sub.data(), nullptr};
    // posix_spawn returns the error number itself, and the process id can't be relied on after a
    // failure. Setting -1 makes answers() skip the wait.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // An ASSERT can leave a test early, so the destructor also waits and no child is left unreaped.
  // When answers() was called before, pid_ is -1 and only the output is read again.
  ~Driver() { (void)answers(); }

  // Waits (a few seconds at most) until the driver has answered `count` requests.
  bool wait_for_answers(std::size_t count) {
    // A thousand rounds with a pause of 5 ms make the limit about five seconds. Each round opens
    // the file anew and counts from its start, so nothing has to be kept between rounds.
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(output_);
      std::size_t lines = 0;
      std::string line;
      while (std::getline(in, line)) ++lines;
      if (lines >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Waits (a few seconds at most) until the driver holds `file` open.
  bool wait_until_open(const fs::path& file) {
    // The links under /proc hold resolved paths, so the file is resolved the same way before
    // comparing. canonical() throws for a missing file, so `file` must exist by the time of the
    // call.
    const fs::path target = fs::canonical(file);
    // Linux lists each open descriptor of a process here as a symbolic link to what it has open.
    const fs::path fds = "/proc/" + std::to_string(pid_) + "/fd";
    return testsupport::eventually([&] {
      // With an error code, a folder that can't be listed, such as that of a child already gone,
      // gives an empty loop instead of an exception, and the next try looks again.
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(fds, ignored)) {
        // A descriptor may be closed between the listing and this read; the result is then an
        // empty path, which doesn't match the target.
        std::error_code unreadable;
        if (fs::read_symlink(entry.path(), unreadable) == target) return true;
      }
      return false;
    });
  }

  // Waits for the driver to end and reads its answers.
  std::vector<Json> answers() {
    // A process can be reaped just once, so the id is dropped after the wait. That makes a second
    // call, or the destructor after a call, harmless.
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    // The output is read after the wait, when the child can add nothing more, so repeated calls
    // give the same list. Each line has to be one readable JSON value, because the result is
    // dereferenced directly.
    std::vector<Json> out;
    std::ifstream in(output_);
    std::string line;
    while (std::getline(in, line)) out.push_back(*contract::read_json(line));
    return out;
  }

 private:
  // One count for all drivers of this test process; it is never reset, so file names don't repeat
  // even when several drivers share a scratch folder.
  static inline int counter_ = 0;
  fs::path input_;
  fs::path output_;
  // Above zero while there is a child to wait for, and -1 after a failed spawn or once the child
  // is reaped.
  pid_t pid_ = -1;
};

// Builds the one-line form the driver reads, for example {"op":"lock","args":{"dir":"/x"}}, with
// the members in whatever order the Json type writes them.
Json request(std::string op, Json args) {
  Json line = Json::object();
  line["op"] = std::move(op);
  line["args"] = std::move(args);
  return line;
}

// Gives each request a process of its own and waits for its end, so whatever that process held, a
// lock included, is gone on return. Anything but exactly one answer, as from a child killed
// midway, becomes a default Json(), which the callers' checks for "result" then reject.
Json run_one(const fs::path& scratch, std::string op, Json args) {
  Driver driver(scratch, {request(std::move(op), std::move(args))});
  auto answers = driver.answers();
  return answers.size() == 1 ? answers[0] : Json();
}

// Joins code and message with a space, so one comparison covers both. An answer without an error
// gives an empty text, so an unexpected success fails any comparison with an expected message.
std::string error_message(const Json& answer) {
  return answer.contains("error")
             ? answer["error"]["code"].get<std::string>() + " " + answer["error"]["message"].get<std::string>()
             : "";
}

TEST(AgentDriverFiles, LockAgainstAnotherProcess) {
  ScratchDir scratch;
  const fs::path state = scratch / "agent-transactions";
  auto fresh = run_one(scratch.path(), "lock", {{"dir", state.string()}});
  ASSERT_TRUE(fresh.contains("result")) << contract::to_compact(fresh);
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(state / "agent-operation.lock"), 0600u);
  EXPECT_EQ(file_text(state / "agent-operation.lock"), "");

  // The driver above has ended, and its lock with it, so this process can take the lock now. From
  // here on every driver meets a holder in another process.
  HeldFileLock holder(state / "agent-operation.lock");
  ASSERT_TRUE(holder.held());
  const auto start = std::chrono::steady_clock::now();
  auto busy = run_one(scratch.path(), "lock", {{"dir", state.string()}});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error_message(busy), "AGENT_OPERATION_BUSY Another Agent operation is in progress");
  // The wait lasts five seconds before the lock is reported busy; 4900 ms leaves a little slack
  // for the two clocks. There is no upper bound, since starting a process on a loaded machine
  // takes an unknown time.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));

  // The lock op reads its clock before it opens the lock file, so once the driver holds the
  // file open, the second of holding that follows is all part of the wait it reports.
  Driver waiting(scratch.path(), {request("strip-jsonc", {{"text", ""}}), request("lock", {{"dir", state.string()}})});
  // The first request is there only for its answer: once it has come, the driver is up and its
  // next step is the lock request, so slow process start doesn't eat into the limit of the
  // following wait.
  ASSERT_TRUE(waiting.wait_for_answers(1));
  ASSERT_TRUE(waiting.wait_until_open(state / "agent-operation.lock"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  holder.release();
  auto answers = waiting.answers();
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[1].contains("result")) << contract::to_compact(answers[1]);
  // One full second of holding follows the open, so at least 900 ms must be reported. The upper
  // bound stays below the five-second limit and still leaves a slow machine almost three seconds.
  EXPECT_GE(answers[1]["result"]["waited_ms"].get<int>(), 900);
  EXPECT_LT(answers[1]["result"]["waited_ms"].get<int>(), 4000);
}

// Goes one step further each time: first the folder is missing, then it is there without a lock
// file. The two messages differ accordingly, and the listing at the end shows that neither run
// made a file.
TEST(AgentDriverFiles, CheckedLockCreatesNothing) {
  ScratchDir scratch;
  const fs::path state = scratch / "agent-transactions";
  EXPECT_EQ(error_message(run_one(scratch.path(), "lock-checked", {{"dir", state.string()}})),
            "MODEL_STATE_INVALID invalid transaction state directory");
  fs::create_directory(state);
  EXPECT_EQ(error_message(run_one(scratch.path(), "lock-checked", {{"dir", state.string()}})),
            "MODEL_STATE_INVALID invalid transaction lock");
  EXPECT_TRUE(names_in(state).empty());
}

TEST(AgentDriverFiles, RevisionCapAndFifo) {
  ScratchDir scratch;
  // The cap is 16,777,216 bytes, which is 2 to the power of 24. A file of exactly that size is
  // accepted and one byte more is refused, so an off-by-one in the comparison shows up here.
  put_file(scratch / "exact", std::string(16'777'216, 'x'));
  put_file(scratch / "over", std::string(16'777'217, 'x'));
  // A plain read-only open of a fifo blocks until a writer comes, and none does here. The driver
  // has to refuse it without waiting, or run_one would never return.
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  auto exact = run_one(scratch.path(), "revision", {{"path", (scratch / "exact").string()}});
  EXPECT_EQ(exact["result"]["size"], 16'777'216);
  // The literal is octal; as a JSON number the mode is 384.
  EXPECT_EQ(exact["result"]["mode"], 0600);
  const std::string refused = "MODEL_STATE_INVALID Agent revision state could not be created";
  EXPECT_EQ(error_message(run_one(scratch.path(), "revision", {{"path", (scratch / "over").string()}})), refused);
  EXPECT_EQ(error_message(run_one(scratch.path(), "revision", {{"path", (scratch / "fifo").string()}})), refused);
  auto absent = run_one(scratch.path(), "revision", {{"path", (scratch / "none").string()}});
  // A missing file is an ordinary result and not an error, with all four members present and set
  // to their zero values.
  EXPECT_EQ(contract::to_compact(absent["result"]), R"({"exists":false,"size":0,"mode":0,"digest":""})");
}

TEST(AgentDriverFiles, FailedRenameLeavesTheTargetWhole) {
  ScratchDir scratch;
  fs::create_directory(scratch / "agent");
  const fs::path target = scratch / "agent" / "settings.json";
  put_file(target, "{\"old\":1}\n", 0644);
  // From the outside in, the braces are the list of faults, one fault object and its members. This
  // one makes the first rename of the run fail.
  Json faults = Json::array({{{"op", "rename"}, {"nth", 1}}});
  auto failed = run_one(scratch.path(), "write-atomic",
                        {{"path", target.string()}, {"content", "{\"new\":1}\n"}, {"faults", faults}});
  // Only the code is compared: "WRITE_FAILED" is 12 characters long, and the message after it is
  // left open.
  EXPECT_EQ(error_message(failed).substr(0, 12), "WRITE_FAILED");
  EXPECT_EQ(file_text(target), "{\"old\":1}\n");
  // The listing also catches a temporary file left beside the target, which the content check
  // alone would miss.
  EXPECT_EQ(names_in(scratch / "agent"), std::vector<std::string>{"settings.json"});

  auto written = run_one(scratch.path(), "write-atomic",
                         {{"path", target.string()}, {"content", "{\"new\":1}\n"}, {"keep_owner_only", true}});
  ASSERT_TRUE(written.contains("result"));
  EXPECT_EQ(file_text(target), "{\"new\":1}\n");
  // The target started as 0644, so the owner-only mode is a result of this write and not carried
  // over from the old file.
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(AgentDriverFiles, BackupIsAnIdenticalOwnerOnlyCopy) {
  ScratchDir scratch;
  fs::create_directory(scratch / "codex");
  const fs::path source = scratch / "codex" / "auth.json";
  // The source is readable by others on purpose: a backup that merely copied the mode would fail
  // the 0600 check below.
  put_file(source, "{\"OPENAI_API_KEY\":\"k\"}", 0644);
  auto answer = run_one(scratch.path(), "backup", {{"path", source.string()}});
  ASSERT_TRUE(answer.contains("result")) << contract::to_compact(answer);
  const fs::path backup = answer["result"]["path"].get<std::string>();
  // Staying in the source's folder matters beyond this op: a journal entry whose backup lies in
  // another folder is not valid.
  EXPECT_EQ(backup.parent_path(), source.parent_path());
  EXPECT_TRUE(backup.filename().string().starts_with("auth.json.bak-"));
  // The name has a fixed length: 14 characters of prefix, then 25, 1 and 32, together 72.
  EXPECT_EQ(backup.filename().string().size(), std::string("auth.json.bak-").size() + 25 + 1 + 32);
  EXPECT_EQ(mode_of(backup), 0600u);
  EXPECT_EQ(file_text(backup), file_text(source));

  auto failed = run_one(scratch.path(), "backup",
                        {{"path", source.string()}, {"faults", Json::array({{{"op", "link"}, {"errno", 5}}})}});
  EXPECT_EQ(error_message(failed).substr(0, 13), "BACKUP_FAILED");
  // The two names are the source and the backup of the first, successful run. The failed run must
  // add none, not even a partly made copy.
  EXPECT_EQ(names_in(source.parent_path()).size(), 2u);
}

TEST(AgentDriverFiles, TomlAndJsonc) {
  ScratchDir scratch;
  // The first line has 12 bytes, the hash sign and the last line feed add 2, and the filler
  // supplies the other 16,777,203, so the text is 16,777,217 bytes long, one over the cap.
  std::string big = "model = \"m\"\n#" + std::string(16'777'217 - 14, 'c') + "\n";
  EXPECT_EQ(error_message(run_one(scratch.path(), "toml-read", {{"text", big}})), "CONFIG_INVALID invalid TOML");
  // Taking off the line feed and one filler byte and adding the line feed again gives exactly
  // 16,777,216 bytes. The text is still the same kind of TOML, so size alone decides between the
  // two results.
  big.resize(big.size() - 2);
  big.push_back('\n');
  EXPECT_TRUE(run_one(scratch.path(), "toml-read", {{"text", big}}).contains("result"));
  // An invalid byte cannot travel inside the JSON request, so the file form carries it.
  put_file(scratch / "bad.toml", "a = 1 # \xC3\n");
  // The byte \xC3 opens a two-byte UTF-8 sequence that the line feed doesn't complete. It sits in
  // a comment, so a parser that skips comments without checking their encoding would let it
  // through.
  EXPECT_EQ(error_message(run_one(scratch.path(), "toml-read", {{"path", (scratch / "bad.toml").string()}})),
            "CONFIG_INVALID invalid TOML");
  auto sorted = run_one(scratch.path(), "toml-read", {{"text", "# mine\nz = 1 # z\ny = 2\nb = 3\n"}});
  // The keys were given as z, y, b; they come back sorted, and the rewritten text below follows
  // the same order and has lost its comments.
  EXPECT_EQ(contract::to_compact(sorted["result"]["keys"]), R"(["b","y","z"])");
  EXPECT_EQ(sorted["result"]["toml"], "b = 3\ny = 2\nz = 1\n");

  auto stripped = run_one(scratch.path(), "strip-jsonc", {{"text", "{\"a\": [1, 2, ], // c\n}"}});
  // Both trailing commas go, the second one although a comment and a line feed stand between it
  // and the closing brace. The comment leaves one space, which together with the space before it
  // makes the two before the line feed.
  EXPECT_EQ(stripped["result"]["text"], "{\"a\": [1, 2 ]  \n}");
  EXPECT_EQ(error_message(run_one(scratch.path(), "strip-jsonc", {{"text", "{/* open"}})),
            "CONFIG_INVALID invalid JSONC");
}

TEST(AgentDriverFiles, SidecarCanonicalBytesOnly) {
  ScratchDir scratch;
  const fs::path state = scratch / "agent-transactions";
  fs::create_directory(state);
  // Canonical here means no white space and the members of each object in alphabetical order, as
  // in agents, key_generation, version. Reordering them by hand would make the first check fail.
  const std::string canonical =
      R"({"agents":{"opencode":{"files":[{"path":"/h/opencode.json","revision_mac":"absent","role":"config"}],)"
      R"("model_config":{},"owned_paths":["provider.lorq-router"]}},"key_generation":"g","version":1})";
  // Writer and reader run as separate processes, so only the bytes on disk pass between them. The
  // writer's answer is dropped because the checks are about what the reader accepts.
  auto read_after_write = [&](const std::string& content) {
    (void)run_one(scratch.path(), "sidecar-write", {{"state_dir", state.string()}, {"content", content}});
    return run_one(scratch.path(), "sidecar-read", {{"state_dir", state.string()}, {"key_generation", "g"}});
  };
  auto good = read_after_write(canonical);
  EXPECT_EQ(contract::to_compact(good["result"]), R"({"agents":["opencode"],"exists":true})");
  // The extra line feed doesn't change the JSON value, so this refusal shows that the bytes are
  // compared and not just the parsed content.
  EXPECT_EQ(error_message(read_after_write(canonical + "\n")),
            "MODEL_STATE_INVALID Agent model state is not canonical");
  EXPECT_EQ(error_message(read_after_write("")), "MODEL_STATE_INVALID Agent model state is invalid");
}

TEST(AgentDriverTransaction, FaultsAndKillsThroughTheDriver) {
  ScratchDir scratch;
  const fs::path state = scratch / "agent-transactions";
  fs::create_directory(scratch / "claude");
  const fs::path one = scratch / "claude" / "settings.json";
  const fs::path two = scratch / "claude" / "extra.json";
  // Each scenario starts with the first file old and 0644, the second missing and no state folder.
  // Backups that earlier scenarios left in the claude folder are not removed, which is why they
  // are counted by difference further down.
  auto reset = [&] {
    put_file(one, "{\"old\":1}\n", 0644);
    fs::remove(two);
    fs::remove_all(state);
  };
  // One file exists and one doesn't, so undoing the change means restoring the first and deleting
  // the second.
  Json files = Json::array(
      {{{"path", one.string()}, {"content", "{\"new\":1}\n"}}, {{"path", two.string()}, {"content", "{\"two\":1}\n"}}});
  Json allowed = Json::array({one.string(), two.string()});

  reset();
  auto failed = run_one(
      scratch.path(), "apply",
      {{"state_dir", state.string()}, {"files", files}, {"faults", Json::array({{{"op", "rename"}, {"nth", 2}}})}});
  // One rename works and the second fails. Afterwards the first file has its old content and no
  // journal is left that would make a later run recover again.
  EXPECT_EQ(error_message(failed), "WRITE_FAILED could not apply an Agent configuration file change");
  EXPECT_EQ(file_text(one), "{\"old\":1}\n");
  EXPECT_FALSE(fs::exists(state / "agent-write-journal.json"));

  // Stops the driver at each of ten steps in turn and lets a fresh process recover from what is on
  // disk. The answer of the killed run is ignored, as it may never have been written.
  for (int step = 1; step <= 10; ++step) {
    reset();
    (void)run_one(scratch.path(), "apply", {{"state_dir", state.string()}, {"files", files}, {"kill_at_step", step}});
    auto recovered = run_one(scratch.path(), "recover", {{"state_dir", state.string()}, {"allowed", allowed}});
    ASSERT_TRUE(recovered.contains("result")) << "step " << step << " " << contract::to_compact(recovered);
    // Recovery may go back or forward depending on how far the run got, but never halfway: a new
    // first file without the second, or an old first file beside the second, satisfies neither
    // condition.
    const bool old_state = file_text(one) == "{\"old\":1}\n" && !fs::exists(two);
    const bool new_state = file_text(one) == "{\"new\":1}\n" && file_text(two) == "{\"two\":1}\n";
    EXPECT_TRUE(old_state || new_state) << "step " << step;
  }

  // The first file's verification fails: both files are rolled back from the journal.
  reset();
  auto rollback_backups = [&] {
    std::size_t n = 0;
    for (const auto& name : names_in(scratch / "claude")) n += name.starts_with("settings.json.rollback-") ? 1 : 0;
    return n;
  };
  // The count is taken after reset() and just before the run, so only what this run adds is
  // measured.
  const std::size_t rollbacks_before = rollback_backups();
  // The read fails in the verify step, when the new contents are already in place, so this takes
  // the path of undoing finished writes and not that of giving up before them.
  auto unverified = run_one(
      scratch.path(), "apply",
      {{"state_dir", state.string()}, {"files", files}, {"fault_at_step", {{"step", "verify"}, {"op", "read"}}}});
  EXPECT_EQ(error_message(unverified), "WRITE_FAILED could not verify an Agent configuration file change");
  EXPECT_EQ(file_text(one), "{\"old\":1}\n");
  // The rollback has to bring back the mode as well as the content; an owner-only file would be a
  // change the user didn't ask for.
  EXPECT_EQ(mode_of(one), 0644u);
  EXPECT_FALSE(fs::exists(two));
  EXPECT_FALSE(fs::exists(state / "agent-write-journal.json"));
  EXPECT_EQ(rollback_backups(), rollbacks_before + 1);

  // Before the journal, a backup that cannot be removed again leaves the undo unproven.
  reset();
  // Works on a copy, because the unchanged list is needed again below. The first entry stays good
  // and the second can't be rendered, so the apply has to give up after it has begun with the
  // first.
  Json unrenderable = files;
  unrenderable[1].erase("content");
  unrenderable[1]["unrenderable"] = true;
  auto stuck = run_one(scratch.path(), "apply",
                       {{"state_dir", state.string()},
                        {"files", unrenderable},
                        {"faults", Json::array({{{"op", "unlink"}, {"nth", 1}, {"onward", true}}})}});
  // The code changes from WRITE_FAILED to ROLLBACK_FAILED although the settings file is untouched:
  // what counts is that the cleanup could not be completed.
  EXPECT_EQ(error_message(stuck), "ROLLBACK_FAILED Agent transaction recovery could not prove restoration");
  EXPECT_EQ(file_text(one), "{\"old\":1}\n");
  EXPECT_FALSE(fs::exists(state / "agent-write-journal.json"));

  // A journal naming a file outside the Agents' locations is never acted on.
  reset();
  (void)run_one(scratch.path(), "apply", {{"state_dir", state.string()}, {"files", files}, {"kill_at_step", 6}});
  // Checks the premise: the run killed at step 6 must have left a journal, or the refusal below
  // would have nothing to refuse.
  const auto journal = file_text(state / "agent-write-journal.json");
  ASSERT_TRUE(journal.has_value());
  auto refused =
      run_one(scratch.path(), "recover", {{"state_dir", state.string()}, {"allowed", Json::array({one.string()})}});
  EXPECT_EQ(error_message(refused), "ROLLBACK_FAILED Agent transaction recovery could not prove restoration");
  // The allowed list lacks the second file, which the journal names. The refusal must keep the
  // journal byte for byte, so a later recovery still has the full record.
  EXPECT_EQ(file_text(state / "agent-write-journal.json"), journal);
}

}  // namespace
}  // namespace lorq::agent_engine
