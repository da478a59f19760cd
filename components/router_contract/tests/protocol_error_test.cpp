/*
 * Pins the error codes and the JSON and diagnostic forms of the errors sent to clients. The code
 * table is checked by number and by text, and then whole errors are built and compared byte for
 * byte with the expected output. Redaction is tested along the same path: a message is cleaned
 * when the ProtocolError is made, so its JSON, its debug text and message() agree. An
 * OperationError goes through the same cleaning when it is converted.
 */
#include <lorq/contract/errors.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace lorq::contract {
namespace {

TEST(ErrorCode, OneByteWithTheFixedOrder) {
  // Fixes the storage size at compile time; a wider underlying type would stop the build here.
  static_assert(sizeof(ErrorCode) == 1);
  const auto& table = EnumNames<ErrorCode>::kValues;
  // The size, the index check in the loop and the spot checks below work together: a code that is
  // added, removed or moved changes at least one of them.
  ASSERT_EQ(table.size(), 47U);
  std::set<std::string_view> texts;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Requires the values to run from 0 without gaps in table order, so a code's number is also
    // its index in the table.
    EXPECT_EQ(static_cast<std::size_t>(table[i].first), i);
    // The insert reports false for a text already in the set, which catches two codes with the
    // same text.
    EXPECT_TRUE(texts.insert(table[i].second).second) << table[i].second;
    for (const char c : table[i].second) EXPECT_TRUE((c >= 'A' && c <= 'Z') || c == '_') << table[i].second;
  }
  EXPECT_EQ(error_code_text(ErrorCode::kInvalidRequest), "INVALID_REQUEST");
  // These casts pin texts to literal numbers. The loop above would still pass if the enum and the
  // table were reordered together, but these lines would not.
  EXPECT_EQ(error_code_text(static_cast<ErrorCode>(13)), "PORT_OCCUPIED");
  EXPECT_EQ(error_code_text(static_cast<ErrorCode>(24)), "OCCUPANT_IDENTITY_UNAVAILABLE");
  EXPECT_EQ(error_code_text(static_cast<ErrorCode>(38)), "MANAGED_CONFIG_DRIFT");
  EXPECT_EQ(error_code_text(ErrorCode::kUsageResponseInvalid), "USAGE_RESPONSE_INVALID");
  EXPECT_EQ(static_cast<int>(ErrorCode::kUsageResponseInvalid), 46);
}

TEST(ErrorCode, TravelsAsTextThroughTheRecordCodec) {
  EXPECT_EQ(to_compact(encode_json(ErrorCode::kInvalidRequest)), R"("INVALID_REQUEST")");
  EXPECT_EQ(to_compact(encode_json(ErrorCode::kUsageResponseInvalid)), R"("USAGE_RESPONSE_INVALID")");
  auto decoded = decode_json<ErrorCode>(Json("CODEX_AUTH_UNSUPPORTED"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, ErrorCode::kCodexAuthUnsupported);
  // A number is refused even though 41 lies within the table's range of 0 to 46, because codes are
  // exchanged as text.
  EXPECT_FALSE(decode_json<ErrorCode>(Json(41)).has_value());
}

// The debug name is a second spelling of the code, used in the debug_text output; the JSON form
// keeps the upper-case text.
TEST(ErrorCode, DiagnosticNameIsCamelCase) {
  EXPECT_EQ(error_code_debug_name(ErrorCode::kInvalidRequest), "InvalidRequest");
  EXPECT_EQ(error_code_debug_name(ErrorCode::kCodexAuthUnsupported), "CodexAuthUnsupported");
  EXPECT_EQ(error_code_debug_name(ErrorCode::kOccupantIdentityUnavailable), "OccupantIdentityUnavailable");
}

// One row of the encoding table. The name becomes part of the gtest test name, so it must be
// unique and made of letters and digits.
struct Encoding {
  const char* name;
  ProtocolError error;
  std::string json;
};

class ProtocolErrorJson : public ::testing::TestWithParam<Encoding> {};

// Compares text rather than parsed JSON, so member order and spacing count as well as the values.
TEST_P(ProtocolErrorJson, Bytes) { EXPECT_EQ(to_compact(protocol_error_json(GetParam().error)), GetParam().json); }

// Errors without details have no details member at all, not a null one, whereas details with empty
// texts are written in full. The last two rows show redaction inside ordinary text: the key, the
// authorization value and the embedded JSON body are replaced, and the words around them stay.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtocolErrorJson,
    ::testing::Values(
        Encoding{"WithoutDetailsHasTwoMembers", protocol_error(ErrorCode::kInvalidParams, "invalid method parameters"),
                 R"({"code":"INVALID_PARAMS","message":"invalid method parameters"})"},
        Encoding{"DetailsAfterMessage",
                 protocol_error_with_details(ErrorCode::kModelConfigInvalid, "model configuration is invalid",
                                             ErrorDetails{"/claude/model", "model_unknown"}),
                 R"({"code":"MODEL_CONFIG_INVALID","message":"model configuration is invalid",)"
                 R"("details":{"path":"/claude/model","rule":"model_unknown"}})"},
        Encoding{"EmptyDetailTextsStayAsEmptyStrings",
                 protocol_error_with_details(ErrorCode::kConfigInvalid, "bad", ErrorDetails{"", ""}),
                 R"({"code":"CONFIG_INVALID","message":"bad","details":{"path":"","rule":""}})"},
        Encoding{"FirstCode", protocol_error(ErrorCode::kInvalidRequest, "invalid request"),
                 R"({"code":"INVALID_REQUEST","message":"invalid request"})"},
        Encoding{"LastCode", protocol_error(ErrorCode::kUsageResponseInvalid, "usage answer is invalid"),
                 R"({"code":"USAGE_RESPONSE_INVALID","message":"usage answer is invalid"})"},
        Encoding{
            "MessageRedactedWhenMade",
            protocol_error(ErrorCode::kRouterStartFailed, "relay refused sk-abcdefghijkl with Authorization: Bearer x"),
            R"({"code":"ROUTER_START_FAILED","message":"relay refused [REDACTED KEY] with Authorization: [REDACTED]"})"},
        Encoding{"EmbeddedBodyBlanked", protocol_error(ErrorCode::kModelResponseInvalid, R"(answer {"id":"x"} is odd)"),
                 R"({"code":"MODEL_RESPONSE_INVALID","message":"answer [REDACTED BODY] is odd"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// There are two ways to encode an error, the general record codec and protocol_error_json, and
// they must not drift apart.
TEST(ProtocolError, RecordCodecWritesTheSameForm) {
  const auto error = protocol_error(ErrorCode::kUnknownMethod, "unknown method");
  EXPECT_EQ(encode_json(error), protocol_error_json(error));
}

TEST(ProtocolError, DiagnosticFormShowsOnlyTheRedactedMessage) {
  const auto plain = protocol_error(ErrorCode::kInvalidParams, "invalid method parameters");
  EXPECT_EQ(debug_text(plain),
            R"(ProtocolError { code: InvalidParams, message: "invalid method parameters", details: None })");

  // Two separate changes happen here: the token's value is replaced when the error is made, and
  // the inner quotes are escaped only when debug_text writes the message, so message() still shows
  // them plain.
  const auto secret =
      protocol_error_with_details(ErrorCode::kConfigInvalid, "token=abc in \"file\"", ErrorDetails{"/a", "rule_x"});
  EXPECT_EQ(secret.message(), "token=[REDACTED] in \"file\"");
  EXPECT_EQ(debug_text(secret), R"(ProtocolError { code: ConfigInvalid, message: "token=[REDACTED] in \"file\"", )"
                                R"(details: Some(ErrorDetails { path: "/a", rule: "rule_x" }) })");
}

// An OperationError holds path and rule as separate optionals, but a ProtocolError has one details
// value that needs both. With only one of them set, the conversion drops it instead of filling the
// other with empty text.
TEST(OperationError, DetailsOnlyWhenPathAndRuleAreBothThere) {
  OperationError both{ErrorCode::kModelConfigInvalid, "invalid", "/codex", "required"};
  OperationError path_only{ErrorCode::kModelConfigInvalid, "invalid", "/codex", std::nullopt};
  OperationError rule_only{ErrorCode::kModelConfigInvalid, "invalid", std::nullopt, "required"};

  EXPECT_EQ(protocol_error_from_operation(both).details(), (ErrorDetails{"/codex", "required"}));
  EXPECT_FALSE(protocol_error_from_operation(path_only).details().has_value());
  EXPECT_FALSE(protocol_error_from_operation(rule_only).details().has_value());

  // The operation error is built with the raw text, and the converted message shows the password
  // already replaced.
  OperationError secret{ErrorCode::kWriteFailed, "write failed: password=x", std::nullopt, std::nullopt};
  EXPECT_EQ(protocol_error_from_operation(secret).message(), "write failed: password=[REDACTED]");
  // The debug form of the operation error itself still shows a lone path, so the half that the
  // conversion drops can be seen there.
  EXPECT_EQ(debug_text(path_only),
            R"(OperationError { code: ModelConfigInvalid, message: "invalid", path: Some("/codex"), rule: None })");
}

TEST(ErrorDetails, RecordReadsBothMembers) {
  auto decoded = decode_json_text<ErrorDetails>(R"({"path":"/x","rule":"r"})");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (ErrorDetails{"/x", "r"}));
  auto missing = decode_json_text<ErrorDetails>(R"({"path":"/x"})");
  ASSERT_FALSE(missing.has_value());
  // The position is that of the closing brace, the 13th character, since a field is known to be
  // missing only once the object ends.
  EXPECT_EQ(missing.error().message, "missing field `rule` at line 1 column 13");
}

}  // namespace
}  // namespace lorq::contract
