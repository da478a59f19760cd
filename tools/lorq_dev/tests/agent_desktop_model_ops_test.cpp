// The desktop's check, import and export of model configuration documents through
// `lorq-dev agent`.
#include <string>
#include <vector>

#include <lorq/contract/json.hpp>

#include <gtest/gtest.h>

#include "agent_driver.hpp"

namespace {

using lorq::contract::Json;
using lorq_dev_test::agent_request;
using lorq_dev_test::run_agent_driver;

// Text that does not parse is recorded as a failure and replaced by a default Json, so a slip in a
// table's raw string shows up here.
Json parse(std::string_view text) {
  auto read = lorq::contract::read_json(text);
  EXPECT_TRUE(read.has_value()) << text;
  return read.value_or(Json());
}

// Args for the three desktop ops: `member` is the key the value travels under, "document" for
// desktop-check and export, "content" for import. A content is sent as a JSON string, so import
// does its own parsing.
Json flow(std::string_view member, const Json& value, const std::vector<std::string>& agents,
          const std::vector<std::string>& catalog) {
  Json args = Json::object();
  args[std::string(member)] = value;
  args["agents"] = agents;
  args["catalog"] = catalog;
  return args;
}

// Bare members without the outer braces, so two sections can be joined with a comma inside one
// document. The "scope" row does this with kOpencode while selecting claude alone, which is
// reported at "/" as agent_scope.
const std::string kClaude =
    R"("claude":{"primary":{"model":"m"},"haiku":{"inherit_primary":true},"sonnet":{"model":"m"},"opus":{"model":"m"}})";
const std::string kOpencode = R"("opencode":{"default_model":"m","models":{"m":{}}})";

// `members` lands straight after the opus role, still inside the claude section, so text that is
// not empty has to start with a comma. The two braces added at the end close the section and the
// document: `,"context_window":0` gives `..."opus":{"model":"m"},"context_window":0}}`.
std::string claude_with(std::string_view members) {
  return R"({"version":1,"claude":{"primary":{"model":"m"},"haiku":{"inherit_primary":true},"sonnet":{"model":"m"},"opus":{"model":"m"})" +
         std::string(members) + "}}";
}

// Here `members` fills the empty braces of model m, so it takes no leading comma, unlike
// claude_with and codex_with. The four closing braces end the model, the models object, the
// opencode section and the document.
std::string opencode_model(std::string_view members) {
  return R"({"version":1,"opencode":{"default_model":"m","models":{"m":{)" + std::string(members) + "}}}}";
}

std::string codex_with(std::string_view members) {
  return R"({"version":1,"codex":{"model":"m")" + std::string(members) + "}}";
}

// `levels` objects inside each other, the outermost included.
std::string nested(int levels) {
  // The number at the centre does not count as a level. With levels = 2 the text grows from 1 to
  // {"a":1} to {"a":{"a":1}}; 16 levels pass as options and 17 are refused as max_depth.
  std::string out = "1";
  for (int i = 0; i < levels; ++i) out = R"({"a":)" + out + "}";
  return out;
}

// Sends the whole table through one driver process and pairs answers with rows by position. A
// refused document is expected to give one finding, made of a path and a rule.
TEST(AgentDesktopModelOps, CheckFollowsItsRules) {
  struct Row {
    std::string name;
    std::string document;
    std::vector<std::string> agents;
    std::vector<std::string> catalog;
    std::string path;  // "" passes
    // Read for refused rows alone. A finding about the whole document has the path "/", which
    // leaves the empty path free to mean that the row passes.
    std::string rule;
  };
  // The base documents use m. n is in the catalog but not among the opencode models, so "default
  // not a model" fails on selected_default and not on the catalog; z and zz are outside the
  // catalog.
  const std::vector<std::string> c = {"m", "n"};
  // One byte more than the 16384 that the "extra 16384 bytes" row shows to pass. It is used for an
  // extra value, refused as allowlist, and for an options string, refused as max_length.
  const std::string long_text(16385, 'x');
  std::string long_array = "[0";
  // The opening 0 plus 1024 more gives 1025 items, which options refuse as max_items.
  for (int i = 0; i < 1024; ++i) long_array += ",0";
  long_array += "]";
  // The "version 2" row also names zz, outside the catalog, yet the version is reported, so it is
  // checked first. Paths here stop at the field and leave out the model id and any inner key: a
  // bad option of model m is reported at /opencode/models/options. Several bounds are tried from
  // both sides: 9007199254740991 passes as a context window and 9007199254740992 does not, 199999
  // output tokens fit a window of 200000 and 200000 do not.
  const std::vector<Row> rows = {
      {"version 2", R"({"version":2,"codex":{"model":"zz"}})", {"codex"}, c, "/version", "const"},
      {"scope", "{\"version\":1," + kClaude + "," + kOpencode + "}", {"claude"}, c, "/", "agent_scope"},
      {"no selection, no section", R"({"version":1})", {}, c, "", ""},
      {"codex twice and other text", codex_with(""), {"codex", "codex", "vim"}, c, "", ""},
      {"empty catalog", claude_with(""), {"claude"}, {}, "/claude/primary/model", "catalog_model"},
      {"primary [1m]",
       R"({"version":1,"claude":{"primary":{"model":"m[1m]"},"haiku":{"inherit_primary":true},"sonnet":{"model":"m"},"opus":{"model":"m"}}})",
       {"claude"},
       {"m[1m]"},
       "/claude/primary/model",
       "base_model"},
      {"primary with space",
       R"({"version":1,"claude":{"primary":{"model":" m"},"haiku":{"inherit_primary":true},"sonnet":{"model":"m"},"opus":{"model":"m"}}})",
       {"claude"},
       c,
       "/claude/primary/model",
       "base_model"},
      {"empty primary name",
       R"({"version":1,"claude":{"primary":{"model":"m","name":""},"haiku":{"inherit_primary":true},"sonnet":{"model":"m"},"opus":{"model":"m"}}})",
       {"claude"},
       c,
       "/claude/primary/model",
       "non_empty_name"},
      {"haiku inherit false",
       R"({"version":1,"claude":{"primary":{"model":"m"},"haiku":{"inherit_primary":false},"sonnet":{"model":"m"},"opus":{"model":"m"}}})",
       {"claude"},
       c,
       "/claude/haiku",
       "one_of"},
      {"window at the bound", claude_with(R"(,"context_window":9007199254740991)"), {"claude"}, c, "", ""},
      {"window above",
       claude_with(R"(,"context_window":9007199254740992)"),
       {"claude"},
       c,
       "/claude/context_window",
       "positive_integer"},
      {"window zero",
       claude_with(R"(,"context_window":0)"),
       {"claude"},
       c,
       "/claude/context_window",
       "positive_integer"},
      {"tokens equal window",
       claude_with(R"(,"context_window":200000,"max_output_tokens":200000)"),
       {"claude"},
       c,
       "/claude/max_output_tokens",
       "integer_relationship"},
      {"tokens below window",
       claude_with(R"(,"context_window":200000,"max_output_tokens":199999)"),
       {"claude"},
       c,
       "",
       ""},
      {"context with window",
       R"({"version":1,"claude":{"primary":{"model":"m","context":"1m"},"haiku":{"inherit_primary":true},"sonnet":{"model":"m"},"opus":{"model":"m"},"context_window":5}})",
       {"claude"},
       c,
       "/claude/primary/context",
       "context_conflict"},
      {"context without window",
       R"({"version":1,"claude":{"primary":{"model":"m","context":"1m"},"haiku":{"inherit_primary":true},"sonnet":{"model":"m"},"opus":{"model":"m"}}})",
       {"claude"},
       c,
       "",
       ""},
      {"extra other key",
       claude_with(R"(,"extra":{"ANTHROPIC_MODEL":"x"})"),
       {"claude"},
       c,
       "/claude/extra",
       "allowlist"},
      {"extra long value",
       claude_with(R"(,"extra":{"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION":")" + long_text + "\"}"),
       {"claude"},
       c,
       "/claude/extra",
       "allowlist"},
      {"extra 16384 bytes",
       claude_with(R"(,"extra":{"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION":")" + std::string(16384, 'x') + "\"}"),
       {"claude"},
       c,
       "",
       ""},
      {"no models",
       R"({"version":1,"opencode":{"default_model":"m","models":{}}})",
       {"opencode"},
       c,
       "/opencode/default_model",
       "selected_default"},
      {"default not a model",
       R"({"version":1,"opencode":{"default_model":"n","models":{"m":{}}}})",
       {"opencode"},
       c,
       "/opencode/default_model",
       "selected_default"},
      {"model outside catalog",
       R"({"version":1,"opencode":{"default_model":"z","models":{"z":{}}}})",
       {"opencode"},
       c,
       "/opencode/models",
       "catalog_model"},
      {"limit passes", opencode_model(R"("limit":{"context":100,"input":100,"output":500})"), {"opencode"}, c, "", ""},
      {"limit input 101",
       opencode_model(R"("limit":{"context":100,"input":101,"output":500})"),
       {"opencode"},
       c,
       "/opencode/models/limit",
       "integer_relationship"},
      {"limit input 0",
       opencode_model(R"("limit":{"context":100,"input":0,"output":500})"),
       {"opencode"},
       c,
       "/opencode/models/limit",
       "integer_relationship"},
      {"modality twice",
       opencode_model(R"("modalities":{"input":["text","text"]})"),
       {"opencode"},
       c,
       "/opencode/models/modalities",
       "unique_enum"},
      {"modality Text",
       opencode_model(R"("modalities":{"input":["Text"]})"),
       {"opencode"},
       c,
       "/opencode/models/modalities",
       "unique_enum"},
      {"modality in both lists",
       opencode_model(R"("modalities":{"input":["text"],"output":["text"]})"),
       {"opencode"},
       c,
       "",
       ""},
      {"interleaved false",
       opencode_model(R"("interleaved":false)"),
       {"opencode"},
       c,
       "/opencode/models/interleaved",
       "enum"},
      {"interleaved field", opencode_model(R"("interleaved":{"field":"reasoning_content"})"), {"opencode"}, c, "", ""},
      {"options max_tokens",
       opencode_model(R"("options":{"max_tokens":1})"),
       {"opencode"},
       c,
       "/opencode/models/options",
       "protected_path"},
      {"options Kelvin token",
       opencode_model("\"options\":{\"to\xE2\x84\xAA"
                      "en\":1}"),
       {"opencode"},
       c,
       "/opencode/models/options",
       "protected_path"},
      {"options null",
       opencode_model(R"("options":{"a":null})"),
       {"opencode"},
       c,
       "/opencode/models/options",
       "non_null"},
      {"options empty key", opencode_model(R"("options":{"":1})"), {"opencode"}, c, "", ""},
      {"options long text",
       opencode_model(R"("options":{"a":")" + long_text + "\"}"),
       {"opencode"},
       c,
       "/opencode/models/options",
       "max_length"},
      {"options 1025 items",
       opencode_model(R"("options":{"a":)" + long_array + "}"),
       {"opencode"},
       c,
       "/opencode/models/options",
       "max_items"},
      {"options sixteen levels", opencode_model(R"("options":)" + nested(16)), {"opencode"}, c, "", ""},
      {"options seventeen levels",
       opencode_model(R"("options":)" + nested(17)),
       {"opencode"},
       c,
       "/opencode/models/options",
       "max_depth"},
      {"variant empty name",
       opencode_model(R"("variants":{"":{}})"),
       {"opencode"},
       c,
       "/opencode/models/variants",
       "key"},
      {"extra variants beside variants",
       opencode_model(R"("variants":{"v":{}},"extra":{"variants":{}})"),
       {"opencode"},
       c,
       "/opencode/models/variants",
       "field_conflict"},
      {"extra variants alone", opencode_model(R"("extra":{"variants":{}})"), {"opencode"}, c, "", ""},
      {"extra other key",
       opencode_model(R"("extra":{"limit":1})"),
       {"opencode"},
       c,
       "/opencode/models/extra",
       "allowlist"},
      {"effort high", codex_with(R"(,"reasoning_effort":"high")"), {"codex"}, c, "", ""},
      {"effort High", codex_with(R"(,"reasoning_effort":"High")"), {"codex"}, c, "/codex/reasoning_effort", "token"},
      {"effort 65 bytes",
       codex_with(R"(,"reasoning_effort":")" + std::string(65, 'a') + "\""),
       {"codex"},
       c,
       "/codex/reasoning_effort",
       "token"},
      {"summary", codex_with(R"(,"reasoning_summary":"Auto")"), {"codex"}, c, "/codex/reasoning_summary", "enum"},
      {"verbosity", codex_with(R"(,"verbosity":"loud")"), {"codex"}, c, "/codex/verbosity", "enum"},
      {"limit above window",
       codex_with(R"(,"context_window":10,"auto_compact_token_limit":11)"),
       {"codex"},
       c,
       "/codex/context_window",
       "integer_relationship"},
      {"limit equals window",
       codex_with(R"(,"context_window":10,"auto_compact_token_limit":10)"),
       {"codex"},
       c,
       "",
       ""},
      {"limit without window", codex_with(R"(,"auto_compact_token_limit":10)"), {"codex"}, c, "", ""},
      {"scope total", codex_with(R"(,"extra":{"model_auto_compact_token_limit_scope":"total"})"), {"codex"}, c, "", ""},
      {"scope a number",
       codex_with(R"(,"extra":{"model_auto_compact_token_limit_scope":1})"),
       {"codex"},
       c,
       "/codex/extra",
       "allowlist"},
      {"scope and more",
       codex_with(R"(,"extra":{"model_auto_compact_token_limit_scope":"total","x":1})"),
       {"codex"},
       c,
       "/codex/extra",
       "allowlist"},
      {"codex outside catalog",
       R"({"version":1,"codex":{"model":"z"}})",
       {"codex"},
       c,
       "/codex/model",
       "catalog_model"},
  };
  std::vector<std::string> lines;
  for (const auto& row : rows)
    lines.push_back(agent_request("desktop-check", flow("document", parse(row.document), row.agents, row.catalog)));
  auto run = run_agent_driver(lines);
  EXPECT_EQ(run.exit_code, 0);
  // Stops here if an answer is lost or extra, since the loop below reads run.answers[i] by row
  // number and would compare rows with the wrong answers or run past the end.
  ASSERT_EQ(run.answers.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& answer = run.answers[i];
    if (rows[i].path.empty()) {
      EXPECT_TRUE(answer.contains("result")) << rows[i].name << ": " << answer.dump().substr(0, 200);
      continue;
    }
    // Fatal rather than EXPECT, so that the lines below do not index error members that are
    // absent; the rows after it are then left unchecked.
    ASSERT_TRUE(answer.contains("error") && answer["error"].contains("path"))
        << rows[i].name << ": " << answer.dump().substr(0, 200);
    EXPECT_EQ(answer["error"]["code"], "MODEL_CONFIG_INVALID") << rows[i].name;
    EXPECT_EQ(answer["error"]["message"], "Agent model configuration is invalid") << rows[i].name;
    EXPECT_EQ(answer["error"]["path"], rows[i].path) << rows[i].name;
    EXPECT_EQ(answer["error"]["rule"], rows[i].rule) << rows[i].name;
  }
}

// Import takes text and answers with a document; export takes a document and answers with text.
// Both apply the same catalog check on the way, and the last step feeds an exported text back into
// import.
TEST(AgentDesktopModelOps, ImportAndExport) {
  const std::vector<std::string> agents = {"codex"};
  const std::vector<std::string> catalog = {"m"};
  const std::string document =
      R"({"version":1,"codex":{"model":"m","extra":{"model_auto_compact_token_limit_scope":"total"}}})";
  std::string exact = document;
  // Spaces after the closing brace are legal JSON, so the padding changes the size and nothing
  // else: 2097152 bytes are accepted and one more space is refused as max_size.
  exact += std::string(2097152 - exact.size(), ' ');
  std::string over = exact + " ";
  // The members stand out of order here, sonnet first and context_window last, so the export has
  // to sort them. The empty extra must come through as {} and not be dropped.
  const Json claude_document = parse(
      R"({"version":1,"claude":{"sonnet":{"model":"m"},"primary":{"model":"m"},"opus":{"model":"m"},"haiku":{"inherit_primary":true},)"
      R"("max_output_tokens":5,"fable":{"model":"m"},"extra":{},"context_window":10}})");
  // Shows how export writes free values: 1.0 becomes 1, -0.0 becomes 0, 0.0000001 becomes 1e-7 and
  // 1e21 becomes 1e+21. 18446744073709551615, the largest unsigned 64-bit integer, keeps its
  // digits, which a double could not hold. The two keys outside ASCII test the sort order.
  const Json free_values = parse(
      R"({"version":1,"opencode":{"default_model":"m","models":{"m":{"options":{"a":1.0,"b":1e21,"c":18446744073709551615,)"
      R"("d":{},"e":[],"f":"x\ny\u001f\ud83d\ude00","\ud83d\ude00":1,"\uff01":2,"g":-0.0,"h":1.5e300,"i":0.0000001}}}}})");
  // The checks below refer to these requests by index, so a line added in the middle shifts the
  // numbers after it.
  const std::vector<std::string> lines = {
      agent_request("import", flow("content", "", agents, catalog)),
      agent_request("import", flow("content", exact, agents, catalog)),
      agent_request("import", flow("content", over, agents, catalog)),
      agent_request("import", flow("content", document + "\n", agents, catalog)),
      agent_request("import", flow("content", document + "x", agents, catalog)),
      agent_request("import", flow("content", R"({"version":1,"codex":{"model":"z"}})", agents, catalog)),
      agent_request("export", flow("document", parse(R"({"version":1,"codex":{"model":"m"}})"), agents, catalog)),
      agent_request("export", flow("document", parse(R"({"version":1,"codex":{"model":"z"}})"), agents, catalog)),
      agent_request("export", flow("document", claude_document, {"claude"}, catalog)),
      agent_request("export", flow("document", free_values, {"opencode"}, catalog)),
  };
  auto run = run_agent_driver(lines);
  ASSERT_EQ(run.answers.size(), lines.size());
  auto rule_of = [&](std::size_t i) {
    return run.answers[i]["error"]["path"].get<std::string>() + " " +
           run.answers[i]["error"]["rule"].get<std::string>();
  };
  // Empty content falls under the same rule as content that is too long.
  EXPECT_EQ(rule_of(0), "/ max_size");
  EXPECT_EQ(run.answers[1]["result"], lorq::contract::sorted_copy(parse(document)));
  EXPECT_EQ(rule_of(2), "/ max_size");
  EXPECT_EQ(run.answers[3]["result"], lorq::contract::sorted_copy(parse(document)));
  EXPECT_EQ(rule_of(4), "/ json");
  EXPECT_EQ(rule_of(5), "/codex/model catalog_model");
  EXPECT_EQ(run.answers[6]["result"], R"({"codex":{"model":"m"},"version":1})");
  // Export checks before it writes: a model outside the catalog gives the finding that import gave
  // for the same document at index 5.
  EXPECT_EQ(rule_of(7), "/codex/model catalog_model");
  EXPECT_EQ(
      run.answers[8]["result"],
      R"({"claude":{"context_window":10,"extra":{},"fable":{"model":"m"},"haiku":{"inherit_primary":true},)"
      R"("max_output_tokens":5,"opus":{"model":"m"},"primary":{"model":"m"},"sonnet":{"model":"m"}},"version":1})");
  EXPECT_EQ(
      run.answers[9]["result"],
      "{\"opencode\":{\"default_model\":\"m\",\"models\":{\"m\":{\"options\":{\"a\":1,\"b\":1e+21,"
      "\"c\":18446744073709551615,\"d\":{},\"e\":[],\"f\":\"x\\ny\\u001f\xF0\x9F\x98\x80\",\"g\":0,\"h\":1.5e+300,"
      "\"i\":1e-7,\"\xF0\x9F\x98\x80\":1,\"\xEF\xBC\x81\":2}}}},\"version\":1}");

  // An exported text imported again under the same flow gives the same document back.
  ASSERT_TRUE(run.answers[8]["result"].is_string());
  // A second process is needed because this request carries an answer of the first run.
  auto again =
      run_agent_driver({agent_request("import", flow("content", run.answers[8]["result"], {"claude"}, catalog))});
  ASSERT_EQ(again.answers.size(), 1U);
  EXPECT_EQ(again.answers[0]["result"],
            lorq::contract::sorted_copy(parse(run.answers[8]["result"].get<std::string>())));
}

}  // namespace
