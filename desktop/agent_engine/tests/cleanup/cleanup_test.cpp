/*
 * Drives the cleanup preview and write calls against real files in a scratch folder and checks
 * that they take the managed entries back out of the Claude Code, opencode and Codex files. A
 * `ManagedHome` lays down the user's own files, then merges the managed entries into them and
 * writes the record with a digest of each file. A test then typically changes a file, the record
 * or the lock, asks for a preview and presents its revision token to the write. The write looks at
 * the disk again, so what happens between the two calls decides whether it is accepted. Results
 * are read back from disk, and refusals are compared as code plus message.
 */
#include "cleanup/cleanup.hpp"

#include <gtest/gtest.h>

#include <lorq/agent/model_config.hpp>
#include "base/file_reading.hpp"
#include "render/render.hpp"
#include "service/cleanup_operations.hpp"
#include "service/service.hpp"

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::ErrorCode;
using contract::Json;
using contract::testing::file_text;
using contract::testing::mode_of;
using contract::testing::put_file;
using contract::testing::ScratchDir;
using lorq::agent::Agent;
using lorq::agent::FileOperation;

// The Claude Code merge takes this bare base, while the opencode and Codex merges take the one
// with the version suffix below; swapping them would render different files.
constexpr std::string_view kRouter = "http://127.0.0.1:19099";
constexpr std::string_view kApi = "http://127.0.0.1:19099/v1";
// `write_all` puts this into Claude Code's settings, opencode's provider and Codex's auth file.
// Later tests search files for this text to see whether our key is left, so no user value in a
// test may contain it.
constexpr std::string_view kKey = "sk-cleanup-test";

// Each section text is used twice: inside the whole config that the renderers read, and again in
// the record entry of its Agent. Sharing the literal keeps the record in step with what was
// rendered.
const char* const kCleanupClaudeSection =
    R"({"primary":{"model":"m1"},"haiku":{"inherit_primary":true},"sonnet":{"inherit_primary":true},)"
    R"("opus":{"inherit_primary":true}})";
const char* const kOpencodeSection = R"({"default_model":"m1","models":{"m1":{}}})";
const char* const kCodexSection = R"({"model":"m1"})";

lorq::agent::desktop::ModelConfig desktop_config() {
  const std::string text = std::string(R"({"version":1,"claude":)") + kCleanupClaudeSection + R"(,"opencode":)" +
                           kOpencodeSection + R"(,"codex":)" + kCodexSection + "}";
  // `value()` throws when the text does not parse, so a mistake in one of the section literals
  // shows here and not as an odd cleanup result.
  return lorq::agent::desktop::deserialize_model_config_json(text).value();
}

lorq::agent::StrictJsonValue section(const char* text) { return lorq::agent::decode_json_value(text).value(); }

// A home with the user's own files and the state a write of all three Agents leaves:
// each file merged by the renderers, the last-applied record naming them.
struct ManagedHome {
  // Members are initialised in the order they are declared, so `dir`, `home` and `state` must stay
  // above the paths built from them.
  ScratchDir dir;
  fs::path home = dir / "home";
  fs::path state = dir / "state";
  fs::path claude = home / ".claude" / "settings.json";
  fs::path opencode = home / ".config" / "opencode" / "opencode.json";
  fs::path codex_config = home / ".codex" / "config.toml";
  fs::path codex_auth = home / ".codex" / "auth.json";
  // Filled by the constructor. Its key makes the digests in the record and its generation is
  // stored beside them; reading the record back needs both.
  ModelTrustState trust;
  // On one line, unlike the two-space layout the merge writes. A cleaned file is therefore
  // compared with this text parsed and encoded again, not with the text itself.
  std::string claude_before = "{\"env\":{\"USER_VAR\":\"1\"},\"theme\":\"dark\"}\n";
  // toml++'s own form, which a rewrite gives back.
  std::string codex_before = "approval_policy = 'never'\n";

  // Leaves only the user's side in place: no record, no managed entries, and no opencode file
  // though its folder exists. A test can thus check the unmanaged state before it calls
  // `write_all`. EXPECT is used because gtest's ASSERT macros return from the function, which a
  // constructor does not allow.
  ManagedHome() {
    fs::create_directories(claude.parent_path());
    fs::create_directories(opencode.parent_path());
    fs::create_directories(codex_config.parent_path());
    EXPECT_TRUE(load_model_trust_state(state, trust).has_value());
    put_file(claude, claude_before);
    put_file(codex_config, codex_before);
  }

  [[nodiscard]] const TokenSigningKey& key() const { return *trust.key; }

  // Writes the managed files and the record; `codex_home` is the text the record names
  // the Codex files by.
  void write_all(std::string codex_home = "") {
    const auto config = desktop_config();
    // A write takes the lock, which makes its file; the preview's strict lock needs it.
    EXPECT_TRUE(acquire_operation_lock(state, std::nullopt).has_value());
    // The tests read the record back with this same generation, so it has to come from the loaded
    // trust state.
    ManagedModelState model_state;
    model_state.key_generation = trust.key_generation;

    // Merges into the file as it stands, which is how USER_VAR and the theme survive the write.
    // Edits a test wants to count as the user's later changes must come after `write_all`.
    const auto claude_text =
        merge_claude_env(parse_json_object(*file_text(claude)).value(), *config.claude, kRouter, kKey, {}).value();
    put_file(claude, claude_text);
    std::vector<std::string> owned;
    // The record names owned entries by their path in the file, so a variable such as
    // ANTHROPIC_AUTH_TOKEN becomes "env.ANTHROPIC_AUTH_TOKEN". The names are then sorted, like the
    // literal lists for the other two Agents.
    for (const auto& name : managed_claude_env_keys(*config.claude)) owned.push_back("env." + name);
    std::sort(owned.begin(), owned.end());
    // `record` reads the file from disk for its digest, so the `put_file` above must come first;
    // the other way round the digest would be of the user's file and the preview would report
    // drift.
    model_state.agents[Agent::kClaude] =
        ManagedAgentState{section(kCleanupClaudeSection), {record("config", claude)}, owned};

    // Starts from an empty object, so nothing in this file is the user's. That is why its cleanup
    // deletes the file, where Claude Code's is replaced.
    put_file(opencode, merge_opencode_provider(Json::object(), *config.opencode, kApi, kKey, true).value());
    model_state.agents[Agent::kOpencode] =
        ManagedAgentState{section(kOpencodeSection), {record("config", opencode)}, {"model", "provider.lorq-router"}};

    put_file(codex_config, merge_codex_provider(*file_text(codex_config), *config.codex, kApi, {}, false).value());
    // Codex keeps the key in a file apart from its settings. This one is rendered with no former
    // content, so it is removed whole, while config.toml goes back to the user's line.
    put_file(codex_auth, render_codex_auth_fragment(kKey, nullptr).value());
    // Only the name in the record changes; the files were written through the plain paths above.
    // `record` opens the named path for its digest, so a given `codex_home` must lead to the same
    // folder.
    const fs::path named_config = codex_home.empty() ? codex_config : fs::path(codex_home) / "config.toml";
    const fs::path named_auth = codex_home.empty() ? codex_auth : fs::path(codex_home) / "auth.json";
    model_state.agents[Agent::kCodex] = ManagedAgentState{
        section(kCodexSection),
        {record("config", named_config), record("auth", named_auth)},
        {"auth.OPENAI_API_KEY", "auth.auth_mode", "model", "model_provider", "model_providers.lorq-router"}};
    // Written last, once the three entries are complete, because one record covers all three
    // Agents.
    write_record(model_state);
  }

  // Takes the digest of the file as it is now. An edit made after this call is what a preview can
  // report as drift; calling this again after an edit makes the new content the recorded one.
  ManagedFileRecord record(std::string role, const fs::path& path) {
    auto read = read_file_revision(revision_keys_for(key()).agent_file, path);
    EXPECT_TRUE(read.has_value());
    // Only role, path and digest are set and the remaining fields keep their defaults. The tests
    // about records of an earlier version rely on this, since such a record says nothing more
    // about what the write put there.
    return ManagedFileRecord{std::move(role), path.string(), read->revision.digest};
  }

  // Replaces the whole record, so a caller who wants to change one entry reads the record first
  // and passes back the rest unchanged.
  void write_record(const ManagedModelState& model_state) {
    put_file(state / std::string(kModelStateFileName), encode_model_state(model_state).value());
  }

  // A service of this state folder, opened as a session opens it.
  std::shared_ptr<AgentService> service(OperationLockEnv lock_env = {}) {
    AgentServiceOptions options;
    options.state_dir = state;
    // The lookup ignores the name it is asked for, so variables set on the machine running the
    // tests do not come through it. The home folder is the scratch one.
    options.environment = DetectionEnvironment{home, [](std::string_view) { return std::string(); }};
    options.lock_env = lock_env;
    return AgentService::open(std::move(options)).value();
  }

  // `api_key`: the stored key the desktop passes, the one the write took; empty for none.
  std::expected<lorq::agent::AgentCleanupPreview, OperationError> preview(Agent agent,
                                                                          std::string_view api_key = kKey) {
    // Preview and write each open a service of their own, so nothing in memory ties them together.
    // The token has to hold up against the record, the files and the arguments alone.
    return agent_service_cleanup_preview(*service(), agent, std::nullopt, api_key);
  }
  std::expected<ApplyOutcome, OperationError> write(Agent agent, std::string_view token, bool approve = false,
                                                    std::string_view api_key = kKey) {
    return agent_service_cleanup_write(*service(), agent, token, approve, std::nullopt, api_key);
  }
};

// Gives, for example, "PREVIEW_STALE Agent cleanup preview is stale", so that one comparison
// covers both the code and the wording.
std::string error_text(const OperationError& error) {
  return std::string(contract::error_code_text(error.code)) + " " + error.message;
}

// Cleans the Agents one after another in the same home, because what happens to the record depends
// on who is left in it: it is replaced while others remain and deleted with the last one.
TEST(CleanupPlanning, ThreeAgentsComeBackToTheirFormerFiles) {
  ManagedHome h;
  h.write_all();

  auto claude = h.preview(Agent::kClaude);
  ASSERT_TRUE(claude.has_value()) << error_text(claude.error());
  EXPECT_FALSE(claude->managed_config_drift);
  ASSERT_EQ(claude->files.size(), 1u);
  EXPECT_EQ(claude->files[0].path, h.claude.string());
  // USER_VAR and the theme are left once our entries are out, so the file is replaced and not
  // deleted.
  EXPECT_EQ(claude->files[0].operation, FileOperation::kReplace);
  // The backup is a copy of the file before cleanup, token included. The record's own backup is
  // not marked this way: the entries built here hold sections, digests and paths, not the key.
  EXPECT_TRUE(claude->files[0].backup_sensitive);
  // The preview can give only the shape of the name, as the time and the random part are not known
  // yet. The path really used comes back in `backups` after the write.
  EXPECT_EQ(claude->files[0].backup_pattern, h.claude.string() + ".bak-<timestamp>-<random>");
  EXPECT_TRUE(std::is_sorted(claude->removed_paths.begin(), claude->removed_paths.end()));
  EXPECT_NE(std::find(claude->removed_paths.begin(), claude->removed_paths.end(), "env.ANTHROPIC_AUTH_TOKEN"),
            claude->removed_paths.end());
  EXPECT_EQ(claude->state_change.operation, FileOperation::kReplace);
  EXPECT_FALSE(claude->state_change.backup_sensitive);
  EXPECT_EQ(claude->state_backup.operation, FileOperation::kBackup);
  EXPECT_EQ(claude->state_backup.path, (h.state / "last-applied-model-config.json").string());

  // No approval is passed. The write accepts that only because the preview found no drift.
  auto written = h.write(Agent::kClaude, claude->revision_token);
  ASSERT_TRUE(written.has_value()) << error_text(written.error());
  ASSERT_EQ(written->agents.size(), 1u);
  EXPECT_TRUE(written->agents[0].success);
  EXPECT_EQ(written->agents[0].changed, std::vector<std::string>{h.claude.string()});
  ASSERT_EQ(written->agents[0].backups.size(), 1u);
  EXPECT_EQ(file_text(written->agents[0].backups[0]).has_value(), true);
  // The user's data, in the layout the file has had since our write.
  EXPECT_EQ(file_text(h.claude), encode_pretty_json(parse_json_object(h.claude_before).value()).value());
  // opencode and Codex are still named in the record, so it is rewritten without Claude Code's
  // entry.
  EXPECT_EQ(written->state_change_operation, JournalOperation::kReplace);
  EXPECT_TRUE(written->state_backup_path.has_value());
  // Done once: the record no longer names Claude Code.
  EXPECT_EQ(error_text(h.preview(Agent::kClaude).error()),
            "AGENT_NOT_MANAGED Claude Code is not managed by VornelithRouter");

  // opencode's file was ours alone: it goes.
  auto opencode = h.preview(Agent::kOpencode);
  ASSERT_TRUE(opencode.has_value()) << error_text(opencode.error());
  ASSERT_EQ(opencode->files.size(), 1u);
  EXPECT_EQ(opencode->files[0].operation, FileOperation::kDelete);
  EXPECT_FALSE(opencode->removed_paths.empty());
  ASSERT_TRUE(h.write(Agent::kOpencode, opencode->revision_token).has_value());
  EXPECT_FALSE(fs::exists(h.opencode));

  // Codex last: config.toml back to the user's key, auth.json (ours) removed, record gone.
  auto codex = h.preview(Agent::kCodex);
  ASSERT_TRUE(codex.has_value()) << error_text(codex.error());
  // The effects follow the order of the files in the record: config.toml first, then auth.json.
  ASSERT_EQ(codex->files.size(), 2u);
  EXPECT_EQ(codex->files[0].format, lorq::agent::Format::kToml);
  EXPECT_EQ(codex->files[1].role, "auth");
  EXPECT_EQ(codex->files[1].operation, FileOperation::kDelete);
  EXPECT_EQ(codex->state_change.operation, FileOperation::kDelete);
  auto last = h.write(Agent::kCodex, codex->revision_token);
  ASSERT_TRUE(last.has_value()) << error_text(last.error());
  // Compared byte for byte, which works for Codex because the user's text was already in the form
  // the TOML writer produces.
  EXPECT_EQ(file_text(h.codex_config), h.codex_before);
  EXPECT_FALSE(fs::exists(h.codex_auth));
  EXPECT_FALSE(fs::exists(h.state / "last-applied-model-config.json"));
  EXPECT_EQ(last->state_change_operation, JournalOperation::kDelete);
  // A finished write must leave no journal behind, since one found on disk makes later writes
  // refuse.
  EXPECT_FALSE(fs::exists(h.state / "agent-write-journal.json"));
  // The same token again finds nothing managed.
  EXPECT_EQ(h.write(Agent::kCodex, codex->revision_token).error().code, ErrorCode::kAgentNotManaged);
}

TEST(CleanupPlanning, OpencodeFileWithOnlyItsSchemaLeftIsRemoved) {
  ManagedHome h;
  h.write_all();
  // opencode's first start adds "$schema"; re-record the file as the write left it.
  auto content = parse_json_object(*file_text(h.opencode)).value();
  content["$schema"] = "https://opencode.ai/config.json";
  put_file(h.opencode, encode_pretty_json(content).value());
  auto state = read_model_state(revision_keys_for(h.key()).sidecar, h.state, h.trust.key_generation).value();
  // The new digest covers the "$schema" member too, so the file counts as unchanged. Deleting it
  // then rests only on what remains once our entries are out: a lone "$schema", which is not taken
  // as content of the user's.
  state.state.agents[Agent::kOpencode].files[0] = h.record("config", h.opencode);
  h.write_record(state.state);

  auto preview = h.preview(Agent::kOpencode);
  ASSERT_TRUE(preview.has_value()) << error_text(preview.error());
  EXPECT_EQ(preview->files.at(0).operation, FileOperation::kDelete);
  ASSERT_TRUE(h.write(Agent::kOpencode, preview->revision_token).has_value());
  EXPECT_FALSE(fs::exists(h.opencode));
}

TEST(CleanupPlanning, TheSchemaOpencodeAddsAfterTheWriteIsNoDrift) {
  ManagedHome h;
  h.write_all();
  // opencode's first start after the write, in its own layout; the record stays as written.
  auto content = parse_json_object(*file_text(h.opencode)).value();
  contract::Json reordered = contract::Json::object();
  // The schema goes in before the copied members, and `dump(2)` writes no final newline, so the
  // text differs from the recorded one by more than the new member. The digest cannot match, and
  // the preview has to see from the content that only the schema was added.
  reordered["$schema"] = "https://opencode.ai/config.json";
  for (const auto& [name, value] : content.items()) reordered[name] = value;
  put_file(h.opencode, reordered.dump(2));

  auto preview = h.preview(Agent::kOpencode);
  ASSERT_TRUE(preview.has_value()) << error_text(preview.error());
  EXPECT_FALSE(preview->managed_config_drift);
  EXPECT_EQ(preview->files.at(0).operation, FileOperation::kDelete);
  ASSERT_TRUE(h.write(Agent::kOpencode, preview->revision_token, false).has_value());
  EXPECT_FALSE(fs::exists(h.opencode));

  // Anything more than the schema is still drift.
  ManagedHome edited;
  edited.write_all();
  auto more = parse_json_object(*file_text(edited.opencode)).value();
  more["$schema"] = "https://opencode.ai/config.json";
  // This member is the one difference in content from the case above, so it alone turns the
  // accepted schema change into drift.
  more["theme"] = "tokyo";
  put_file(edited.opencode, encode_pretty_json(more).value());
  auto drifted = edited.preview(Agent::kOpencode);
  ASSERT_TRUE(drifted.has_value()) << error_text(drifted.error());
  EXPECT_TRUE(drifted->managed_config_drift);
}

TEST(CleanupPlanning, ADoubledSlashInTheRecordedCodexHomeStillCleans) {
  ManagedHome h;
  // The record then names ".../home//.codex/config.toml", while `codex_config` has a single slash
  // at that place. Both spell the same file, and a plain comparison of the texts would fail to
  // match them.
  h.write_all((h.home.string() + "//.codex"));
  auto preview = h.preview(Agent::kCodex);
  ASSERT_TRUE(preview.has_value()) << error_text(preview.error());
  auto written = h.write(Agent::kCodex, preview->revision_token);
  ASSERT_TRUE(written.has_value()) << error_text(written.error());
  EXPECT_EQ(file_text(h.codex_config), h.codex_before);
  EXPECT_FALSE(fs::exists(h.codex_auth));
}

// Each row starts from a fresh home and a good preview, lets one thing go wrong before the write,
// and expects one exact refusal with the settings file untouched by it.
TEST(CleanupWrite, RefusalTable) {
  struct Case {
    std::string name;
    // Between preview and write; gives the token to present (empty: the preview's).
    std::function<std::string(ManagedHome&, const std::string& token)> between;
    bool approve = false;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"token of another Agent's preview",
       [](ManagedHome& h, const std::string&) { return h.preview(Agent::kOpencode)->revision_token; }, false,
       "PREVIEW_STALE Agent cleanup preview is stale"},
      {"a flipped character",
       [](ManagedHome&, const std::string& token) {
         std::string t = token;
         // Picks 'y' when the character is already 'x', so the token differs from the preview's
         // whatever it held at this place.
         t[10] = t[10] == 'x' ? 'y' : 'x';
         return t;
       },
       false, "PREVIEW_STALE Agent cleanup preview is stale"},
      {"an edit outside env",
       [](ManagedHome& h, const std::string&) {
         auto content = parse_json_object(*file_text(h.claude)).value();
         // The theme is not one of our entries, but the preview covers the whole file, so this is
         // a stale preview and not drift that could be approved.
         content["theme"] = "light";
         put_file(h.claude, encode_pretty_json(content).value());
         return std::string();
       },
       false, "PREVIEW_STALE Agent configuration changed after cleanup preview"},
      {"the record rewritten",
       [](ManagedHome& h, const std::string&) {
         auto state = read_model_state(revision_keys_for(h.key()).sidecar, h.state, h.trust.key_generation).value();
         // Claude Code's own entry stays as it was. The write still refuses, because the preview
         // was made against the record as a whole.
         state.state.agents.erase(Agent::kOpencode);
         h.write_record(state.state);
         return std::string();
       },
       false, "PREVIEW_STALE Agent cleanup state changed after preview"},
      {"the record removed",
       [](ManagedHome& h, const std::string&) {
         fs::remove(h.state / "last-applied-model-config.json");
         return std::string();
       },
       false, "AGENT_NOT_MANAGED Claude Code is not managed by VornelithRouter"},
      {"approval without drift", [](ManagedHome&, const std::string&) { return std::string(); }, true,
       "MANAGED_CONFIG_DRIFT managed Agent configuration drift approval does not match preview"},
      {"an empty token", [](ManagedHome&, const std::string&) { return std::string("\x01"); }, false,
       "INVALID_PARAMS cleanup revision token is required"},
      {"a journal of another write on disk",
       [](ManagedHome& h, const std::string&) {
         // The write opens its service after this, so the journal is there from the start. Opening
         // still succeeds, and the refusal comes from the write.
         put_file(h.state / "agent-write-journal.json", "{}");
         return std::string();
       },
       false, "ROLLBACK_FAILED Agent writes are disabled because transaction recovery failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedHome h;
    h.write_all();
    const std::string claude_written = *file_text(h.claude);
    auto preview = h.preview(Agent::kClaude);
    ASSERT_TRUE(preview.has_value()) << error_text(preview.error());
    std::string token = c.between(h, preview->revision_token);
    // An empty return means the preview's own token, so a row cannot ask for an empty one directly
    // and returns "\x01" for it. The two tests must stay in this order: were the marker cleared
    // first, the empty token would be replaced by the good one.
    if (token.empty()) token = preview->revision_token;
    if (token == "\x01") token.clear();
    // Read after `between` has run, so the row's own edit is not mistaken for something the
    // refused write did.
    const std::string claude_now = *file_text(h.claude);
    auto written = h.write(Agent::kClaude, token, c.approve);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(error_text(written.error()), c.expected);
    EXPECT_EQ(file_text(h.claude), claude_now);
    (void)claude_written;
  }
}

TEST(CleanupWrite, ADeletedRecordedFileIsDriftThatNeedsApproval) {
  ManagedHome h;
  h.write_all();
  fs::remove(h.codex_auth);
  auto preview = h.preview(Agent::kCodex);
  ASSERT_TRUE(preview.has_value()) << error_text(preview.error());
  EXPECT_TRUE(preview->managed_config_drift);
  // The missing file has no effect of its own; config.toml still loses our entries.
  ASSERT_EQ(preview->files.size(), 1u);
  EXPECT_EQ(preview->files[0].role, "config");
  // The preview reported drift, so a write without approval is refused. The refusal table has the
  // opposite case, approval without drift, and the message is the same: approval must match what
  // the preview said.
  EXPECT_EQ(error_text(h.write(Agent::kCodex, preview->revision_token, false).error()),
            "MANAGED_CONFIG_DRIFT managed Agent configuration drift approval does not match preview");
  // A file back where the preview saw none is a change.
  put_file(h.codex_auth, "{}");
  EXPECT_EQ(error_text(h.write(Agent::kCodex, preview->revision_token, true).error()),
            "PREVIEW_STALE Agent configuration changed after cleanup preview");
  fs::remove(h.codex_auth);
  // The token from the first preview works after two refusals. They changed nothing, and with
  // auth.json gone again the disk is as the preview saw it.
  auto written = h.write(Agent::kCodex, preview->revision_token, true);
  ASSERT_TRUE(written.has_value()) << error_text(written.error());
  EXPECT_EQ(file_text(h.codex_config), h.codex_before);
  EXPECT_FALSE(fs::exists(h.codex_auth));
}

TEST(CleanupWrite, AUserEditInsideTheFileIsDriftAndOurEntriesStillGo) {
  ManagedHome h;
  h.write_all();
  auto content = parse_json_object(*file_text(h.claude)).value();
  // The changed variable is the user's but sits in the same `env` object as our entries. The
  // cleanup must take ours out one by one and leave "2" here, neither dropping the object nor
  // bringing back the former "1".
  content["env"]["USER_VAR"] = "2";
  put_file(h.claude, encode_pretty_json(content).value());
  auto preview = h.preview(Agent::kClaude);
  ASSERT_TRUE(preview.has_value()) << error_text(preview.error());
  EXPECT_TRUE(preview->managed_config_drift);
  ASSERT_TRUE(h.write(Agent::kClaude, preview->revision_token, true).has_value());
  EXPECT_EQ(file_text(h.claude), "{\n  \"env\": {\n    \"USER_VAR\": \"2\"\n  },\n  \"theme\": \"dark\"\n}\n");
}

// The user's editor re-indented the file and added a member of theirs at its end: what the
// cleanup leaves keeps that layout.
TEST(CleanupWrite, AFileTheUserLaidOutAnewKeepsItsLayout) {
  ManagedHome h;
  h.write_all();
  std::string text = *file_text(h.claude);
  std::string four;
  for (std::size_t at = 0; at < text.size(); ++at) {
    four.push_back(text[at]);
    // Doubles the indentation: after a newline it adds as many spaces as the line already starts
    // with, and the loop then copies the original ones. Two spaces become four and four become
    // eight. After the final newline nothing is found, so nothing is added.
    const auto next = text.find_first_not_of(' ', at + 1);
    if (text[at] == '\n' && next != std::string::npos) four.append(next - (at + 1), ' ');
  }
  const auto end = four.rfind("\n}");
  ASSERT_NE(end, std::string::npos);
  // The three characters replaced are the newline, the closing brace and the file's last newline.
  // The new text ends at the brace, so the file has no final newline, and the expected result
  // below has none either.
  four.replace(end, 3, ",\n    \"added\": true\n}");
  put_file(h.claude, four);
  auto preview = h.preview(Agent::kClaude);
  ASSERT_TRUE(preview.has_value()) << error_text(preview.error());
  ASSERT_TRUE(h.write(Agent::kClaude, preview->revision_token, true).has_value());
  EXPECT_EQ(file_text(h.claude),
            "{\n    \"env\": {\n        \"USER_VAR\": \"1\"\n    },\n    \"theme\": \"dark\",\n    \"added\": true\n}");
}

// A record of an earlier version has no digests of what the write put there: with no key
// stored, a token in a file changed since is the user's and stays. A file that may still
// hold our key then stays owner-only, whatever mode the user had given it.
TEST(CleanupWrite, AnEarlierRecordThatLeavesTheTokenKeepsTheFileOwnerOnly) {
  ManagedHome h;
  h.write_all();
  auto model_state =
      read_model_state(revision_keys_for(h.key()).sidecar, h.state, h.trust.key_generation).value().state;
  auto& record = model_state.agents.at(Agent::kClaude).files.at(0);
  // A value that matches no backup, so the file's former content cannot be used to tell the user's
  // entries from ours. The mode set next is wider than the one expected at the end, which shows
  // that it is not put back.
  record.source_mac = "no-such-backup";
  record.source_mode = 0644;
  h.write_record(model_state);
  auto content = parse_json_object(*file_text(h.claude)).value();
  // Makes the file differ from its recorded digest while the token in it is still the one we
  // wrote. With no key given there is nothing to prove that, so the token must stay.
  content["env"]["ANTHROPIC_BASE_URL"] = "https://mine.example.test";
  put_file(h.claude, encode_pretty_json(content).value(), 0600);
  auto preview = h.preview(Agent::kClaude, "");
  ASSERT_TRUE(preview.has_value()) << error_text(preview.error());
  ASSERT_TRUE(h.write(Agent::kClaude, preview->revision_token, true, "").has_value());
  EXPECT_NE(file_text(h.claude)->find(kKey), std::string::npos);
  EXPECT_EQ(mode_of(h.claude), 0600u);
}

// Under an earlier record a member that holds a key is ours only when it holds the stored
// key; the rest is judged as before. Without a stored key no key in a changed file is ours. Each
// row edits one file after the write (at 0644, so that the mode shows when the cleanup
// keeps it owner-only), then previews and writes the cleanup with or without the key.
TEST(CleanupWrite, AnEarlierRecordTellsOurKeyByTheStoredOne) {
  using Edit = std::function<void(Json&)>;
  struct Case {
    std::string name;
    Agent agent;
    // A pointer to member, because the rows are built before any home exists; it is applied to the
    // fresh home of each row in the loop.
    fs::path ManagedHome::*file;
    Edit edit;
    bool with_key;
    std::vector<std::string> kept;
    bool file_left;
    std::string held;   // text the file still holds after the cleanup ("" for none)
    bool key_may_stay;  // the note, and the file left at 0600
  };
  const Edit own_codex_key = [](Json& auth) { auth["OPENAI_API_KEY"] = "sk-mine"; };
  const Edit own_token = [](Json& settings) { settings["env"]["ANTHROPIC_AUTH_TOKEN"] = "tok-mine"; };
  const Edit own_url = [](Json& settings) { settings["env"]["ANTHROPIC_BASE_URL"] = "https://mine.example.test"; };
  const Edit own_provider_name = [](Json& file) { file["provider"]["lorq-router"]["name"] = "Mine"; };
  const Edit own_provider_key = [](Json& file) { file["provider"]["lorq-router"]["options"]["apiKey"] = "sk-mine"; };
  const Edit beside_provider = [](Json& file) { file["theme"] = "tokyo"; };
  const std::vector<std::string> none;
  // The two Codex entries are kept together: once the key is the user's, the auth mode that goes
  // with it stays too, though the edit did not touch it.
  const std::vector<std::string> codex_auth = {"auth.OPENAI_API_KEY", "auth.auth_mode"};
  const std::vector<std::string> token = {"env.ANTHROPIC_AUTH_TOKEN"};
  const std::vector<std::string> url = {"env.ANTHROPIC_BASE_URL"};
  // The provider is one path in the record, but the key inside it is judged apart. With the stored
  // key, a provider the user renamed is listed as kept and yet loses our key; without it, the key
  // stays as well.
  const std::vector<std::string> provider = {"provider.lorq-router"};
  const std::vector<Case> cases = {
      {"the user's Codex key", Agent::kCodex, &ManagedHome::codex_auth, own_codex_key, true, codex_auth, true,
       "sk-mine", true},
      {"the user's Codex key, no stored key", Agent::kCodex, &ManagedHome::codex_auth, own_codex_key, false, codex_auth,
       true, "sk-mine", true},
      {"the user's token", Agent::kClaude, &ManagedHome::claude, own_token, true, token, true, "tok-mine", true},
      {"the user's token, no stored key", Agent::kClaude, &ManagedHome::claude, own_token, false, token, true,
       "tok-mine", true},
      {"our token beside the user's address", Agent::kClaude, &ManagedHome::claude, own_url, true, url, true,
       "https://mine.example.test", false},
      {"our token beside the user's address, no stored key",
       Agent::kClaude,
       &ManagedHome::claude,
       own_url,
       false,
       {"env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_BASE_URL"},
       true,
       std::string(kKey),
       true},
      {"our key inside the user's provider", Agent::kOpencode, &ManagedHome::opencode, own_provider_name, true,
       provider, true, "Mine", false},
      {"the user's provider, no stored key", Agent::kOpencode, &ManagedHome::opencode, own_provider_name, false,
       provider, true, std::string(kKey), true},
      {"our provider beside the user's setting, no stored key", Agent::kOpencode, &ManagedHome::opencode,
       beside_provider, false, provider, true, std::string(kKey), true},
      {"the user's key inside our provider", Agent::kOpencode, &ManagedHome::opencode, own_provider_key, true, provider,
       true, "sk-mine", true},
      {"our provider beside the user's setting", Agent::kOpencode, &ManagedHome::opencode, beside_provider, true, none,
       true, "tokyo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedHome h;
    h.write_all();
    const fs::path& path = h.*c.file;
    auto content = parse_json_object(*file_text(path)).value();
    c.edit(content);
    put_file(path, encode_pretty_json(content).value(), 0644);
    const std::string_view key = c.with_key ? kKey : std::string_view();
    auto preview = h.preview(c.agent, key);
    ASSERT_TRUE(preview.has_value()) << error_text(preview.error());
    EXPECT_EQ(preview->kept_paths, c.kept);
    const auto effect = std::find_if(preview->files.begin(), preview->files.end(),
                                     [&](const auto& file) { return file.path == path.string(); });
    ASSERT_NE(effect, preview->files.end());
    // Checked in both directions, so a warning that appears where no key can remain fails as
    // surely as one that is missing.
    EXPECT_EQ(effect->warning.find("may still hold the API key") != std::string::npos, c.key_may_stay)
        << effect->warning;
    EXPECT_EQ(effect->operation, c.file_left ? FileOperation::kReplace : FileOperation::kDelete);
    // The write plans again with the key it is given: where the key takes our key out, the
    // plan without it (which leaves that key) differs from the preview's.
    if (c.with_key && !c.key_may_stay) {
      // Refused before anything is written, so the same token still serves the real write below.
      auto keyless = h.write(c.agent, preview->revision_token, true, "");
      ASSERT_FALSE(keyless.has_value());
      EXPECT_EQ(error_text(keyless.error()), "PREVIEW_STALE Agent cleanup preview is stale");
    }
    auto written = h.write(c.agent, preview->revision_token, true, key);
    ASSERT_TRUE(written.has_value()) << error_text(written.error());
    ASSERT_EQ(fs::exists(path), c.file_left);
    if (!c.file_left) continue;
    const std::string left = *file_text(path);
    if (!c.held.empty()) {
      EXPECT_NE(left.find(c.held), std::string::npos) << left;
    }
    // In the rows where `held` is our key, the cleanup could not tell it was ours and left it. In
    // the others the key must be gone from the file, even where a key of the user's stays.
    if (c.held != kKey) {
      EXPECT_EQ(left.find(kKey), std::string::npos) << left;
    }
    // The mode follows the warning, not the presence of our key: the rows that keep "sk-mine" or
    // "tok-mine" end at 0600 too, while a file with no key left keeps its 0644.
    EXPECT_EQ(mode_of(path), c.key_may_stay ? 0600u : 0644u);
  }
}

TEST(CleanupOperations, StateChecksTable) {
  ManagedHome h;
  // Runs before `write_all`, so there is no record yet. The write gives the same answer although
  // its token was never issued by a preview.
  EXPECT_EQ(error_text(h.preview(Agent::kCodex).error()), "AGENT_NOT_MANAGED Codex is not managed by VornelithRouter");
  EXPECT_EQ(error_text(h.write(Agent::kCodex, "t").error()),
            "AGENT_NOT_MANAGED Codex is not managed by VornelithRouter");
  h.write_all();

  // The switch is set inside this one service object. The services opened further down are not
  // affected, which is why they get as far as their own refusals.
  auto disabled = h.service();
  ASSERT_TRUE(disabled
                  ->run(OperationFrame{},
                        [](AgentServiceState& state) -> std::expected<void, OperationError> {
                          disable_writes(state);
                          return {};
                        })
                  .has_value());
  const std::string rollback = "ROLLBACK_FAILED Agent writes are disabled because transaction recovery failed";
  EXPECT_EQ(error_text(agent_service_cleanup_preview(*disabled, Agent::kClaude, std::nullopt).error()), rollback);
  // Refused before the empty token is looked at.
  EXPECT_EQ(error_text(agent_service_cleanup_write(*disabled, Agent::kClaude, "", false, std::nullopt).error()),
            rollback);

  auto late = h.service();
  // A deadline already one second old, so the timeout does not depend on how fast the machine is.
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(error_text(agent_service_cleanup_preview(*late, Agent::kClaude, past).error()),
            "OPERATION_TIMEOUT Agent operation deadline exceeded");
  EXPECT_EQ(error_text(agent_service_cleanup_write(*late, Agent::kClaude, "t", false, past).error()),
            "OPERATION_TIMEOUT Agent operation deadline exceeded");

  // Another holder of the lock: busy in both, after the bounded wait (stepped clock).
  auto held = acquire_operation_lock(h.state, std::nullopt);
  ASSERT_TRUE(held.has_value());
  // Clock and sleeper come from the same object, so the wait for the lock runs on stepped time.
  // The service is given a pointer to the clock, so the clock is declared first and outlives it.
  contract::testing::SteppedClock clock;
  OperationLockEnv stepped;
  stepped.clock = &clock;
  stepped.sleep = clock.sleeper();
  std::shared_ptr<AgentService> busy;
  {
    // Opening takes the lock too; it is held here, so open first and take it after.
    held->release();
    busy = h.service(stepped);
    held = acquire_operation_lock(h.state, std::nullopt);
    ASSERT_TRUE(held.has_value());
  }
  const std::string busy_text = "AGENT_OPERATION_BUSY Another Agent operation is in progress";
  EXPECT_EQ(error_text(agent_service_cleanup_preview(*busy, Agent::kClaude, std::nullopt).error()), busy_text);
  EXPECT_EQ(error_text(agent_service_cleanup_write(*busy, Agent::kClaude, "t", false, std::nullopt).error()),
            busy_text);
  // Given back here because opening the next service needs the lock.
  held->release();

  // A lock file that is not a regular file: the preview's strict lock refuses it.
  auto opened = h.service();
  // Done after the service is open, since opening takes the lock by this path; with a folder there
  // from the start the preview might never be reached.
  fs::remove(h.state / "agent-operation.lock");
  fs::create_directory(h.state / "agent-operation.lock");
  EXPECT_EQ(error_text(agent_service_cleanup_preview(*opened, Agent::kClaude, std::nullopt).error()),
            "MODEL_STATE_INVALID Agent cleanup coordination state is invalid");
}

TEST(CleanupPlanning, UnreadableAndUnsafeFiles) {
  ManagedHome h;
  h.write_all();
  fs::remove(h.claude);
  // Nothing creates the target, yet the answer is an unsafe path and not a missing file, which
  // would have been drift.
  fs::create_symlink(h.dir / "elsewhere", h.claude);
  EXPECT_EQ(error_text(h.preview(Agent::kClaude).error()),
            "CONFIG_INVALID Claude Code managed configuration path is unsafe");
  // The link goes first, so that the next text lands in a regular file and the content is what
  // gets judged.
  fs::remove(h.claude);
  // Well-formed JSON but an array. The broken text used for opencode below gets the same kind of
  // message, so both a wrong type and a parse failure stop the preview instead of counting as
  // drift to approve.
  put_file(h.claude, "[1]");
  EXPECT_EQ(error_text(h.preview(Agent::kClaude).error()),
            "CONFIG_INVALID Claude Code configuration is not a JSON object");
  put_file(h.opencode, "{");
  EXPECT_EQ(error_text(h.preview(Agent::kOpencode).error()),
            "CONFIG_INVALID opencode configuration is not a JSON object");
}

}  // namespace
}  // namespace lorq::agent_engine
