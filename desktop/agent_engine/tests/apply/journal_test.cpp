/*
 * Checks the record that lets an interrupted file change be undone: its exact bytes, the texts its
 * reader takes, the rules a journal must meet and the way it is stored. The tests start from one
 * two-entry sample and mostly change it in one place, so a failure points to one rule. Reading and
 * validity are separate: decode_journal judges the form of the text, journal_is_valid the meaning
 * of the values. The last test compares the stored file with the encoder's output, which ties the
 * golden bytes to what lies on disk.
 */
#include "apply/journal.hpp"

#include <gtest/gtest.h>

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine {
namespace {

using contract::testing::file_text;
using contract::testing::mode_of;
using contract::testing::ScratchDir;

// The same 43-character text serves every revision in the sample, so revisions there differ by
// size and not by digest.
const std::string kJournalDigest(43, 'd');

// The first entry is a file that didn't exist before: its pre_revision stays at the default and it
// has no backup. The second existed, so it needs a backup. Between them they cover the optional
// members of an entry, and several tests rely on which entry is which.
TransactionJournal two_entry_journal() {
  TransactionJournal journal;
  journal.key_generation = "gen-1";
  journal.transaction_id = "0123456789abcdef0123456789abcdef";
  JournalEntry created;
  created.scope = JournalScope::kAgent;
  created.agent = lorq::agent::Agent::kClaude;
  created.target_path = "/home/u/.claude/settings.json";
  created.operation = JournalOperation::kReplace;
  // The size is zero on purpose: the golden text has no "size" member here, so this covers the
  // omission of a zero size.
  created.post_revision = FileRevision{true, 0, 0600, kJournalDigest};
  created.restore_from = "/home/u/.claude/settings.json";
  created.target_mode = 0600;
  JournalEntry state;
  state.scope = JournalScope::kManagerState;
  state.target_path = "/data/agent-transactions/last-applied-model-config.json";
  state.operation = JournalOperation::kReplace;
  state.pre_revision = FileRevision{true, 12, 0600, kJournalDigest};
  state.post_revision = FileRevision{true, 30, 0600, kJournalDigest};
  state.backup_path = "/data/agent-transactions/last-applied-model-config.json.bak-x";
  // Matches pre_revision above, 12 bytes and the same mode, since the backup is a copy of the file
  // as it was before the change.
  state.backup_revision = FileRevision{true, 12, 0600, kJournalDigest};
  state.restore_from = "/data/agent-transactions/last-applied-model-config.json";
  state.target_mode = 0600;
  state.progress = JournalProgress::kReplaced;
  // The order is a rule and not a habit: with the manager state in front, the journal is not
  // valid.
  journal.entries = {created, state};
  return journal;
}

TEST(Journal, GoldenBytes) {
  const std::string d = kJournalDigest;
  // Optional members are left out when they hold nothing: the first entry has no backup lines, the
  // second has no agent, and "committed" is missing while it is false. Modes are decimal, so 0600
  // is written as 384 (6 times 64).
  const std::string expected =
      "{\n"
      "  \"version\": 3,\n"
      "  \"key_generation\": \"gen-1\",\n"
      "  \"transaction_id\": \"0123456789abcdef0123456789abcdef\",\n"
      "  \"entries\": [\n"
      "    {\n"
      "      \"scope\": \"agent\",\n"
      "      \"agent\": \"claude\",\n"
      "      \"target_path\": \"/home/u/.claude/settings.json\",\n"
      "      \"operation\": \"replace\",\n"
      "      \"pre_revision\": {\n"
      "        \"exists\": false\n"
      "      },\n"
      "      \"post_revision\": {\n"
      "        \"exists\": true,\n"
      "        \"mode\": 384,\n"
      "        \"digest\": \"" +
      d +
      "\"\n"
      "      },\n"
      "      \"restore_from\": \"/home/u/.claude/settings.json\",\n"
      "      \"target_mode\": 384,\n"
      "      \"progress\": \"pending\"\n"
      "    },\n"
      "    {\n"
      "      \"scope\": \"manager_state\",\n"
      "      \"target_path\": \"/data/agent-transactions/last-applied-model-config.json\",\n"
      "      \"operation\": \"replace\",\n"
      "      \"pre_revision\": {\n"
      "        \"exists\": true,\n"
      "        \"size\": 12,\n"
      "        \"mode\": 384,\n"
      "        \"digest\": \"" +
      d +
      "\"\n"
      "      },\n"
      "      \"post_revision\": {\n"
      "        \"exists\": true,\n"
      "        \"size\": 30,\n"
      "        \"mode\": 384,\n"
      "        \"digest\": \"" +
      d +
      "\"\n"
      "      },\n"
      "      \"backup_path\": \"/data/agent-transactions/last-applied-model-config.json.bak-x\",\n"
      "      \"backup_revision\": {\n"
      "        \"exists\": true,\n"
      "        \"size\": 12,\n"
      "        \"mode\": 384,\n"
      "        \"digest\": \"" +
      d +
      "\"\n"
      "      },\n"
      "      \"restore_from\": \"/data/agent-transactions/last-applied-model-config.json\",\n"
      "      \"target_mode\": 384,\n"
      "      \"progress\": \"replaced\"\n"
      "    }\n"
      "  ]\n"
      "}\n";
  const auto journal = two_entry_journal();
  EXPECT_EQ(encode_journal(journal), expected);
  // Reading back gives an equal journal, so the members left out return to the values they had,
  // such as size 0 for the first post_revision.
  EXPECT_EQ(decode_journal(expected), journal);
  EXPECT_TRUE(journal_is_valid(journal));

  auto committed = journal;
  committed.committed = true;
  // The flag is written only when set, and directly before the entries; the golden text above
  // shows that it is absent otherwise.
  EXPECT_NE(encode_journal(committed).find("  \"committed\": true,\n  \"entries\""), std::string::npos);
}

TEST(Journal, TextsAreEscapedOnlyWhereJsonRequires) {
  auto journal = two_entry_journal();
  // Puts the cases for escaping into one path: quote, backslash, slash, line feed, a control
  // character and a two-byte UTF-8 character.
  journal.entries[0].target_path = "/a/\"q\"\\/\n\x01\xC3\xA9";
  const std::string text = encode_journal(journal);
  // Quote, backslash, line feed and the control character are escaped; the slash and the UTF-8
  // bytes pass unchanged. The literal is in two parts because a raw string would not turn \xC3
  // into a byte.
  EXPECT_NE(text.find(R"("/a/\"q\"\\/\n\u0001)"
                      "\xC3\xA9\""),
            std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(Journal, ReaderStrictness) {
  const std::string good = encode_journal(two_entry_journal());
  const std::string entry_start = "    {\n      \"scope\": \"agent\",";
  // Replaces the first occurrence only, so "size": 12 is changed in the second entry's
  // pre_revision and not in its backup. `from` must occur in the sample: otherwise find() gives
  // npos and replace() throws.
  auto with = [&](std::string from, std::string to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  // nested(2) gives [[]], so the argument is the number of array levels.
  auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
  };
  // The depth limit counts the journal object itself: 126 arrays inside it make 127 levels and
  // still read, while 127 arrays make 128 and don't. The mode 4294967296 is 2 to the power of 32,
  // the first value that doesn't fit in 32 bits. Null is treated member by member: a null scope
  // reads as absent, a null backup path makes the text unreadable.
  const Case cases[] = {
      {"as written", good, true},
      {"no final line feed", good.substr(0, good.size() - 1), true},
      {"trailing white space", good + " \t\r\n", true},
      {"trailing text", good + "x", false},
      {"byte-order mark", "\xEF\xBB\xBF" + good, false},
      {"unknown member skipped", with("  \"version\": 3,", "  \"version\": 3,\n  \"note\": {\"a\": [1]},"), true},
      {"duplicate progress", with("\"progress\": \"pending\"", "\"progress\": \"pending\", \"progress\": \"pending\""),
       false},
      {"explicit committed false", with("  \"version\": 3,", "  \"version\": 3,\n  \"committed\": false,"), true},
      {"null scope is absent", with("\"scope\": \"agent\"", "\"scope\": null"), true},
      {"null backup path", with("\"restore_from\": \"/home", "\"backup_path\": null, \"restore_from\": \"/home"),
       false},
      {"missing target_mode",
       with("\"target_mode\": 384,\n      \"progress\": \"pending\"", "\"progress\": \"pending\""), false},
      {"negative size", with("\"size\": 12", "\"size\": -12"), false},
      {"mode beyond 32 bits",
       with("\"target_mode\": 384,\n      \"progress\": \"pending\"",
            "\"target_mode\": 4294967296,\n      \"progress\": \"pending\""),
       false},
      {"unknown operation", with("\"operation\": \"replace\"", "\"operation\": \"rename\""), false},
      {"127 levels", with("  \"version\": 3,", "  \"version\": 3,\n  \"deep\": " + nested(126) + ","), true},
      {"128 levels", with("  \"version\": 3,", "  \"version\": 3,\n  \"deep\": " + nested(127) + ","), false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_journal(c.text).has_value(), c.reads) << c.name;
}

TEST(Journal, Validity) {
  struct Case {
    std::string name;
    std::function<void(TransactionJournal&)> change;
    bool valid;
  };
  // The size of 16'777'217 used below is one byte over the cap that the revision op keeps. The
  // create operation exists in the enum but is refused: a new file is recorded as a replace with
  // an absent pre_revision.
  const Case cases[] = {
      {"as built", [](TransactionJournal&) {}, true},
      {"version 4", [](TransactionJournal& j) { j.version = 4; }, false},
      {"no entries", [](TransactionJournal& j) { j.entries.clear(); }, false},
      {"no transaction id", [](TransactionJournal& j) { j.transaction_id.clear(); }, false},
      {"v2 without key generation",
       [](TransactionJournal& j) {
         // Set beside the version 1 case further down, which makes the same changes and is valid,
         // this shows that the key generation became mandatory with version 2.
         j.version = 2;
         j.key_generation.clear();
         for (auto& e : j.entries) e.operation.reset();
       },
       false},
      {"v2 without scope or operation but with agent",
       [](TransactionJournal& j) {
         j.version = 2;
         // The manager state entry has no agent, so it is dropped; what remains can be told by its
         // agent alone when scope and operation are missing.
         j.entries.pop_back();
         j.entries[0].scope.reset();
         j.entries[0].operation.reset();
       },
       true},
      {"v3 without scope", [](TransactionJournal& j) { j.entries[0].scope.reset(); }, false},
      {"v1 without key generation",
       [](TransactionJournal& j) {
         j.version = 1;
         j.key_generation.clear();
         for (auto& e : j.entries) e.operation.reset();
       },
       true},
      {"model state not last", [](TransactionJournal& j) { std::swap(j.entries[0], j.entries[1]); }, false},
      {"relative target", [](TransactionJournal& j) { j.entries[0].target_path = "settings.json"; }, false},
      {"backup in another folder", [](TransactionJournal& j) { j.entries[1].backup_path = "/elsewhere/x.bak-1"; },
       false},
      {"existing file without backup", [](TransactionJournal& j) { j.entries[1].backup_path.clear(); }, false},
      {"oversized pre revision", [](TransactionJournal& j) { j.entries[1].pre_revision.size = 16'777'217; }, false},
      {"delete of a file that never existed",
       [](TransactionJournal& j) {
         // The first entry's pre_revision is already absent. An absent post_revision is what a
         // delete should have, so the only thing left to refuse is that there was nothing to
         // delete.
         j.entries[0].operation = JournalOperation::kDelete;
         j.entries[0].post_revision = FileRevision::absent();
       },
       false},
      {"create operation", [](TransactionJournal& j) { j.entries[0].operation = JournalOperation::kCreate; }, false},
      {"absent revision with a digest", [](TransactionJournal& j) { j.entries[0].pre_revision.digest = "x"; }, false},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh sample, so no change carries over into the next case.
    auto journal = two_entry_journal();
    c.change(journal);
    EXPECT_EQ(journal_is_valid(journal), c.valid) << c.name;
  }
}

TEST(Journal, PersistedOwnerOnlyAndSeenByTheProbe) {
  ScratchDir dir;
  const auto state = dir / "agent-transactions";
  // The probe must cope with a state folder that doesn't exist yet and answer false.
  EXPECT_FALSE(agent_journal_exists(state));
  // The folder has to be prepared first, since the journal is written into it.
  ASSERT_TRUE(prepare_transaction_dir(state).has_value());
  EXPECT_EQ(mode_of(state), 0700u);
  ASSERT_TRUE(persist_agent_journal(state, two_entry_journal()).has_value());
  EXPECT_TRUE(agent_journal_exists(state));
  EXPECT_EQ(mode_of(state / "agent-write-journal.json"), 0600u);
  // The stored file is exactly the encoder's output, with nothing added around it.
  EXPECT_EQ(file_text(state / "agent-write-journal.json"), encode_journal(two_entry_journal()));
}

}  // namespace
}  // namespace lorq::agent_engine
