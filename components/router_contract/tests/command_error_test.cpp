/*
 * Checks how command errors are built, extended and turned into text. Details and parameters are
 * added by functions that take an error and return one: a valid addition appears in the result,
 * while an invalid one gives the input error back unchanged instead of failing. Tables probe the
 * limits of each argument from both sides. The remaining tests fix the exact output of the JSON
 * form sent to the window, the short text and the diagnostic text, so a change of member order or
 * wording shows up here.
 */
#include <lorq/contract/command_error.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lorq::contract {
namespace {

// `name` becomes part of the test's name, so googletest needs it to be unique within the table and
// made of letters and digits.
struct DetailCase {
  const char* name;
  std::string path;
  std::string rule;
  bool accepted;
};

class CommandErrorWithDetails : public ::testing::TestWithParam<DetailCase> {};

TEST_P(CommandErrorWithDetails, ChecksPathAndRule) {
  const auto& c = GetParam();
  const CommandError base = new_command_error("MODEL_CONFIG_INVALID", "Agent model configuration is invalid");
  // The base error has no details, so whatever the result carries comes from this call.
  const CommandError result = command_error_with_details(base, c.path, c.rule);
  if (c.accepted) {
    ASSERT_TRUE(result.details.has_value());
    EXPECT_EQ(result.details->path, c.path);
    EXPECT_EQ(result.details->rule, c.rule);
  } else {
    // Compares the whole error: a refusal reports nothing and must not leave half of the pair
    // behind.
    EXPECT_EQ(result, base);
  }
}

// A path starts with `/`, is valid UTF-8 without control characters and has at most 1024 bytes,
// the slash included: 1 + 1023 passes and 1 + 1024 does not. U+0085 and U+009F count as controls,
// while U+00A0, just after that block, is allowed. A rule has 1 to 64 characters out of lower-case
// letters, digits and underscore.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandErrorWithDetails,
    ::testing::Values(
        DetailCase{"Simple", "/claude/model", "model_unknown", true},
        DetailCase{"PathOf1024Bytes", "/" + std::string(1023, 'a'), "r", true},
        DetailCase{"PathOf1025Bytes", "/" + std::string(1024, 'a'), "r", false},
        DetailCase{"RuleOf64Bytes", "/x", std::string(64, 'z'), true},
        DetailCase{"RuleOf65Bytes", "/x", std::string(65, 'z'), false},
        DetailCase{"RuleDigitsUnderscoreLetters", "/x", "a_0_9_z", true}, DetailCase{"EmptyPath", "", "r", false},
        DetailCase{"PathWithoutLeadingSlash", "claude/model", "r", false},
        DetailCase{"PathWithTab", "/a\tb", "r", false}, DetailCase{"PathWithLineFeed", "/a\nb", "r", false},
        DetailCase{"PathWithDelete", "/a\x7f", "r", false}, DetailCase{"PathWithNextLine", "/a\u0085b", "r", false},
        DetailCase{"PathWithU009F", "/a\u009f", "r", false}, DetailCase{"PathWithU00A0", "/a\u00a0b", "r", true},
        DetailCase{"PathWithChineseLetters", "/\u6a21\u578b/\u540d\u79f0", "r", true},
        DetailCase{"PathNotUtf8", "/a\xff", "r", false}, DetailCase{"RuleUpperCase", "/x", "Rule", false},
        DetailCase{"RuleHyphen", "/x", "a-b", false}, DetailCase{"RuleDot", "/x", "a.b", false},
        DetailCase{"EmptyRule", "/x", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The table above runs under the prefix `Table/`, so this plain test can share its suite name.
// Path and rule are stored as a pair: a bad path also discards its valid rule, and the earlier
// pair stays whole.
TEST(CommandErrorWithDetails, RefusalKeepsEarlierDetailsAndAcceptanceReplacesThem) {
  const CommandError first = command_error_with_details(new_command_error("X", "m"), "/first", "one");
  const CommandError refused = command_error_with_details(first, "no-slash", "two");
  EXPECT_EQ(refused.details, (ErrorDetails{"/first", "one"}));
  const CommandError replaced = command_error_with_details(first, "/second", "two");
  EXPECT_EQ(replaced.details, (ErrorDetails{"/second", "two"}));
}

// `make` is a std::function so that the named constructors and the lambda for new_command_error,
// which needs arguments, fit in one table.
struct Fixed {
  const char* name;
  std::function<CommandError()> make;
  std::string code;
  std::string message;
  bool recoverable;
};

// Codes and messages are compared literally, so rewording one means changing this table too. Of
// the errors listed, only the manager failure is recoverable.
TEST(CommandErrorConstructors, FixedCodesAndMessages) {
  const std::vector<Fixed> cases = {
      {"io", credential_io_error, "CREDENTIAL_IO_ERROR", "credential file operation failed", false},
      {"manager", manager_failed_error, "MANAGER_FAILED", "the manager is unavailable; restart the desktop application",
       true},
      {"invalid", credential_invalid_error, "CREDENTIAL_INVALID",
       "credential file is malformed; save the credential again", false},
      {"not found", credential_not_found_error, "CREDENTIAL_NOT_FOUND", "credential is not configured", false},
      {"lock", credential_lock_timeout_error, "CREDENTIAL_LOCK_TIMEOUT", "another credential operation is in progress",
       false},
      {"new", [] { return new_command_error("WORKBENCH_BUSY", "workbench is busy"); }, "WORKBENCH_BUSY",
       "workbench is busy", false},
  };
  for (const auto& c : cases) {
    const CommandError error = c.make();
    EXPECT_EQ(error.code, c.code) << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
    EXPECT_EQ(error.recoverable, c.recoverable) << c.name;
    // Details and stage start out absent, not empty; the JSON form treats those two states
    // differently.
    EXPECT_FALSE(error.details.has_value()) << c.name;
    EXPECT_FALSE(error.stage.has_value()) << c.name;
  }
}

// This constructor applies the same path check as command_error_with_details. A bad path costs
// only the details; the caller still gets an error.
TEST(CommandErrorConstructors, ModelConfigInvalidTakesCheckedDetails) {
  const CommandError ok = model_config_invalid_error("/opencode/models/0", "duplicate_model");
  EXPECT_EQ(ok.code, "MODEL_CONFIG_INVALID");
  EXPECT_EQ(ok.message, "Agent model configuration is invalid");
  EXPECT_EQ(ok.details, (ErrorDetails{"/opencode/models/0", "duplicate_model"}));
  // `bad` has no leading slash, so the details are left out although the rule is valid.
  EXPECT_FALSE(model_config_invalid_error("bad", "duplicate_model").details.has_value());
}

TEST(CommandErrorJson, SortedWithAbsentMembersLeftOut) {
  EXPECT_EQ(to_compact(command_error_json(credential_io_error())),
            R"({"code":"CREDENTIAL_IO_ERROR","message":"credential file operation failed"})");
  // recoverable is never sent.
  EXPECT_EQ(to_compact(command_error_json(manager_failed_error())),
            R"({"code":"MANAGER_FAILED","message":"the manager is unavailable; restart the desktop application"})");

  // With `recoverable` set to true, the expected text below also shows that the window's form
  // leaves it out.
  CommandError full = command_error_with_details(new_command_error("MODEL_CONFIG_INVALID", "m"), "/p", "r");
  full.stage = "watchdog_timeout";
  full.recoverable = true;
  EXPECT_EQ(
      to_compact(command_error_to_ipc(full)),
      R"({"code":"MODEL_CONFIG_INVALID","details":{"path":"/p","rule":"r"},"message":"m","stage":"watchdog_timeout"})");

  CommandError staged = new_command_error("MANAGER_FAILED", "m");
  // An empty stage is still a present one, so it is written as `""` rather than dropped.
  staged.stage = "";
  EXPECT_EQ(to_compact(encode_json(staged)), R"({"code":"MANAGER_FAILED","message":"m","stage":""})");
}

// `param` and `value` are the two arguments under test; `accepted` says whether they end up in
// `params` or the base error comes back as it was.
struct ParamCase {
  const char* name;
  std::string param;
  std::string value;
  bool accepted;
};

class CommandErrorWithParam : public ::testing::TestWithParam<ParamCase> {};

TEST_P(CommandErrorWithParam, ChecksNameAndValue) {
  const auto& c = GetParam();
  const CommandError base = new_command_error("MODEL_CONFIG_INVALID", "Agent model configuration is invalid");
  const CommandError result = command_error_with_param(base, c.param, c.value);
  if (c.accepted) {
    // Comparing the whole map shows that exactly one entry was added.
    EXPECT_EQ(result.params, (std::map<std::string, std::string>{{c.param, c.value}}));
  } else {
    EXPECT_EQ(result, base);
  }
}

// Names have 1 to 32 bytes of lower-case letters and underscores; unlike in a rule, a digit is
// refused, as `line2` shows. Values have 1 to 1024 bytes and follow the path's ban on control
// characters and broken UTF-8, but need no leading slash.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandErrorWithParam,
    ::testing::Values(ParamCase{"Simple", "model", "gpt-5", true}, ParamCase{"Underscore", "a_b", "1", true},
                      ParamCase{"NameOf32Bytes", std::string(32, 'n'), "v", true},
                      ParamCase{"NameOf33Bytes", std::string(33, 'n'), "v", false},
                      ParamCase{"NameWithDigit", "line2", "v", false}, ParamCase{"NameUpperCase", "Line", "v", false},
                      ParamCase{"EmptyName", "", "v", false}, ParamCase{"EmptyValue", "line", "", false},
                      ParamCase{"ValueOf1024Bytes", "v", std::string(1024, 'x'), true},
                      ParamCase{"ValueOf1025Bytes", "v", std::string(1025, 'x'), false},
                      ParamCase{"ValueChinese", "model", "\u6a21\u578b", true},
                      ParamCase{"ValueWithLineFeed", "model", "a\nb", false},
                      ParamCase{"ValueWithNextLine", "model", "a\u0085b", false},
                      ParamCase{"ValueNotUtf8", "model", "a\xff", false}),
    [](const auto& info) { return std::string(info.param.name); });

// `line` is added before `column` yet printed after it, since the map sorts by name. Setting
// `column` a second time replaces 1 with 14. The outer members are in ascending order as well,
// with `params` between `message` and `stage`.
TEST(CommandErrorWithParam, InNameOrderInTheWindowsForm) {
  CommandError error = command_error_with_details(new_command_error("MODEL_CONFIG_INVALID", "m"), "/", "json");
  error = command_error_with_param(std::move(error), "line", "3");
  error = command_error_with_param(std::move(error), "column", "1");
  error = command_error_with_param(std::move(error), "column", "14");
  error.stage = "s";
  EXPECT_EQ(
      to_compact(command_error_to_ipc(error)),
      R"({"code":"MODEL_CONFIG_INVALID","details":{"path":"/","rule":"json"},"message":"m","params":{"column":"14","line":"3"},"stage":"s"})");
}

// The separator is written even when both parts are empty.
TEST(CommandErrorText, CodeColonMessage) {
  EXPECT_EQ(format_command_error(credential_not_found_error()), "CREDENTIAL_NOT_FOUND: credential is not configured");
  EXPECT_EQ(format_command_error(new_command_error("", "")), ": ");
}

// Unlike the JSON form, this one prints every member: absent ones as None, present ones inside
// Some(...), an empty `params` as {}, and `recoverable` too.
TEST(CommandErrorText, DiagnosticForm) {
  CommandError error = command_error_with_details(manager_failed_error(), "/a", "b");
  error.stage = "handshake";
  EXPECT_EQ(
      debug_text(error),
      R"(CommandError { code: "MANAGER_FAILED", message: "the manager is unavailable; restart the desktop )"
      R"(application", details: Some(ErrorDetails { path: "/a", rule: "b" }), params: {}, stage: Some("handshake"), )"
      R"(recoverable: true })");
  EXPECT_EQ(debug_text(new_command_error("X", "m")),
            R"(CommandError { code: "X", message: "m", details: None, params: {}, stage: None, recoverable: false })");
  // Added as line, then column, and expected the other way round, so the name order holds in this
  // form too.
  const CommandError with_params =
      command_error_with_param(command_error_with_param(new_command_error("X", "m"), "line", "3"), "column", "14");
  EXPECT_EQ(debug_text(with_params),
            R"(CommandError { code: "X", message: "m", details: None, params: {"column": "14", "line": "3"}, )"
            R"(stage: None, recoverable: false })");
}

}  // namespace
}  // namespace lorq::contract
