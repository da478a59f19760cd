// The model configuration ops of `lorq-dev agent`: the manager's validation, the desktop's
// readers, check, import and export. Each table runs in one driver process.
#include <functional>
#include <string>
#include <vector>

#include <lorq/contract/json.hpp>

#include <gtest/gtest.h>

#include "agent_driver.hpp"

namespace {

using lorq::contract::Json;
using lorq_dev_test::agent_request;
using lorq_dev_test::run_agent_driver;

// Text that does not parse is recorded as a failure and replaced by a default Json. Rows also use
// this to turn the text of a single value into Json.
Json parse(std::string_view text) {
  auto read = lorq::contract::read_json(text);
  EXPECT_TRUE(read.has_value()) << text;
  return read.value_or(Json());
}

// One row: an edit of the base document, and the finding expected ("" rule: it passes).
struct Row {
  std::string name;
  // Gets a fresh copy of the base document, so an edit need not be undone; an edit that does
  // nothing gives the base document itself.
  std::function<void(Json&)> edit;
  // Location of the finding down to the member at fault, with model ids and array positions as
  // steps, finer than the path the desktop check reports.
  std::string path;
  std::string rule;
};

// The document is sent as compact text under "text", since validate does its own decoding, whereas
// desktop-check takes a JSON value. Faults that a Json value cannot hold, such as a repeated
// member, therefore need a hand-written text.
Json validate_args(const Json& document, const std::vector<std::string>& agents,
                   const std::vector<std::string>& catalog) {
  Json args = Json::object();
  args["text"] = lorq::contract::to_compact(document);
  args["agents"] = agents;
  args["catalog"] = catalog;
  return args;
}

// Applies the row edits one by one to copies of the base, sends the results to one driver process
// and matches answers by position. The ASSERT lines return from this helper and not from the
// calling test, which has nothing after the call.
void run_validation_table(const std::string& base_text, const std::vector<std::string>& agents,
                          const std::vector<std::string>& catalog, const std::vector<Row>& rows) {
  const Json base = parse(base_text);
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    Json document = base;
    row.edit(document);
    lines.push_back(agent_request("validate", validate_args(document, agents, catalog)));
  }
  auto run = run_agent_driver(lines);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.answers.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& answer = run.answers[i];
    if (rows[i].rule.empty()) {
      EXPECT_TRUE(answer.contains("result")) << rows[i].name << ": " << answer.dump();
      continue;
    }
    ASSERT_TRUE(answer.contains("error")) << rows[i].name;
    EXPECT_EQ(answer["error"]["code"], "MODEL_CONFIG_INVALID") << rows[i].name;
    EXPECT_EQ(answer["error"]["path"], rows[i].path) << rows[i].name;
    EXPECT_EQ(answer["error"]["rule"], rows[i].rule) << rows[i].name;
  }
}

// The base has haiku and opus inherit from primary, while sonnet names a model of its own. An
// absent haiku is reported like one that is not an object, but fable may be left out: the base has
// none and passes.
TEST(AgentModelConfigOps, ClaudeSectionRules) {
  // `value` is JSON text, not a plain string, so a string needs its own quotes and 10.0 stays a
  // fraction. Key and value are captured by copy because the returned edit runs after `set` has
  // returned.
  auto set = [](std::string key, std::string value) {
    return [key, value](Json& d) { d["claude"][key] = parse(value); };
  };
  // The catalog lists m[1M] but not m[1m]. The first passes; the second is refused as model_id,
  // not as catalog, so the form of the id is checked before the catalog. 9007199254740992 is one
  // past the largest window that the desktop table shows to pass, and 10.0 is refused although its
  // value is whole.
  run_validation_table(
      R"({"version":1,"claude":{"primary":{"model":"m"},"haiku":{"inherit_primary":true},"sonnet":{"model":"n"},"opus":{"inherit_primary":true}}})",
      {"claude"}, {"m", "n", "m[1M]"},
      {
          {"passes", [](Json&) {}, "", ""},
          {"not an object", [](Json& d) { d["claude"] = nullptr; }, "/claude", "object"},
          {"empty", [](Json& d) { d["claude"] = Json::object(); }, "/claude/primary", "object"},
          {"only primary", [](Json& d) { d["claude"] = parse(R"({"primary":{"model":"m"}})"); }, "/claude/haiku",
           "object"},
          {"stray member", set("x", "1"), "/claude/x", "unknown_field"},
          {"primary inherits", set("primary", R"({"inherit_primary":true})"), "/claude/primary/inherit_primary",
           "unknown_field"},
          {"inherit false", set("haiku", R"({"inherit_primary":false})"), "/claude/haiku/inherit_primary",
           "unknown_field"},
          {"fable inherits", set("fable", R"({"inherit_primary":true})"), "", ""},
          {"fable string", set("fable", R"("m")"), "/claude/fable", "object"},
          {"model [1m]", set("primary", R"({"model":"m[1m]"})"), "/claude/primary/model", "model_id"},
          {"model [1M]", set("primary", R"({"model":"m[1M]"})"), "", ""},
          {"model missing", set("primary", R"({"name":"x"})"), "/claude/primary/model", "model_id"},
          {"model outside catalog", set("opus", R"({"model":"z"})"), "/claude/opus/model", "catalog"},
          {"empty name", set("primary", R"({"model":"m","name":""})"), "/claude/primary/name", "name"},
          {"context 1M", set("primary", R"({"model":"m","context":"1M"})"), "/claude/primary/context", "enum"},
          {"context number", set("primary", R"({"model":"m","context":1})"), "/claude/primary/context", "enum"},
          {"context 1m", set("primary", R"({"model":"m","context":"1m"})"), "", ""},
          {"window zero", set("context_window", "0"), "/claude/context_window", "positive_integer"},
          {"window 2^53", set("context_window", "9007199254740992"), "/claude/context_window", "positive_integer"},
          {"tokens fraction", set("max_output_tokens", "10.0"), "/claude/max_output_tokens", "positive_integer"},
          {"tokens equal window",
           [](Json& d) {
             // Equal values are refused: the output tokens must stay below the window, so 200000
             // against 200000 fails and the next row's 199999 passes.
             d["claude"]["context_window"] = 200000;
             d["claude"]["max_output_tokens"] = 200000;
           },
           "/claude/max_output_tokens", "integer_relationship"},
          {"tokens below window",
           [](Json& d) {
             d["claude"]["context_window"] = 200000;
             d["claude"]["max_output_tokens"] = 199999;
           },
           "", ""},
          {"context with window",
           [](Json& d) {
             // Two roles conflict with the window here, and the finding names primary, so primary
             // is checked before sonnet.
             d["claude"]["context_window"] = 1000;
             d["claude"]["primary"]["context"] = "1m";
             d["claude"]["sonnet"]["context"] = "1m";
           },
           "/claude/primary/context", "context_conflict"},
          {"role context with window",
           [](Json& d) {
             // primary has no context this time, so the finding moves to sonnet.
             d["claude"]["context_window"] = 1000;
             d["claude"]["sonnet"]["context"] = "1m";
           },
           "/claude/sonnet/context", "context_conflict"},
          {"extra value not text", set("extra", R"({"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION":5})"),
           "/claude/extra/ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION", "allowlist"},
          {"extra other name", set("extra", R"({"ANTHROPIC_MODEL":"x"})"), "/claude/extra/ANTHROPIC_MODEL",
           "allowlist"},
          {"extra not an object", set("extra", "[]"), "/claude/extra", "object"},
          {"extra description", set("extra", R"({"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION":"big"})"), "", ""},
      });
}

// A codex model has looser id rules than the claude roles: m[1m] is accepted when the catalog
// lists it. A wrong type, an empty text, a leading space and an unknown id share the one rule,
// catalog.
TEST(AgentModelConfigOps, CodexSectionRules) {
  auto set = [](std::string key, std::string value) {
    return [key, value](Json& d) { d["codex"][key] = parse(value); };
  };
  // Effort is an open lowercase token: x-high_2 passes with digit, hyphen and underscore, and 65
  // letters a fail on length alone. Summary and verbosity are closed lists that match by case, so
  // Auto and LOW are refused.
  run_validation_table(
      R"({"version":1,"codex":{"model":"m"}})", {"codex"}, {"m", "m[1m]"},
      {
          {"passes", [](Json&) {}, "", ""},
          {"not an object", [](Json& d) { d["codex"] = "m"; }, "/codex", "object"},
          {"stray member", set("x", "1"), "/codex/x", "unknown_field"},
          {"empty model", set("model", R"("")"), "/codex/model", "catalog"},
          {"model with space", set("model", R"(" m")"), "/codex/model", "catalog"},
          {"model a number", set("model", "5"), "/codex/model", "catalog"},
          {"model outside catalog", set("model", R"("z")"), "/codex/model", "catalog"},
          {"model [1m]", set("model", R"("m[1m]")"), "", ""},
          {"effort high", set("reasoning_effort", R"("x-high_2")"), "", ""},
          {"effort upper case", set("reasoning_effort", R"("High")"), "/codex/reasoning_effort", "lowercase_token"},
          {"effort empty", set("reasoning_effort", R"("")"), "/codex/reasoning_effort", "lowercase_token"},
          {"effort 65 bytes", set("reasoning_effort", "\"" + std::string(65, 'a') + "\""), "/codex/reasoning_effort",
           "lowercase_token"},
          {"summary auto", set("reasoning_summary", R"("auto")"), "", ""},
          {"summary Auto", set("reasoning_summary", R"("Auto")"), "/codex/reasoning_summary", "enum"},
          {"verbosity LOW", set("verbosity", R"("LOW")"), "/codex/verbosity", "enum"},
          {"verbosity medium", set("verbosity", R"("medium")"), "", ""},
          {"window zero", set("context_window", "0"), "/codex/context_window", "positive_integer"},
          {"limit equals window",
           [](Json& d) {
             // Equal is accepted here, unlike claude's max_output_tokens, which must be below its
             // window.
             d["codex"]["context_window"] = 100;
             d["codex"]["auto_compact_token_limit"] = 100;
           },
           "", ""},
          {"limit above window",
           [](Json& d) {
             // 101 against a window of 100 is reported at the limit as maximum_context. The
             // desktop check reports the same mistake at /codex/context_window as
             // integer_relationship.
             d["codex"]["context_window"] = 100;
             d["codex"]["auto_compact_token_limit"] = 101;
           },
           "/codex/auto_compact_token_limit", "maximum_context"},
          {"limit -5", set("auto_compact_token_limit", "-5"), "/codex/auto_compact_token_limit", "positive_integer"},
          {"extra empty", set("extra", "{}"), "", ""},
          {"extra foo", set("extra", R"({"foo":1})"), "/codex/extra/foo", "unknown_field"},
          {"scope TOTAL", set("extra", R"({"model_auto_compact_token_limit_scope":"TOTAL"})"),
           "/codex/extra/model_auto_compact_token_limit_scope", "enum"},
          {"scope total", set("extra", R"({"model_auto_compact_token_limit_scope":"total"})"), "", ""},
      });
}

TEST(AgentModelConfigOps, OpencodeSectionRules) {
  auto model = [](std::string key, std::string value) {
    return [key, value](Json& d) { d["opencode"]["models"]["a"][key] = parse(value); };
  };
  // Prefix of the findings inside model a. The manager's path goes on from here into the field and
  // its inner keys, while the desktop's stops at the field and omits the model id.
  const std::string m = "/opencode/models/a";
  std::vector<std::string> catalog = {"a", "b"};
  // With a, b and 1001 generated ids, the catalog covers the models that `many` adds, so the
  // 1001-model row fails on max_properties and not on an unknown id.
  for (int i = 0; i < 1001; ++i) catalog.push_back("m" + std::to_string(i));
  auto many = [](int count) {
    return [count](Json& d) {
      // Counts to count - 1 because model a is already there: many(1000) adds m0 to m998 and
      // many(1001) adds m0 to m999.
      for (int i = 0; i < count - 1; ++i) d["opencode"]["models"]["m" + std::to_string(i)] = Json::object();
    };
  };
  std::string deep = "1";
  // The options object itself is the first level, so 16 arrays below key a reach level 17 and are
  // refused; the finding's path points at the innermost array.
  for (int i = 0; i < 16; ++i) deep = "[" + deep + "]";
  std::string deep_ok = "1";
  // 15 arrays plus the options object make 16 levels, the deepest that passes.
  for (int i = 0; i < 15; ++i) deep_ok = "[" + deep_ok + "]";
  std::string long_array = "[0";
  // Makes 1025 items; the finding is placed on the array as a whole, not on the item that goes
  // over.
  for (int i = 0; i < 1024; ++i) long_array += ",0";
  long_array += "]";
  // Paths follow JSON Pointer: the slash in z/x becomes ~1, and the empty variant name leaves a
  // path that ends in a slash. A limit needs both context and output, so giving one reports the
  // other; input is optional and may equal context but not exceed it, while output may exceed it.
  // Protected names such as budgetTokens are found below the top level too. A null is refused even
  // inside an array, at /options/a/0.
  run_validation_table(
      R"({"version":1,"opencode":{"default_model":"a","models":{"a":{}}}})", {"opencode"}, catalog,
      {
          {"passes", [](Json&) {}, "", ""},
          {"stray member", [](Json& d) { d["opencode"]["x"] = 1; }, "/opencode/x", "unknown_field"},
          {"default a number",
           [](Json& d) {
             // Both members are wrong, and the finding names default_model, so it is checked
             // before models.
             d["opencode"]["default_model"] = 5;
             d["opencode"]["models"] = 1;
           },
           "/opencode/default_model", "string"},
          {"default names no model", [](Json& d) { d["opencode"]["default_model"] = "b"; }, "/opencode/default_model",
           "selected_model"},
          {"models empty", [](Json& d) { d["opencode"]["models"] = Json::object(); }, "/opencode/models",
           "min_properties"},
          {"models an array", [](Json& d) { d["opencode"]["models"] = Json::array(); }, "/opencode/models",
           "min_properties"},
          {"models missing", [](Json& d) { d["opencode"].erase("models"); }, "/opencode/models", "min_properties"},
          {"1000 models", many(1000), "", ""},
          {"1001 models", many(1001), "/opencode/models", "max_properties"},
          {"id with trailing space", [](Json& d) { d["opencode"]["models"]["b "] = Json::object(); },
           "/opencode/models/b ", "catalog"},
          {"id outside catalog", [](Json& d) { d["opencode"]["models"]["z/x"] = Json::object(); },
           "/opencode/models/z~1x", "catalog"},
          {"entry a string", [](Json& d) { d["opencode"]["models"]["a"] = "a"; }, m, "object"},
          {"cost in the model", model("cost", "{}"), m + "/cost", "unknown_field"},
          {"name empty", model("name", R"("")"), m + "/name", "name"},
          {"reasoning as text", model("reasoning", R"("true")"), m + "/reasoning", "boolean"},
          {"flags",
           [](Json& d) {
             d["opencode"]["models"]["a"] =
                 parse(R"({"reasoning":true,"attachment":false,"tool_call":true,"temperature":true})");
           },
           "", ""},
          {"limit output only", model("limit", R"({"output":5})"), m + "/limit/context", "positive_integer"},
          {"limit context only", model("limit", R"({"context":5})"), m + "/limit/output", "positive_integer"},
          {"limit output null", model("limit", R"({"context":5,"output":null})"), m + "/limit/output",
           "positive_integer"},
          {"limit output above context", model("limit", R"({"context":1000,"output":5000})"), "", ""},
          {"limit input above context", model("limit", R"({"context":1000,"input":1001,"output":5})"),
           m + "/limit/input", "maximum_context"},
          {"limit input equals context", model("limit", R"({"context":1000,"input":1000,"output":5})"), "", ""},
          {"limit stray", model("limit", R"({"context":1,"output":1,"max":1})"), m + "/limit/max", "unknown_field"},
          {"modality repeated", model("modalities", R"({"input":["text","image","text"]})"), m + "/modalities/input",
           "unique"},
          {"modality upper case", model("modalities", R"({"input":["text","Image"]})"), m + "/modalities/input/1",
           "enum"},
          {"modality not a list", model("modalities", R"({"input":"text"})"), m + "/modalities/input", "array"},
          {"modalities empty lists", model("modalities", R"({"input":[],"output":["text"]})"), "", ""},
          {"interleaved false", model("interleaved", "false"), m + "/interleaved", "enum"},
          {"interleaved empty object", model("interleaved", "{}"), m + "/interleaved/field", "enum"},
          {"interleaved thinking", model("interleaved", R"({"field":"thinking"})"), m + "/interleaved/field", "enum"},
          {"interleaved number", model("interleaved", "1"), m + "/interleaved", "shape"},
          {"interleaved reasoning", model("interleaved", R"({"field":"reasoning"})"), "", ""},
          {"variant empty name", model("variants", R"({"":{}})"), m + "/variants/", "key"},
          {"variant a number", model("variants", R"({"v":1})"), m + "/variants/v", "object"},
          {"variant secret key", model("variants", R"({"v":{"thinking":{"budgetTokens":1}}})"),
           m + "/variants/v/thinking/budgetTokens", "protected_path"},
          {"options apiKey", model("options", R"({"apiKey":"k"})"), m + "/options/apiKey", "protected_path"},
          {"options baseURL", model("options", R"({"baseURL":"u"})"), m + "/options/baseURL", "protected_path"},
          {"options headers", model("options", R"({"headers":{}})"), m + "/options/headers", "protected_path"},
          {"options plain", model("options", R"({"reasoningEffort":"high","temperature":0.5,"":1})"), "", ""},
          {"options null", model("options", R"({"a":[null]})"), m + "/options/a/0", "null"},
          {"options 16 levels", model("options", R"({"a":)" + deep_ok + "}"), "", ""},
          {"options 17 levels", model("options", R"({"a":)" + deep + "}"),
           m + "/options/a/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0", "depth"},
          {"options long array", model("options", R"({"a":)" + long_array + "}"), m + "/options/a", "array_size"},
          {"options long key", model("options", "{\"" + std::string(129, 'k') + "\":1}"),
           m + "/options/" + std::string(129, 'k'), "key"},
          {"extra family and cost", model("extra", R"({"family":"f","cost":{"input":0.5,"output":1}})"), "", ""},
          {"extra limit", model("extra", R"({"limit":{}})"), m + "/extra/limit", "allowlist"},
          {"extra variants beside variants",
           [](Json& d) { d["opencode"]["models"]["a"] = parse(R"({"variants":{},"extra":{"variants":{}}})"); },
           m + "/variants", "field_conflict"},
          {"extra variants alone", model("extra", R"({"variants":{"v":{}}})"), "", ""},
      });
}

// What opencode itself accepts in a model's `extra`: anything else makes it refuse its
// whole configuration file, so both checks refuse it first.
TEST(AgentModelConfigOps, OpencodeExtraValuesAreOnesOpencodeAccepts) {
  struct ExtraRow {
    std::string extra;
    // One verdict for both checks, so a value that the manager and the desktop treat differently
    // fails the row.
    bool admitted;
    std::string why;
  };
  // Status is matched against a fixed list, the others by type: an input price of 1.5 passes and
  // "1.5" does not, release_date passes as text and fails as the number 20250101.
  const std::vector<ExtraRow> rows = {
      {R"({"status":"beta"})", true, "a status opencode knows"},
      {R"({"status":"deprecated"})", true, "a status opencode knows"},
      {R"({"status":"gamma"})", false, "opencode knows only alpha, beta, deprecated and active"},
      {R"({"status":1})", false, "a status is a word"},
      {R"({"cost":{"input":1.5,"output":3}})", true, "prices are numbers"},
      {R"({"cost":{"input":"1.5"}})", false, "a price given as text"},
      {R"({"cost":5})", false, "cost is an object of prices"},
      {R"({"experimental":true})", true, "a flag"},
      {R"({"experimental":"yes"})", false, "experimental is a boolean"},
      {R"({"family":"gpt"})", true, "a name"},
      {R"({"family":1})", false, "family is text"},
      {R"({"release_date":"2025-01-01"})", true, "a date text"},
      {R"({"release_date":20250101})", false, "release_date is text"},
  };
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    Json document = parse(R"({"version":1,"opencode":{"default_model":"a","models":{"a":{}}}})");
    document["opencode"]["models"]["a"]["extra"] = parse(row.extra);
    // Two requests per row, the manager's first: row i has its answers at 2 * i and 2 * i + 1, so
    // the order of these pushes matters.
    lines.push_back(agent_request("validate", validate_args(document, {"opencode"}, {"a"})));
    Json check = Json::object();
    check["document"] = document;
    check["agents"] = Json::array({"opencode"});
    check["catalog"] = Json::array({"a"});
    lines.push_back(agent_request("desktop-check", check));
  }
  auto run = run_agent_driver(lines);
  ASSERT_EQ(run.answers.size(), rows.size() * 2);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& manager = run.answers[2 * i];
    const Json& desktop = run.answers[2 * i + 1];
    EXPECT_EQ(manager.contains("result"), rows[i].admitted) << rows[i].extra << " (" << rows[i].why << ")";
    EXPECT_EQ(desktop.contains("result"), rows[i].admitted) << rows[i].extra << " (" << rows[i].why << ")";
    // The two checks agree on the rule, allowlist. The path is compared for the desktop alone,
    // where it stops at extra whichever key is wrong.
    if (!rows[i].admitted) {
      EXPECT_EQ(manager["error"]["rule"], "allowlist") << rows[i].extra;
      EXPECT_EQ(desktop["error"]["path"], "/opencode/models/extra") << rows[i].extra;
      EXPECT_EQ(desktop["error"]["rule"], "allowlist") << rows[i].extra;
    }
  }
}

TEST(AgentModelConfigOps, DocumentRulesAndDecoding) {
  // Sends the text untouched and leaves out agents and catalog. Repeated members, broken escapes
  // and white space reach the decoder this way, which they would not through validate_args.
  // Without a catalog in the args the model id is not looked up, so "codex alone" passes, while an
  // empty catalog refuses m.
  auto text_only = [](std::string text) {
    Json args = Json::object();
    args["text"] = std::move(text);
    return args;
  };
  std::string big =
      R"({"version":1,"codex":{"model":"m","extra":{"model_auto_compact_token_limit_scope":"total"}},"x":")";
  // Two bytes are held back for the closing quote and brace, which brings the text to 2097153
  // bytes, one over the limit. The text also has the unknown member x, yet size is reported, so
  // the size comes first.
  big += std::string(2097153 - big.size() - 2, 'a') + "\"}";
  std::string exact = R"({"version":1,"codex":{"model":"m"}})";
  // Trailing spaces fill the text to exactly 2097152 bytes, the largest size that passes.
  exact += std::string(2097152 - exact.size(), ' ');
  struct Case {
    std::string name;
    Json args;
    std::string path;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {"no section, no selection", text_only(R"({"version":1})"), "", "agents"},
      {"stray before version", text_only(R"({"version":2,"foo":1})"), "/foo", "unknown_field"},
      {"version 1.0", text_only(R"({"version":1.0,"codex":{"model":"m"}})"), "/version", "version"},
      {"version missing", text_only(R"({})"), "/version", "version"},
      {"version as text", text_only(R"({"version":"1","codex":{"model":"m"}})"), "/version", "version"},
      {"codex alone", text_only(R"({"version":1,"codex":{"model":"m"}})"), "", ""},
      {"section outside selection",
       validate_args(parse(R"({"version":1,"claude":{},"opencode":{}})"), {"claude", "codex"}, {"m"}), "/opencode",
       "section_scope"},
      {"section missing for selection",
       validate_args(parse(R"({"version":1,"claude":{}})"), {"claude", "codex"}, {"m"}), "/codex", "section_scope"},
      {"selection twice", validate_args(parse(R"({"version":1,"codex":{"model":"m"}})"), {"codex", "codex"}, {"m"}), "",
       "unique_agents"},
      {"empty catalog", validate_args(parse(R"({"version":1,"codex":{"model":"m"}})"), {"codex"}, {}), "/codex/model",
       "catalog"},
      {"catalog id with space", validate_args(parse(R"({"version":1,"codex":{"model":"m"}})"), {"codex"}, {"m "}),
       "/codex/model", "catalog"},
      {"2,097,153 bytes", text_only(big), "", "size"},
      {"2,097,152 bytes", text_only(exact), "", ""},
      {"lone high surrogate", text_only(R"({"version":1,"codex":{"model":"\ud800x"}})"), "", "unicode"},
      {"lone low surrogate", text_only(R"({"version":1,"codex":{"model":"\udc00"}})"), "", "unicode"},
      {"three hex digits", text_only(R"({"version":1,"codex":{"model":"\u00e"}})"), "", "unicode"},
      {"backslash at the end", text_only(R"({"a":"\)"), "", "unicode"},
      {"pair decodes", text_only(R"({"version":1,"codex":{"model":"\ud83d\ude00"}})"), "", ""},
      {"an array", text_only("[1]"), "", "object"},
      {"repeated member", text_only(R"({"version":1,"version":1})"), "/version", "duplicate_key"},
  };
  std::vector<std::string> lines;
  // The two requests pushed after this loop have no case of their own, so their answers sit at
  // cases.size() and cases.size() + 1.
  for (const auto& c : cases) lines.push_back(agent_request("validate", c.args));
  // Members in any order and any white space give one canonical text.
  lines.push_back(
      agent_request("validate", text_only(R"({ "codex" : {"reasoning_effort":"high","model":"m"}, "version":1 })")));
  lines.push_back(
      agent_request("validate", text_only(R"({"version":1,"codex":{"model":"m","reasoning_effort":"high"}})")));
  auto run = run_agent_driver(lines);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.answers.size(), cases.size() + 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& answer = run.answers[i];
    // The rule decides, not the path, because several refused cases have an empty path.
    if (cases[i].rule.empty()) {
      EXPECT_TRUE(answer.contains("result")) << cases[i].name << ": " << answer.dump().substr(0, 300);
      continue;
    }
    ASSERT_TRUE(answer.contains("error")) << cases[i].name << ": " << answer.dump().substr(0, 300);
    EXPECT_EQ(answer["error"]["path"], cases[i].path) << cases[i].name;
    EXPECT_EQ(answer["error"]["rule"], cases[i].rule) << cases[i].name;
  }
  // Canonical text has its members sorted and no white space, so reasoning_effort follows model
  // and version follows codex.
  EXPECT_EQ(run.answers[cases.size()]["result"], R"({"codex":{"model":"m","reasoning_effort":"high"},"version":1})");
  EXPECT_EQ(run.answers[cases.size() + 1]["result"], run.answers[cases.size()]["result"]);
}

// Faults are compared by their exact message here, so a change of wording in the reader counts as
// a change of behaviour.
TEST(AgentModelConfigOps, DesktopReaderMessages) {
  auto value_args = [](std::string text) {
    Json args = Json::object();
    args["value"] = parse(text);
    return args;
  };
  // An array is read as the members by position: version, claude, opencode, codex. One item is too
  // few; four with null for the sections decode to the same document as {"version":1}.
  auto run = run_agent_driver({agent_request("decode-config", value_args(R"({"version":1,"foo":1})")),
                               agent_request("decode-config", value_args("[1]")),
                               agent_request("decode-config", value_args("[1,null,null,null]"))});
  ASSERT_EQ(run.answers.size(), 3U);
  EXPECT_EQ(run.answers[0]["error"]["message"],
            "unknown field `foo`, expected one of `version`, `claude`, `opencode`, `codex`");
  EXPECT_EQ(run.answers[1]["error"]["message"], "invalid length 1, expected struct ModelConfig with 4 elements");
  EXPECT_EQ(run.answers[2]["result"], parse(R"({"version":1})"));
}

}  // namespace
