/*
 * Checks how the record of the last applied model config is read from disk, refused and written
 * back. Most tests edit the text of one canonical record, store it through read_error, and compare
 * either the message or the decoded fields. Accepted texts are usually encoded again and must give
 * the same bytes, so a member that is read but dropped on writing is caught. The file read_error
 * stores stays in the scratch folder, and the direct read_model_state calls that follow depend on
 * it. Two helpers that work on single file records, for the version and the owner of a file's
 * mode, are tested without a disk.
 */
#include "models/model_state.hpp"

#include <gtest/gtest.h>

#include <lorq/contract/digest.hpp>

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine {
namespace {

using contract::testing::mode_of;
using contract::testing::put_file;
using contract::testing::ScratchDir;

std::optional<std::string> state_fake_mac(std::string_view path, std::string_view content) {
  return contract::sha256_hex(std::string(path) + '\0' + std::string(content)).substr(0, 43);
}

// Members stand in alphabetical order without spaces, the form the encoder gives. Tests change it
// by finding exact pieces of it; a piece that is no longer found makes std::string::replace throw,
// so edit this text and those pieces together.
const std::string kCanonical =
    R"({"agents":{"claude":{"files":[{"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"}],)"
    R"("model_config":{},"owned_paths":["env.A","env.B"]}},"key_generation":"g1","version":1})";

// Returns an empty string when the text is accepted, else the refusal's message. The file is left
// in place, so a later direct read in the same test sees the last text given here.
std::string read_error(const ScratchDir& dir, const std::string& content, std::string_view generation = "g1") {
  put_file(dir / "last-applied-model-config.json", content, 0644);
  auto read = read_model_state(state_fake_mac, dir.path(), generation);
  return read ? "" : read.error().message;
}

// Refused as invalid, the member at fault named or not.
bool refused_as_invalid(const std::string& message) {
  // A text that is well formed but not canonical has another message and doesn't match, so a case
  // refused merely for its byte layout fails the test.
  return message == "Agent model state is invalid" || message.starts_with("Agent model state is invalid: ");
}

TEST(ModelState, CanonicalBytesOnly) {
  ScratchDir dir;
  // A missing file is no error: it reads as a record without Agents that carries the key
  // generation asked for, and its revision says that no file exists.
  auto absent = read_model_state(state_fake_mac, dir.path(), "g1");
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->state.agents.empty());
  EXPECT_EQ(absent->state.key_generation, "g1");
  EXPECT_FALSE(absent->revision.exists);

  EXPECT_EQ(read_error(dir, kCanonical), "");
  // read_error stores the file as 0644, so finding 0600 shows that the read itself narrowed the
  // mode.
  EXPECT_EQ(mode_of(dir / "last-applied-model-config.json"), 0600u);
  auto read = read_model_state(state_fake_mac, dir.path(), "g1");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->content.view(), kCanonical);
  // The encoder must give back the stored bytes exactly; the reader's canonical check would
  // otherwise refuse records of our own.
  EXPECT_EQ(encode_model_state(read->state), kCanonical);

  // A newline at the end is still valid JSON, so this fails on the byte comparison, while empty
  // content isn't JSON at all and is refused as invalid.
  EXPECT_EQ(read_error(dir, kCanonical + "\n"), "Agent model state is not canonical");
  EXPECT_EQ(read_error(dir, ""), "Agent model state is invalid");
}

TEST(ModelState, Refusals) {
  ScratchDir dir;
  // Replaces the first match only, so a piece that occurs more than once is changed just at its
  // first place.
  auto with = [&](std::string from, std::string to) {
    std::string text = kCanonical;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each text breaks one rule: the version must be the integer 1, unknown members and Agent names
  // are refused, owned paths must be sorted, distinct and well formed, file paths absolute, the
  // revision non-empty, and the model config not null.
  const std::string refused[] = {
      with(R"("version":1)", R"("version":2)"),
      with(R"("version":1)", R"("version":"1")"),
      with(R"("version":1)", R"("version":1.0)"),
      with(R"("version":1})", R"("version":1,"z":0})"),
      with(R"("claude")", R"("Claude")"),
      with(R"(["env.A","env.B"])", R"(["env.B","env.A"])"),
      with(R"(["env.A","env.B"])", R"(["env.A","env.A"])"),
      with(R"(["env.A","env.B"])", R"(["env.A "])"),
      with(R"("/h/.claude)", R"("h/.claude)"),
      with(R"("absent")", R"("")"),
      with(R"("model_config":{})", R"("model_config":null)"),
  };
  for (const auto& text : refused) EXPECT_TRUE(refused_as_invalid(read_error(dir, text))) << text;
  // The same bytes are accepted under "g1" above; what fails here is the generation asked for.
  EXPECT_EQ(read_error(dir, kCanonical, "g2"), "Agent model state is invalid");
  // An empty list of owned paths is allowed, unlike an unsorted or repeated one.
  EXPECT_EQ(read_error(dir, with(R"(["env.A","env.B"])", "[]")), "");
}

// Whether our first write made the file, and the folders it made for it: kept beside the
// older members, which a record of an earlier version holds alone.
TEST(ModelState, TheFileOurWriteCreatedAndItsFolders) {
  ScratchDir dir;
  const std::string file = R"({"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"})";
  auto with_file = [&](const std::string& one) {
    std::string text = kCanonical;
    text.replace(text.find(file), file.size(), one);
    return text;
  };
  // The new members come before "path" because the canonical order is alphabetical; placed after
  // it, the same facts would not encode back to this text.
  const std::string created =
      R"({"created":true,"created_dirs":["/h/.claude"],"path":"/h/.claude/settings.json","revision_mac":"absent",)"
      R"("role":"config"})";
  ASSERT_EQ(read_error(dir, with_file(created)), "");
  auto read = read_model_state(state_fake_mac, dir.path(), "g1");
  ASSERT_TRUE(read.has_value());
  const auto& record = read->state.agents.at(lorq::agent::Agent::kClaude).files.at(0);
  EXPECT_TRUE(record.created);
  EXPECT_EQ(record.created_dirs, std::vector<std::string>{"/h/.claude"});
  EXPECT_EQ(encode_model_state(read->state), with_file(created));
  // A file can be made in a folder that was already there, so "created" may stand without
  // "created_dirs".
  EXPECT_EQ(read_error(dir, with_file(R"({"created":true,"path":"/h/.claude/settings.json","revision_mac":"absent",)"
                                      R"("role":"config"})")),
            "");
  // An earlier record, without the fact, reads as it always did.
  ASSERT_EQ(read_error(dir, kCanonical), "");
  read = read_model_state(state_fake_mac, dir.path(), "g1");
  ASSERT_TRUE(read.has_value());
  // Absence is how "not created by us" is stored, which is why an explicit false is refused below.
  EXPECT_FALSE(read->state.agents.at(lorq::agent::Agent::kClaude).files.at(0).created);

  // One fact has one spelling: false and an empty folder list are refused because leaving the
  // member out says the same. Folders must also be absolute and may not appear without "created".
  const std::string refused[] = {
      R"({"created":false,"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"})",
      R"({"created":"yes","path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"})",
      R"({"created":true,"created_dirs":[],"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"})",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one record, split to fit the line
      R"({"created":true,"created_dirs":["h"],"path":"/h/.claude/settings.json","revision_mac":"absent",)"
      R"("role":"config"})",
      R"({"created_dirs":["/h/.claude"],"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"})",
  };
  for (const auto& one : refused) EXPECT_EQ(read_error(dir, with_file(one)), "Agent model state is invalid") << one;
}

// What the last write put under each owned path, as digests, and of a source the user changed
// between two writes, which members were still ours and where their earlier values are: kept
// beside the older members, which a record of an earlier version holds alone.
TEST(ModelState, DigestsOfOwnedValuesAndTheMembersStillOurs) {
  ScratchDir dir;
  auto with = [&](std::string from, std::string to) {
    std::string text = kCanonical;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string owned = R"("owned_paths":["env.A","env.B"])";
  const std::string file = R"({"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"})";
  // Ends in two braces, one for the digests and one for the Agent, so the text spliced in below
  // must take over the Agent's own closing brace.
  const std::string values = owned + R"(,"owned_values":{"env.A":"d1","env.B.x":"d2"}})";
  // The source mode is decimal in JSON: 420 is 0644. "env.C" is not among the owned paths, and
  // source_ours may still name it.
  const std::string mixed =
      R"({"origin_mac":"o1","path":"/h/.claude/settings.json","revision_mac":"absent","role":"config",)"
      R"("source_mac":"s1","source_mode":420,"source_ours":["env.A","env.C"]})";
  const std::string both = with(file, mixed);
  // Puts the digests after the owned paths in the text that already has the mixed file. The extra
  // 1 skips the Agent's closing brace, which the inserted piece brings along.
  const std::string written =
      both.substr(0, both.find(owned)) + values + both.substr(both.find(owned) + owned.size() + 1);
  ASSERT_EQ(read_error(dir, written), "") << written;
  auto read = read_model_state(state_fake_mac, dir.path(), "g1");
  ASSERT_TRUE(read.has_value());
  const auto& agent = read->state.agents.at(lorq::agent::Agent::kClaude);
  ASSERT_TRUE(agent.owned_values.has_value());
  // "env.B.x" is accepted because it lies below the owned path "env.B", so a digest's key need not
  // be an owned path itself.
  EXPECT_EQ(*agent.owned_values, (std::map<std::string, std::string>{{"env.A", "d1"}, {"env.B.x", "d2"}}));
  EXPECT_EQ(agent.files.at(0).source_ours, (std::vector<std::string>{"env.A", "env.C"}));
  EXPECT_EQ(agent.files.at(0).origin_mac, std::optional<std::string>("o1"));
  EXPECT_EQ(encode_model_state(read->state), written);

  // A record of an earlier version, without any of them, reads as it always did.
  ASSERT_EQ(read_error(dir, kCanonical), "");
  read = read_model_state(state_fake_mac, dir.path(), "g1");
  ASSERT_TRUE(read.has_value());
  // The optional keeps "no digests recorded" apart from "recorded, but none". The empty map two
  // lines on is accepted, so a caller can't treat the two as one.
  EXPECT_FALSE(read->state.agents.at(lorq::agent::Agent::kClaude).owned_values.has_value());
  EXPECT_TRUE(read->state.agents.at(lorq::agent::Agent::kClaude).files.at(0).source_ours.empty());
  EXPECT_EQ(read_error(dir, with(owned + "}", owned + R"(,"owned_values":{}})")), "");

  // Ownership is matched at the dot: "env.AB" starts with "env.A" but isn't below it. Digests must
  // be non-empty strings, and one of 129 bytes is too long.
  const std::string refused[] = {
      // A digest of a path the write does not own, or under one only by a prefix of its name.
      with(owned + "}", owned + R"(,"owned_values":{"env.C":"d"}})"),
      with(owned + "}", owned + R"(,"owned_values":{"env.AB":"d"}})"),
      with(owned + "}", owned + R"(,"owned_values":{"env.A":""}})"),
      with(owned + "}", owned + R"(,"owned_values":{"env.A":1}})"),
      with(owned + "}", owned + R"(,"owned_values":["env.A"]})"),
      with(owned + "}", owned + R"(,"owned_values":{"env.A":")" + std::string(129, 'd') + R"("}})"),
      // Members still ours only with the source they are of; the origin only beside them.
      with(file, R"({"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config",)"
                 R"("source_ours":["env.A"]})"),
      with(file, R"({"origin_mac":"o1","path":"/h/.claude/settings.json","revision_mac":"absent","role":"config",)"
                 R"("source_mac":"s1","source_mode":420})"),
      with(file, R"({"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config",)"
                 R"("source_mac":"s1","source_mode":420,"source_ours":[]})"),
      with(file, R"({"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config",)"
                 R"("source_mac":"s1","source_mode":420,"source_ours":["env.C","env.A"]})"),
      with(file, R"({"origin_mac":"","path":"/h/.claude/settings.json","revision_mac":"absent","role":"config",)"
                 R"("source_mac":"s1","source_mode":420,"source_ours":["env.A"]})"),
  };
  for (const auto& text : refused) EXPECT_TRUE(refused_as_invalid(read_error(dir, text))) << text;
}

// The file our write left (device, inode, change time, as texts: they may pass what a JSON
// number holds exactly) and the version the user's mode was seen on: read and written back
// whole, optional for a record of an earlier version, refused in any other shape.
TEST(ModelState, TheIdentityOfTheWrittenFileAndTheVersionOfTheUsersMode) {
  ScratchDir dir;
  auto with = [&](std::string from, std::string to) {
    std::string text = kCanonical;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string file = R"({"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"})";
  // The parameters run device, inode, change time, but the text puts the change time first, as its
  // name sorts first. The default rest supplies a complete source mode, and 384 is 0600 in
  // decimal.
  const auto stamped = [&](std::string_view device, std::string_view inode, std::string_view ctime,
                           std::string_view rest = R"(,"source_mac":"s1","source_mode":420,"source_mode_mac":"m1")") {
    return with(file, R"({"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config")" +
                          std::string(rest) + R"(,"written_ctime":")" + std::string(ctime) + R"(","written_device":")" +
                          std::string(device) + R"(","written_inode":")" + std::string(inode) +
                          R"(","written_mode":384})");
  };
  // The inode is 2^64 - 1, the largest unsigned 64-bit value, and the change time is far above
  // 2^53, so passing either through a double would alter its digits.
  const std::string written = stamped("2049", "18446744073709551615", "1798761599123456789");
  ASSERT_EQ(read_error(dir, written), "") << written;
  auto read = read_model_state(state_fake_mac, dir.path(), "g1");
  ASSERT_TRUE(read.has_value());
  const auto& one = read->state.agents.at(lorq::agent::Agent::kClaude).files.at(0);
  ASSERT_TRUE(one.written_identity.has_value());
  EXPECT_EQ(*one.written_identity, (WrittenIdentity{2049, 18446744073709551615ULL, 1798761599123456789LL}));
  EXPECT_EQ(one.source_mode_mac, std::optional<std::string>("m1"));
  EXPECT_EQ(encode_model_state(read->state), written);
  // Without them (a record of an earlier version) the mode's version is the file before our
  // first write only where no write could have taken a mode of the user's since.
  ManagedFileRecord earlier{"config", "/h", "r", std::string("s1"), 0644};
  // No mode of a write is recorded here, so the version falls back to the source's own, "s1".
  EXPECT_EQ(source_mode_version(earlier), std::optional<std::string>("s1"));
  earlier.written_mode = 0600;
  // Once a write's mode is recorded without a source_mode_mac, the version can't be told, and the
  // answer is none rather than the guess "s1".
  EXPECT_EQ(source_mode_version(earlier), std::nullopt);

  // Numbers must be plain decimal without leading zero, sign or exponent. The inode
  // 18446744073709551616 is 2^64, one too many for unsigned; the time 9223372036854775808 is 2^63,
  // one too many for signed. The three identity members also have to come together.
  const std::string refused[] = {
      stamped("2049", "07", "1"),
      stamped("2049", "7", "-1"),
      stamped("2049", "7", "1e3"),
      stamped("2049", "18446744073709551616", "1"),
      stamped("2049", "7", "9223372036854775808"),
      stamped("", "7", "1"),
      with(file, R"({"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config",)"
                 R"("written_device":"1","written_inode":"7"})"),
      with(file, R"({"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config",)"
                 R"("written_ctime":1,"written_device":"1","written_inode":"7"})"),
      // The mode's version only beside the mode.
      with(file, R"({"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config",)"
                 R"("source_mode_mac":"m1"})"),
      stamped("1", "7", "1", R"(,"source_mac":"s1","source_mode":420,"source_mode_mac":"")"),
  };
  for (const auto& text : refused) EXPECT_TRUE(refused_as_invalid(read_error(dir, text))) << text;
}

// What a member taken as it stood replaced, and a user's mode a later edit left unproven:
// read and written back whole, stored only when they say something, refused otherwise.
TEST(ModelState, WhatAMemberTakenAsItStoodReplacedAndAnUnprovenMode) {
  ScratchDir dir;
  auto with = [&](std::string from, std::string to) {
    std::string text = kCanonical;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string owned = R"("owned_paths":["env.A","env.B"]})";
  // An empty second argument leaves replaced_origins out altogether, while "{}" writes an empty
  // map; the first is accepted and the second refused.
  const auto members = [&](std::string_view origins, std::string_view replaced) {
    std::string tail = R"("owned_origins":)" + std::string(origins) +
                       R"(,"owned_paths":["env.A","env.B"],"owned_values":{"env.A":"d1","env.B":"d2"})";
    if (!replaced.empty()) tail += R"(,"replaced_origins":)" + std::string(replaced);
    // The piece replaced includes the Agent's closing brace, so it is added again here.
    return with(owned, tail + "}");
  };
  // "env.A" has the origin "absent" and may therefore say what it replaced, here version "v0".
  // "env.B" has a real origin, "v1", and needs no such entry.
  const std::string written = members(R"({"env.A":"absent","env.B":"v1"})", R"({"env.A":"v0"})");
  ASSERT_EQ(read_error(dir, written), "") << written;
  auto read = read_model_state(state_fake_mac, dir.path(), "g1");
  ASSERT_TRUE(read.has_value());
  const auto& agent = read->state.agents.at(lorq::agent::Agent::kClaude);
  EXPECT_EQ(agent.replaced_origins, (std::map<std::string, std::string>{{"env.A", "v0"}}));
  EXPECT_EQ(encode_model_state(read->state), written);
  ASSERT_EQ(read_error(dir, members(R"({"env.A":"absent","env.B":"v1"})", "")), "");

  const std::string file = R"({"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"})";
  // The flag qualifies a recorded source mode, so the source's version and mode are stored with
  // it. Without them the same flag is refused below.
  const std::string unproven = with(file, R"({"path":"/h/.claude/settings.json","revision_mac":"absent",)"
                                          R"("role":"config","source_mac":"s1","source_mode":420,)"
                                          R"("source_mode_unproven":true})");
  ASSERT_EQ(read_error(dir, unproven), "") << unproven;
  read = read_model_state(state_fake_mac, dir.path(), "g1");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->state.agents.at(lorq::agent::Agent::kClaude).files.at(0).source_mode_unproven);
  EXPECT_EQ(encode_model_state(read->state), unproven);

  // The third block of rules from the bottom up: an unproven flag is true or left out, and needs a
  // source mode; replaced_origins needs owned_origins beside it.
  const std::string refused[] = {
      members(R"({"env.A":"absent","env.B":"v1"})", "{}"),
      // Only beside a member whose origin is absent, under an owned path, and never absent itself.
      members(R"({"env.A":"v1","env.B":"v1"})", R"({"env.A":"v0"})"),
      members(R"({"env.A":"absent","env.B":"v1"})", R"({"env.C":"v0"})"),
      members(R"({"env.A":"absent","env.B":"v1"})", R"({"env.A":"absent"})"),
      with(owned, R"("owned_paths":["env.A","env.B"],"replaced_origins":{"env.A":"v0"}})"),
      with(file, R"({"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config",)"
                 R"("source_mac":"s1","source_mode":420,"source_mode_unproven":false})"),
      with(file, R"({"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config",)"
                 R"("source_mode_unproven":true})"),
  };
  for (const auto& text : refused) EXPECT_TRUE(refused_as_invalid(read_error(dir, text))) << text;
}

// What a member read with a pair but named by no owned path replaced (Codex's other
// credentials, the address inside opencode's provider): read and written back whole, stored
// only when it holds something, refused where it names an owned member or no such member.
TEST(ModelState, WhatAMemberBesideAPairReplaced) {
  ScratchDir dir;
  // Builds a one-Agent record with its members in canonical order. An empty origins or beside
  // argument omits that member, so the same builder covers older records and ones that lack what
  // they need.
  const auto record = [](std::string_view agent, std::string_view files, std::string_view origins,
                         std::string_view paths, std::string_view values, std::string_view beside) {
    std::string text =
        R"({"agents":{")" + std::string(agent) + R"(":{"files":)" + std::string(files) + R"(,"model_config":{})";
    if (!origins.empty()) text += R"(,"owned_origins":)" + std::string(origins);
    text += R"(,"owned_paths":)" + std::string(paths) + R"(,"owned_values":)" + std::string(values);
    if (!beside.empty()) text += R"(,"replaced_beside_pairs":)" + std::string(beside);
    return text + R"(}},"key_generation":"g1","version":1})";
  };
  const std::string oc_files =
      R"([{"path":"/h/.config/opencode/opencode.json","revision_mac":"absent","role":"config"}])";
  // The API key lies below the one owned path but has an origin and a digest of its own. That
  // makes it an owned member, which replaced_beside_pairs may not name.
  const std::string oc_origins = R"({"provider.lorq-router":"v1","provider.lorq-router.options.apiKey":"v1"})";
  const std::string oc_paths = R"(["provider.lorq-router"])";
  const std::string oc_values = R"({"provider.lorq-router":"d1","provider.lorq-router.options.apiKey":"d2"})";
  // Passing no origins here means the usual ones. A record without any has to be built with
  // record() directly, as the last refused case does.
  const auto opencode = [&](std::string_view beside, std::string_view origins = {}) {
    return record("opencode", oc_files, origins.empty() ? oc_origins : origins, oc_paths, oc_values, beside);
  };
  const std::string cx_files = R"([{"path":"/h/.codex/auth.json","revision_mac":"absent","role":"auth"},)"
                               R"({"path":"/h/.codex/config.toml","revision_mac":"absent","role":"config"}])";
  const auto codex = [&](std::string_view beside) {
    return record("codex", cx_files, R"({"auth.OPENAI_API_KEY":"v1","auth.auth_mode":"v1"})",
                  R"(["auth.OPENAI_API_KEY","auth.auth_mode"])",
                  R"({"auth.OPENAI_API_KEY":"d1","auth.auth_mode":"d2"})", beside);
  };

  // The address lies below the owned provider but has no origin of its own, which is what allows
  // it here.
  const std::string address = opencode(R"({"provider.lorq-router.options.baseURL":"v0"})");
  ASSERT_EQ(read_error(dir, address), "") << address;
  auto read = read_model_state(state_fake_mac, dir.path(), "g1");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->state.agents.at(lorq::agent::Agent::kOpencode).replaced_beside_pairs,
            (std::map<std::string, std::string>{{"provider.lorq-router.options.baseURL", "v0"}}));
  EXPECT_EQ(encode_model_state(read->state), address);

  // Neither credential is among the owned paths or origins, and the two keys are in sorted order
  // so that the text encodes back unchanged.
  const std::string login = codex(R"({"auth.last_refresh":"v0","auth.tokens":"v0"})");
  ASSERT_EQ(read_error(dir, login), "") << login;
  read = read_model_state(state_fake_mac, dir.path(), "g1");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->state.agents.at(lorq::agent::Agent::kCodex).replaced_beside_pairs,
            (std::map<std::string, std::string>{{"auth.last_refresh", "v0"}, {"auth.tokens", "v0"}}));
  EXPECT_EQ(encode_model_state(read->state), login);
  // A record from before it was kept reads as before.
  ASSERT_EQ(read_error(dir, codex("")), "");

  // The map may not be empty, its versions may not be empty or "absent", and its keys must be
  // members the Agent is known to read beside a pair. "auth." names no member, and the "claude"
  // record is refused even for a path below its owned "env.A".
  const std::string refused[] = {
      opencode("{}"),
      opencode(R"({"provider.lorq-router.options.baseURL":"absent"})"),
      opencode(R"({"provider.lorq-router.options.baseURL":""})"),
      // An owned member itself, or one with an origin of its own.
      opencode(R"({"provider.lorq-router":"v0"})"),
      opencode(R"({"provider.lorq-router.options.apiKey":"v0"})"),
      opencode(R"({"model":"v0"})"),
      codex(R"({"auth.auth_mode":"v0"})"),
      codex(R"({"auth.":"v0"})"),
      codex(R"({"model":"v0"})"),
      record("claude", R"([{"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"}])",
             R"({"env.A":"v1"})", R"(["env.A"])", R"({"env.A":"d1"})", R"({"env.A.x":"v0"})"),
      // Never without origins.
      record("opencode", oc_files, "", oc_paths, oc_values, R"({"provider.lorq-router.options.baseURL":"v0"})"),
  };
  for (const auto& text : refused) EXPECT_TRUE(refused_as_invalid(read_error(dir, text))) << text;
}

// The origins of Codex's login, one member of its own: read and written back whole (empty
// too), refused for another Agent, a member that is no credential of the login, one also
// taken as it stood, an absent or empty version, or a record without origins.
TEST(ModelState, TheOriginsOfCodexsLogin) {
  ScratchDir dir;
  // The flag drops owned_origins alone and leaves the digests in place, so the refusal that uses
  // it comes down to the missing origins.
  const auto codex = [](std::string_view logins, std::string_view beside = {}, bool origins = true) {
    std::string text = R"({"agents":{"codex":{"files":[{"path":"/h/.codex/auth.json","revision_mac":"absent",)"
                       R"("role":"auth"},{"path":"/h/.codex/config.toml","revision_mac":"absent","role":"config"}])";
    text += R"(,"login_origins":)" + std::string(logins) + R"(,"model_config":{})";
    if (origins) text += R"(,"owned_origins":{"auth.OPENAI_API_KEY":"v1","auth.auth_mode":"v1"})";
    text += R"(,"owned_paths":["auth.OPENAI_API_KEY","auth.auth_mode"])"
            R"(,"owned_values":{"auth.OPENAI_API_KEY":"d1","auth.auth_mode":"d2"})";
    if (!beside.empty()) text += R"(,"replaced_beside_pairs":)" + std::string(beside);
    return text + R"(}},"key_generation":"g1","version":1})";
  };
  // An empty map is kept as such here, unlike replaced_beside_pairs, where "{}" is refused.
  for (const std::string logins : {R"({"auth.last_refresh":"v0","auth.tokens":"v0"})", "{}"}) {
    const std::string text = codex(logins);
    ASSERT_EQ(read_error(dir, text), "") << text;
    auto read = read_model_state(state_fake_mac, dir.path(), "g1");
    ASSERT_TRUE(read.has_value());
    // Checks presence, not content: with "{}" the optional must still hold a value, or the encoder
    // would drop the member.
    EXPECT_TRUE(read->state.agents.at(lorq::agent::Agent::kCodex).login_origins.has_value());
    EXPECT_EQ(encode_model_state(read->state), text);
  }
  // Each refusal names the member and what is wrong with it.
  const std::string at = "Agent model state is invalid: agents.codex.login_origins: ";
  // The names appear in this fixed order, not alphabetically, and the message is compared whole,
  // so adding or reordering a credential changes the expected text.
  const std::string known =
      "expected one of `auth.tokens`, `auth.last_refresh`, `auth.agent_identity`, `auth.personal_access_token`, "
      "`auth.bedrock_api_key`";
  const std::string wanted = R"(expected a version of 1 to 128 bytes other than "absent")";
  // Rows go from the shape of the map to its values, then its keys, then the versions, and last to
  // conflicts with the rest of the record. A record without origins gets the plain message, as no
  // single member is at fault.
  const struct {
    std::string text;
    std::string message;
  } refused[] = {
      {codex("7"), at + "invalid type: integer `7`, expected a map of strings"},
      {codex(R"(["auth.tokens"])"), at + "invalid type: sequence, expected a map of strings"},
      {codex(R"({"auth.tokens":1})"), at + "`auth.tokens`: invalid type: integer `1`, expected a string"},
      {codex(R"({"auth.tokens":null})"), at + "`auth.tokens`: invalid type: unit value, expected a string"},
      {codex(R"({"auth.OPENAI_API_KEY":"v0"})"), at + "unknown variant `auth.OPENAI_API_KEY`, " + known},
      {codex(R"({"tokens":"v0"})"), at + "unknown variant `tokens`, " + known},
      {codex(R"({"auth.":"v0"})"), at + "unknown variant `auth.`, " + known},
      {codex(R"({"auth.tokens":"absent"})"), at + R"(`auth.tokens`: invalid value: string "absent", )" + wanted},
      {codex(R"({"auth.tokens":""})"), at + R"(`auth.tokens`: invalid value: string "", )" + wanted},
      {codex(R"({"auth.tokens":")" + std::string(129, 'v') + R"("})"),
       at + R"(`auth.tokens`: invalid value: string ")" + std::string(129, 'v') + R"(", )" + wanted},
      {codex(R"({"auth.tokens":"v0"})", R"({"auth.tokens":"v0"})"),
       at + "`auth.tokens`: also kept in `replaced_beside_pairs`"},
      {codex(R"({"auth.tokens":"v0"})", {}, false), "Agent model state is invalid"},
      {R"({"agents":{"claude":{"files":[{"path":"/h/.claude/settings.json","revision_mac":"absent",)"
       R"("role":"config"}],"login_origins":{},"model_config":{},"owned_origins":{"env.A":"v1"},)"
       R"("owned_paths":["env.A"],"owned_values":{"env.A":"d1"}}},"key_generation":"g1","version":1})",
       "Agent model state is invalid: agents.claude: unknown field `login_origins`"},
  };
  // Compares the full message, where refused_as_invalid would also accept a refusal for the wrong
  // reason.
  for (const auto& row : refused) EXPECT_EQ(read_error(dir, row.text), row.message) << row.text;
}

// A chmod (to the same mode too) or a file made anew gives the mode to the user; an edit in
// place moves the change and modification times together and gives none.
TEST(ModelState, AModeIsTheUsersOnceTheyChangedOrRemadeTheFile) {
  // The record says our write left mode 0600 on device 1, inode 7, with change time 100. The steps
  // below alter the file's stat from there, and each builds on the values the one before left.
  ManagedFileRecord record{"config", "/h", "r", std::nullopt, std::nullopt};
  record.written_mode = 0600;
  record.written_identity = WrittenIdentity{1, 7, 100};
  platform::FileStat now;
  now.mode = 0600;
  now.device = 1;
  now.inode = 7;
  // The change time equals the recorded one, so it doesn't matter that the modification time, 90,
  // differs from it.
  now.ctime_ns = 100;
  now.mtime_ns = 90;
  EXPECT_FALSE(mode_given_since(record, now));
  now.ctime_ns = now.mtime_ns = 200;  // edited in place
  EXPECT_FALSE(mode_given_since(record, now));
  // The change time is now 300 and the modification time still 200. Writing content moves both, so
  // the gap shows a change to the file's metadata, even though the mode is 0600 as before.
  now.ctime_ns = 300;  // then chmodded
  EXPECT_TRUE(mode_given_since(record, now));
  // Both times go back to their first values, so that the new inode alone has to decide the
  // answer.
  now.ctime_ns = 100;
  now.mtime_ns = 90;
  now.inode = 8;  // made anew
  EXPECT_TRUE(mode_given_since(record, now));
  now.inode = 7;
  // With inode and times as recorded, a mode other than the written 0600 is enough.
  now.mode = 0644;
  EXPECT_TRUE(mode_given_since(record, now));
  // Without the identity only another mode tells.
  record.written_identity.reset();
  now.mode = 0600;
  now.inode = 8;
  // The inode is 8 again, which gave true above, but there is no recorded identity to compare it
  // with, and the mode matches.
  EXPECT_FALSE(mode_given_since(record, now));
}

}  // namespace
}  // namespace lorq::agent_engine

namespace lorq::agent_engine {
namespace {

// A member a later version added that is malformed: the refusal says which, and what it
// found, in the words of the record codec.
TEST(ModelState, AMalformedLaterMemberIsNamed) {
  ScratchDir dir;
  // Left without its closing brace so that with_file can add members after "role" and then close
  // the object.
  const std::string file = R"({"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config")";
  const auto with_file = [&](std::string_view members) {
    std::string text = kCanonical;
    const std::string from = file + "}";
    text.replace(text.find(from), from.size(), file + std::string(members) + "}");
    return text;
  };
  // Also adds origins and digests for both owned paths, since replaced_origins needs them; the
  // fault in each row is then just the member passed in.
  const auto with_agent = [&](std::string_view members) {
    std::string text = kCanonical;
    const std::string from = R"("owned_paths":["env.A","env.B"]})";
    text.replace(text.find(from), from.size(),
                 R"("owned_origins":{"env.A":"absent","env.B":"v1"},"owned_paths":["env.A","env.B"],)"
                 R"("owned_values":{"env.A":"d1","env.B":"d2"})" +
                     std::string(members) + "}");
    return text;
  };
  const std::string at = "Agent model state is invalid: agents.claude.files[0].";
  const std::string in_agent = "Agent model state is invalid: agents.claude.";
  // Some rows add a member out of alphabetical order, such as ours_alone_versions after "role" or
  // key_id after "version". They still get the message about the member, so its shape is judged
  // before the canonical form.
  const struct {
    std::string text;
    std::string message;
  } rows[] = {
      {with_file(R"(,"source_mac":"s1","source_mode":420,"source_mode_unproven":"yes")"),
       at + R"(source_mode_unproven: invalid type: string "yes", expected a boolean)"},
      {with_file(R"(,"source_mac":"s1","source_mode":420,"source_mode_unproven":false)"),
       at + "source_mode_unproven: invalid value: boolean `false`, expected `true`"},
      {with_file(R"(,"source_mac":"s1","source_mode":420,"source_mode_mac":7)"),
       at + "source_mode_mac: invalid type: integer `7`, expected a string"},
      {with_file(R"(,"written_mode":"384")"),
       at + R"(written_mode: invalid value: string "384", expected permission bits)"},
      {with_file(R"(,"written_ctime":"1","written_device":"1","written_inode":7)"),
       at + "written_inode: invalid type: integer `7`, expected a string"},
      {with_file(R"(,"written_ctime":"-1","written_device":"1","written_inode":"7")"),
       at + R"(written_ctime: invalid value: string "-1", expected a decimal number that fits 64 bits)"},
      {with_file(R"(,"ours_alone_versions":[])"),
       at + "ours_alone_versions: invalid length 0, expected at least one entry"},
      {with_file(R"(,"ours_alone_versions":["v1",2])"),
       at + "ours_alone_versions: [1]: invalid type: integer `2`, expected a string"},
      {with_file(R"(,"ours_alone_versions":{"v1":"v1"})"),
       at + "ours_alone_versions: invalid type: map, expected a sequence of strings"},
      {with_agent(R"(,"replaced_origins":[])"),
       in_agent + "replaced_origins: invalid type: sequence, expected a map of strings"},
      {with_agent(R"(,"replaced_origins":{"env.A":null})"),
       in_agent + "replaced_origins: `env.A`: invalid type: unit value, expected a string"},
      {with_agent(R"(,"replaced_beside_pairs":{})"),
       in_agent + "replaced_beside_pairs: invalid length 0, expected at least one entry"},
      {kCanonical.substr(0, kCanonical.size() - 1) + R"(,"key_id":true})",
       "Agent model state is invalid: key_id: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& row : rows) EXPECT_EQ(read_error(dir, row.text), row.message) << row.text;
}

// The versions of a file that held only what our writes wrote: read and written back in
// their order, each once.
TEST(ModelState, TheVersionsOfOursAlone) {
  ScratchDir dir;
  const std::string file = R"({"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"})";
  const auto with = [&](std::string_view versions) {
    std::string text = kCanonical;
    text.replace(text.find(file), file.size(),
                 R"({"ours_alone_versions":)" + std::string(versions) +
                     R"(,"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"})");
    return text;
  };
  // "v2" before "v1" is on purpose: owned_paths and source_ours must be sorted, but this list
  // keeps the order it was given, and sorting it on reading or writing would break the round trip.
  const std::string written = with(R"(["v2","v1"])");
  ASSERT_EQ(read_error(dir, written), "") << written;
  auto read = read_model_state(state_fake_mac, dir.path(), "g1");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->state.agents.at(lorq::agent::Agent::kClaude).files.at(0).ours_alone_versions,
            (std::vector<std::string>{"v2", "v1"}));
  EXPECT_EQ(encode_model_state(read->state), written);
  // The most a write keeps is read back; one more, one listed twice or one that is no
  // version is refused by name.
  std::string most;
  // Builds the list from "0" to "63" and stops before the last closing quote, so that the same
  // text can be closed at 64 entries or continued with a 65th.
  for (int i = 0; i < 64; ++i) most += (i == 0 ? R"([")" : R"(",")") + std::to_string(i);
  ASSERT_EQ(read_error(dir, with(most + R"("])")), "");
  const std::string at = "Agent model state is invalid: agents.claude.files[0].ours_alone_versions: ";
  const std::string wanted = R"(expected a version of 1 to 128 bytes other than "absent")";
  // Positions in the messages count from zero, and a repeat is reported where it occurs the second
  // time: in v1, v2, v1 that is [2]. The repeat need not be next to the first.
  const struct {
    std::string text;
    std::string message;
  } refused[] = {
      {with(R"(["v1","v1"])"), at + R"([1]: invalid value: string "v1", expected a version not listed before)"},
      {with(R"(["v1","v2","v1"])"), at + R"([2]: invalid value: string "v1", expected a version not listed before)"},
      {with(most + R"(","64"])"), at + "invalid length 65, expected at most 64 entries"},
      {with(R"([""])"), at + R"([0]: invalid value: string "", )" + wanted},
      {with(R"(["v1","absent"])"), at + R"([1]: invalid value: string "absent", )" + wanted},
  };
  for (const auto& row : refused) EXPECT_EQ(read_error(dir, row.text), row.message) << row.text;
}

}  // namespace
}  // namespace lorq::agent_engine
