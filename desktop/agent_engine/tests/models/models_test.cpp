/*
 * Tests how model settings are prefilled from three sources: a preset embedded as base64, the
 * Agents' own config files and the last-applied record. The preset tests decode a fixture and then
 * filter it by selection and catalog. The ReadBack fixture writes a config file and flattens what
 * is read from it into one comparable string. The ModelsExisting tests join these parts:
 * build_models_existing trusts the record while the recorded file digests still match, and
 * otherwise reads the files back and reports the Agent as drifted. Where a test needs a record,
 * its file must be in place before the call.
 */
#include "models/models.hpp"

#include <gtest/gtest.h>

#include "base/file_revision.hpp"
#include "models/model_state.hpp"

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine {
namespace {

using contract::testing::put_file;
using contract::testing::ScratchDir;
using lorq::agent::Agent;
using lorq::agent::AgentState;
using lorq::agent::Format;
using lorq::agent::StrictJsonValue;
namespace fs = std::filesystem;

// The decoder refuses unpadded text, so the fixtures are padded by hand to a multiple of four. The
// two bytes of "[]" encode to three characters and get one "=".
std::string padded_base64(std::string_view text) {
  std::string out = base64_unpadded({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

// Has no comma at either end, because kPreset supplies the commas around it. Haiku inherits the
// primary and opus names the same model, so the section needs just two models, "p" and "s".
const std::string kClaudeSection =
    R"("claude":{"primary":{"model":"p"},"haiku":{"inherit_primary":true},"sonnet":{"model":"s"},)"
    R"("opus":{"model":"p"}})";
// Must stay below kClaudeSection, since globals in one source file are initialised in the order
// they are written. The opencode models are listed as "b", "a" so that the sorting in the results
// shows.
const std::string kPreset = R"({"version":1,)" + kClaudeSection +
                            R"(,"codex":{"model":"c"},"opencode":{"default_model":"b","models":{"b":{},"a":{}}}})";

// The outer dereference assumes that decoding succeeded and the inner one that a preset is there,
// so kPreset has to stay a valid configuration.
lorq::agent::ModelConfig preset_config() { return **decode_embedded_model_preset(padded_base64(kPreset)); }

TEST(ModelPreset, DecodingRules) {
  // Two answers are kept apart: the outer result says whether the text was accepted, and the inner
  // optional whether it held a preset.
  auto none = decode_embedded_model_preset("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(decode_embedded_model_preset(padded_base64(kPreset))->has_value());

  std::string wrapped = padded_base64(kPreset);
  // Puts a line break after each 76 characters. The step is 77 because the inserted break moves
  // the rest along by one: the first lands at index 76 and the next at 153.
  for (std::size_t at = 76; at < wrapped.size(); at += 77) wrapped.insert(at, "\n");
  std::string unpadded = padded_base64(kPreset);
  while (unpadded.back() == '=') unpadded.pop_back();
  // Holds while the byte length of kPreset is no multiple of three. An edit that made it one would
  // leave no "=" to strip, and the unpadded case would equal the valid text.
  ASSERT_NE(unpadded.size() % 4, 0u) << "the fixture must need padding";
  // The base64 must be exact, with no line breaks, spaces or stray bits. Good base64 is not enough
  // either: the decoded JSON has to be an object that passes the configuration rules, which an
  // array and a Claude section with both token limits at 10 do not. The oversized text grows by
  // four characters, which leaves its length modulo four the same as the limit's.
  const std::string refused[] = {
      wrapped,
      unpadded,
      "QR==",  // "A" with a leftover bit set
      "QQ=A",  // padding in the middle
      padded_base64(kPreset) + " ",
      padded_base64("[]"),
      padded_base64(R"({"version":1,"claude":{"primary":{"model":"p"},"haiku":{"inherit_primary":true},)"
                    R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true},"context_window":10,)"
                    R"("max_output_tokens":10}})"),
      std::string(kMaxPresetTextBytes + 4, 'A'),
  };
  // The message is cut to 40 characters because one of the texts is longer than the preset limit.
  for (const auto& text : refused) EXPECT_FALSE(decode_embedded_model_preset(text)) << text.substr(0, 40);
}

TEST(ModelPreset, SectionsForTheSelectionAndCatalog) {
  // With nothing to offer the text is a bare "{}", without even the version member.
  auto empty = build_models_preset(std::nullopt, {Agent::kClaude}, {"p"});
  EXPECT_EQ(empty->model_config, "{}");
  EXPECT_TRUE(empty->unavailable_agents.empty());

  const auto preset = preset_config();
  // Whole sections only: Claude's sonnet is missing, the others are offered.
  auto partial = build_models_preset(preset, {Agent::kClaude, Agent::kOpencode, Agent::kCodex}, {"p", "a", "b", "c"});
  ASSERT_TRUE(partial);
  // Canonical text sorts its keys, so neither the selection order nor the "b", "a" order of the
  // fixture survives.
  EXPECT_EQ(partial->model_config,
            R"({"codex":{"model":"c"},"opencode":{"default_model":"b","models":{"a":{},"b":{}}},"version":1})");
  // Names just the model that the catalog lacks. "p" is in the catalog and is not listed, though
  // the whole Claude section is withheld.
  EXPECT_EQ(partial->unavailable_agents, (std::map<std::string, std::vector<std::string>>{{"claude", {"s"}}}));

  auto opencode_missing = build_models_preset(preset, {Agent::kOpencode}, {});
  EXPECT_EQ(opencode_missing->model_config, "{}");
  EXPECT_EQ(opencode_missing->unavailable_agents.at("opencode"), (std::vector<std::string>{"a", "b"}));

  auto claude_all = build_models_preset(preset, {Agent::kClaude}, {"p", "s"});
  EXPECT_TRUE(claude_all->model_config.starts_with(R"({"claude":{)"));
  EXPECT_TRUE(claude_all->unavailable_agents.empty());
  // A model shared by several roles counts once: primary, haiku and opus come to "p", and sonnet
  // adds "s".
  EXPECT_EQ(claude_selected_model_ids(*preset.claude), (std::vector<std::string>{"p", "s"}));
}

// ---- read-back ----------------------------------------------------------------------------

struct ReadBack : ::testing::Test {
  ScratchDir scratch;
  // Writes the content to a real file, reads it back and joins the canonical configuration and the
  // model ids with a space, as in "{...} a,b". A result of nullopt means that no settings could be
  // taken from the file. Ids keep their order and duplicates, so the expected strings check both.
  std::optional<std::string> read(Agent agent, const std::string& file, const std::string& content,
                                  Format format = Format::kJson) {
    AgentState state;
    state.agent = agent;
    state.path = (scratch / file).string();
    state.format = format;
    put_file(state.path, content);
    auto result = read_existing_model_settings(agent, state);
    if (!result) return std::nullopt;
    auto text = lorq::agent::canonical_model_config_text(result->first.config);
    std::string ids;
    for (const auto& id : result->second) ids += (ids.empty() ? "" : ",") + id;
    return *text + " " + ids;
  }
};

std::string claude_env(const std::string& members) { return R"({"env":{)" + members + "}}"; }
// Comes last in the env object, as it has no trailing comma. What is put before it must end with
// one.
const std::string kRoles =
    R"("ANTHROPIC_DEFAULT_HAIKU_MODEL":"m[1m]","ANTHROPIC_DEFAULT_SONNET_MODEL":"m[1m]","ANTHROPIC_DEFAULT_OPUS_MODEL":"m[1m]")";

TEST_F(ReadBack, ClaudeCodeSettings) {
  // Roles whose label equals the primary's fold into inherit_primary, and the [1m] suffix becomes
  // the context member. The id list still has one entry for the primary and one for each of the
  // three roles, hence four times "m".
  EXPECT_EQ(read(Agent::kClaude, "s.json", claude_env(R"("ANTHROPIC_MODEL":"m[1m]",)" + kRoles)),
            R"({"claude":{"haiku":{"inherit_primary":true},"opus":{"inherit_primary":true},)"
            R"("primary":{"context":"1m","model":"m"},"sonnet":{"inherit_primary":true}},"version":1} m,m,m,m)");
  auto named = read(Agent::kClaude, "s.json",
                    claude_env(R"("ANTHROPIC_MODEL":"m[1m]","ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME":"Fast",)" + kRoles));
  ASSERT_TRUE(named);
  // A display name of its own sets haiku apart from the primary, so it is written out in full
  // instead of inheriting, although the model and context are the same.
  EXPECT_NE(named->find(R"("haiku":{"context":"1m","model":"m","name":"Fast"})"), std::string::npos);
  // A custom option name that is a number is dropped and the primary reads back without a name.
  // The output limit is a string in the file and a number in the configuration.
  auto numeric_name = read(Agent::kClaude, "s.json",
                           claude_env(R"("ANTHROPIC_MODEL":"m","ANTHROPIC_CUSTOM_MODEL_OPTION_NAME":5,)"
                                      R"("ANTHROPIC_DEFAULT_HAIKU_MODEL":"m","ANTHROPIC_DEFAULT_SONNET_MODEL":"m",)"
                                      R"("ANTHROPIC_DEFAULT_OPUS_MODEL":"m","CLAUDE_CODE_MAX_OUTPUT_TOKENS":"64")"));
  ASSERT_TRUE(numeric_name);
  EXPECT_NE(numeric_name->find(R"("max_output_tokens":64)"), std::string::npos);
  EXPECT_NE(numeric_name->find(R"("primary":{"model":"m"})"), std::string::npos);
  // The suffix is matched without regard to case.
  EXPECT_EQ(parse_claude_model_label("x[1M]")->model, "x");
  EXPECT_TRUE(parse_claude_model_label("x[1M]")->context_1m);

  // Leaves sonnet out on purpose, so that the cases below can each add their own sonnet value.
  const std::string plain =
      R"("ANTHROPIC_MODEL":"m","ANTHROPIC_DEFAULT_HAIKU_MODEL":"m","ANTHROPIC_DEFAULT_OPUS_MODEL":"m")";
  // One bad value makes the whole file read as nothing; it is not merely left out. The output
  // limit must be a string of plain digits, so "064", "+64" and the number 64 fail where "64"
  // passed above. A doubled suffix and a suffix without a model name fail too, as does a numeric
  // Fable name, unlike the numeric custom option name.
  const std::string nothing[] = {
      claude_env(plain),  // no sonnet
      claude_env(plain + R"(,"ANTHROPIC_DEFAULT_SONNET_MODEL":"m","ANTHROPIC_DEFAULT_FABLE_MODEL":"f",)"
                         R"("ANTHROPIC_DEFAULT_FABLE_MODEL_NAME":3)"),
      claude_env(plain + R"(,"ANTHROPIC_DEFAULT_SONNET_MODEL":"x[1m][1m]")"),
      claude_env(plain + R"(,"ANTHROPIC_DEFAULT_SONNET_MODEL":"[1M]")"),
      claude_env(plain + R"(,"ANTHROPIC_DEFAULT_SONNET_MODEL":"m","CLAUDE_CODE_MAX_OUTPUT_TOKENS":"064")"),
      claude_env(plain + R"(,"ANTHROPIC_DEFAULT_SONNET_MODEL":"m","CLAUDE_CODE_MAX_OUTPUT_TOKENS":"+64")"),
      claude_env(plain + R"(,"ANTHROPIC_DEFAULT_SONNET_MODEL":"m","CLAUDE_CODE_MAX_OUTPUT_TOKENS":64)"),
      claude_env(R"("ANTHROPIC_BASE_URL":"http://127.0.0.1:1","ANTHROPIC_AUTH_TOKEN":"k")"),
      R"({"env":[]})",
      "not json",
  };
  for (const auto& text : nothing) EXPECT_EQ(read(Agent::kClaude, "s.json", text), std::nullopt) << text;
}

TEST_F(ReadBack, OpencodeProvider) {
  // The comment and the trailing commas need the kJsonc format given below. The headers member
  // does not come back, and the default model loses its "lorq-router/" prefix.
  const std::string jsonc = R"({
    // ours
    "model": "lorq-router/a",
    "provider": {"lorq-router": {"models": {"b": {}, "a": {"limit": {"context": 10, "output": 5}, "headers": {"x": "y"}},},},},
  })";
  EXPECT_EQ(read(Agent::kOpencode, "opencode.jsonc", jsonc, Format::kJsonc),
            R"({"opencode":{"default_model":"a","models":{"a":{"limit":{"context":10,"output":5}},"b":{}}},)"
            R"("version":1} a,b)");
  auto variants =
      read(Agent::kOpencode, "o.json",
           R"({"model":"lorq-router/a","provider":{"lorq-router":{"models":{"a":{"variants":{"v":"t"}}}}}})");
  ASSERT_TRUE(variants);
  // Unlike headers, variants are kept, but moved under extra.
  EXPECT_NE(variants->find(R"("a":{"extra":{"variants":{"v":"t"}}})"), std::string::npos);
  // The default model must carry the router's prefix and a name, and that name must be among the
  // router's models. An empty model list or a model that is no object is refused as well.
  const std::string nothing[] = {
      R"({"model":"other/a","provider":{"lorq-router":{"models":{"a":{}}}}})",
      R"({"model":"lorq-router","provider":{"lorq-router":{"models":{"a":{}}}}})",
      R"({"model":"lorq-router/c","provider":{"lorq-router":{"models":{"a":{}}}}})",
      R"({"model":"lorq-router/a","provider":{"lorq-router":{"models":{}}}})",
      R"({"model":"lorq-router/a","provider":{"lorq-router":{"models":{"a":1}}}})",
  };
  for (const auto& text : nothing) EXPECT_EQ(read(Agent::kOpencode, "o.json", text), std::nullopt) << text;
}

TEST_F(ReadBack, CodexConfig) {
  // The helper's default format, kJson, is left in place, so the Codex reader goes by the Agent
  // and parses TOML all the same. A verbosity of the wrong type is dropped, while an unknown word,
  // as in "loud" below, refuses the file.
  EXPECT_EQ(read(Agent::kCodex, "config.toml",
                 "model_provider = \"lorq-router\"\nmodel = \"c\"\nmodel_context_window = 500\nmodel_verbosity = 3\n"),
            R"({"codex":{"context_window":500,"model":"c"},"version":1} c)");
  const std::string nothing[] = {
      "model_provider = \"other\"\nmodel = \"c\"\n",
      "model_provider = \"lorq-router\"\nmodel = \"\"\n",
      "model_provider = \"lorq-router\"\nmodel = \"c\"\nmodel_context_window = 0\n",
      "model_provider = \"lorq-router\"\nmodel = \"c\"\nmodel_verbosity = \"loud\"\n",
      "= broken",
  };
  for (const auto& text : nothing) EXPECT_EQ(read(Agent::kCodex, "config.toml", text), std::nullopt) << text;
}

// ---- existing settings --------------------------------------------------------------------

TEST(ModelsExisting, FilesReadBackAreDriftedInSelectionOrder) {
  ScratchDir scratch;
  std::vector<std::uint8_t> bytes(32, 5);
  const auto key = *make_token_signing_key(bytes, "gen-1");
  const fs::path claude_path = scratch / "settings.json";
  const fs::path codex_path = scratch / "config.toml";
  put_file(claude_path, claude_env(R"("ANTHROPIC_MODEL":"m[1m]",)" + kRoles));
  put_file(codex_path, "model_provider = \"lorq-router\"\nmodel = \"gone\"\n");
  // Listed in another order than the selection below, so the drifted list can be seen to follow
  // the selection. No record has been written yet, which leaves the files as the one source.
  std::vector<AgentState> detected(3);
  detected[0] = AgentState{.agent = Agent::kClaude, .path = claude_path.string(), .exists = true};
  detected[1] = AgentState{.agent = Agent::kOpencode, .path = (scratch / "none.json").string(), .exists = false};
  detected[2] =
      AgentState{.agent = Agent::kCodex, .path = codex_path.string(), .format = Format::kToml, .exists = true};

  auto existing = build_models_existing(key, scratch / "state", "gen-1",
                                        {Agent::kCodex, Agent::kOpencode, Agent::kClaude}, {"m"}, detected);
  ASSERT_TRUE(existing) << existing.error().message;
  // opencode was selected but its file does not exist, so it does not count as drifted.
  EXPECT_EQ(existing->drifted_agents, (std::vector<Agent>{Agent::kCodex, Agent::kClaude}));
  // An Agent can be both drifted and unavailable: the Codex file was read back, but its model
  // "gone" is not in the catalog {"m"}.
  EXPECT_EQ(existing->unavailable_models, (std::map<std::string, std::vector<std::string>>{{"codex", {"gone"}}}));
  EXPECT_TRUE(existing->model_config.starts_with(R"({"claude":)"));

  // An invalid file is left out of every member.
  detected[0].invalid = true;
  auto without = build_models_existing(key, scratch / "state", "gen-1", {Agent::kClaude}, {"m"}, detected);
  EXPECT_EQ(without->model_config, "{}");
  EXPECT_TRUE(without->drifted_agents.empty());

  // A record that fails its checks is the answer's error.
  fs::create_directories(scratch / "state");
  put_file(scratch / "state" / "last-applied-model-config.json", "{}");
  // The Claude file is still marked invalid here, which alone gave an empty answer above. The
  // error therefore comes from the record.
  auto broken = build_models_existing(key, scratch / "state", "gen-1", {Agent::kClaude}, {"m"}, detected);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, contract::ErrorCode::kModelStateInvalid);
}

TEST(ModelsExisting, TheRecordIsTheSourceWhileTheFilesAreAsWritten) {
  ScratchDir scratch;
  std::vector<std::uint8_t> bytes(32, 6);
  const auto key = *make_token_signing_key(bytes, "gen-1");
  const fs::path config = scratch / "config.toml";
  const fs::path auth = scratch / "auth.json";
  // The file says another model than the record: only a read-back would see "file-model".
  put_file(config, "model_provider = \"lorq-router\"\nmodel = \"file-model\"\n");
  put_file(auth, R"({"OPENAI_API_KEY":"k"})");
  const RevisionMac mac = revision_mac_for(key, kRevisionKindAgentFile);
  // Takes the digest of the file as it is at the moment of the call, so both files must be written
  // before the record is put together.
  auto digest = [&](const fs::path& path) { return read_file_revision(mac, path)->revision.digest; };

  ManagedModelState record;
  record.key_generation = "gen-1";
  StrictJsonValue section = StrictJsonValue::object();
  section.set("model", StrictJsonValue::string("recorded"));
  record.agents[Agent::kCodex] = ManagedAgentState{
      section, {{"config", config.string(), digest(config)}, {"auth", auth.string(), digest(auth)}}, {}};
  const fs::path state_dir = scratch / "state";
  fs::create_directories(state_dir);
  put_file(state_dir / "last-applied-model-config.json", *encode_model_state(record));

  std::vector<AgentState> detected{
      AgentState{.agent = Agent::kCodex, .path = config.string(), .format = Format::kToml, .exists = true}};
  // The catalog holds just the recorded model. The differing name in the file does no harm,
  // because matching digests mean that its content is not consulted.
  auto offered = build_models_existing(key, state_dir, "gen-1", {Agent::kCodex}, {"recorded"}, detected);
  ASSERT_TRUE(offered) << offered.error().message;
  EXPECT_EQ(offered->model_config, R"({"codex":{"model":"recorded"},"version":1})");
  EXPECT_TRUE(offered->drifted_agents.empty());

  // A recorded model that has left the catalog is unavailable, not drifted, since the files are
  // still as written.
  auto withdrawn = build_models_existing(key, state_dir, "gen-1", {Agent::kCodex}, {"other"}, detected);
  EXPECT_EQ(withdrawn->model_config, "{}");
  EXPECT_EQ(withdrawn->unavailable_models.at("codex"), std::vector<std::string>{"recorded"});
  EXPECT_TRUE(withdrawn->drifted_agents.empty());

  // auth.json gone: "absent" is not the recorded digest, so the file is read back instead.
  fs::remove(auth);
  // config.toml has not changed; the loss of auth.json alone is enough to give up the record. The
  // catalog now names the file's model, so the read-back section can be offered.
  auto drifted = build_models_existing(key, state_dir, "gen-1", {Agent::kCodex}, {"file-model"}, detected);
  EXPECT_EQ(drifted->model_config, R"({"codex":{"model":"file-model"},"version":1})");
  EXPECT_EQ(drifted->drifted_agents, std::vector<Agent>{Agent::kCodex});
}

// opencode takes a limit only whole: one the user left with a member missing comes back as
// it stands, for the page to name what is missing, and no limit is made up.
TEST(ModelsExisting, AnOpencodeLimitWithAMemberMissingComesBackAsItStands) {
  ScratchDir scratch;
  std::vector<std::uint8_t> bytes(32, 7);
  const auto key = *make_token_signing_key(bytes, "gen-1");
  const fs::path file = scratch / "opencode.json";
  std::vector<AgentState> detected{AgentState{.agent = Agent::kOpencode, .path = file.string(), .exists = true}};
  // limit is the JSON placed in model "a", and prefill is the exact model_config expected for it.
  struct Case {
    std::string limit;
    std::vector<std::string> catalog;
    std::string prefill;
  };
  // Model "b" has a complete limit throughout, which shows that the gap in "a" leaves its
  // neighbour untouched.
  const std::string b = R"("b":{"limit":{"context":10,"output":5}})";
  const std::vector<Case> cases = {
      {R"({"context":200000})",
       {"a", "b"},
       R"({"opencode":{"default_model":"a","models":{"a":{"limit":{"context":200000}},)" + b + "}},\"version\":1}"},
      {R"({"output":4096,"input":7})",
       {"a", "b"},
       R"({"opencode":{"default_model":"a","models":{"a":{"limit":{"input":7,"output":4096}},)" + b +
           "}},\"version\":1}"},
      {R"({})",
       {"a", "b"},
       R"({"opencode":{"default_model":"a","models":{"a":{"limit":{}},)" + b + "}},\"version\":1}"},
      // A model the catalog lacks: the section is not offered, nor its limits.
      {R"({"context":200000})", {"b"}, "{}"},
      // Not a limit opencode would take with the other member: the section reads as none.
      {R"({"context":0})", {"a", "b"}, "{}"},
      {R"({"context":"200000"})", {"a", "b"}, "{}"},
      {R"({"context":5,"total":9})", {"a", "b"}, "{}"},
  };
  for (const auto& c : cases) {
    // Each pass overwrites the same file. No record is ever written under "state", so
    // build_models_existing has to read the file back.
    put_file(file, R"({"model":"lorq-router/a","provider":{"lorq-router":{"models":{"a":{"limit":)" + c.limit +
                       "},\"b\":{\"limit\":{\"context\":10,\"output\":5}}}}}}");
    auto existing = build_models_existing(key, scratch / "state", "gen-1", {Agent::kOpencode}, c.catalog, detected);
    ASSERT_TRUE(existing) << existing.error().message;
    EXPECT_EQ(existing->model_config, c.prefill) << c.limit;
  }
}

}  // namespace
}  // namespace lorq::agent_engine
