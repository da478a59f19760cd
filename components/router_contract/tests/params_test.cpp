/*
 * Exercises the decoders that turn a method's JSON params into typed records. Most tests feed a
 * table of texts to check_table, which compares acceptance and requires the same fixed error for a
 * refusal; separate checks then read the decoded values. Records can arrive as an object or as a
 * positional array, and the tables show where the two differ, above all in which fields may be
 * left out.
 */
#include <lorq/contract/params.hpp>

#include <gtest/gtest.h>

#include <lorq/test_support/json_text.hpp>

namespace lorq::contract {
namespace {

using lorq::contract::testing::parse;

struct Case {
  const char* params;
  bool accepted;
};

// Runs a table of params texts through one record's decoder; every refusal must be the
// same fixed error.
template <class T>
void check_table(const std::vector<Case>& cases) {
  // Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. The record
  // name in the message tells which table a failing row belongs to.
  for (const auto& c : cases) {
    auto decoded = decode_method_params<T>(parse(c.params));
    EXPECT_EQ(decoded.has_value(), c.accepted) << Record<T>::kName << " " << c.params;
    if (!decoded) {
      // Comparing the error with the fixed one, and then its JSON text, keeps details of the bad
      // input, such as the field at fault, from reaching the reply.
      EXPECT_EQ(decoded.error(), invalid_params_error());
      EXPECT_EQ(to_compact(protocol_error_json(decoded.error())),
                R"({"code":"INVALID_PARAMS","message":"invalid method parameters"})");
    }
  }
}

// With no fields to fill, a single member or element is already one too many, even when its value
// is null. A null in place of the params is refused as well.
TEST(EmptyParams, AcceptsOnlyEmptyObjectAndEmptyArray) {
  check_table<EmptyParams>({
      {"{}", true},
      {"[]", true},
      {R"({"x":1})", false},
      {R"({"x":null})", false},
      {"[null]", false},
      {"[{}]", false},
      {R"("")", false},
      {"0", false},
      {"true", false},
      {"null", false},
  });
}

// The owner has no default, so an empty object or array is refused. It follows the same two
// spellings as a method name: the exact text, or an object with that one name mapped to null.
TEST(RouterStartParams, OwnerForms) {
  check_table<RouterStartParams>({
      {"{}", false},
      {"null", false},
      {R"({"owner":"cli"})", true},
      {R"({"owner":"desktop"})", true},
      {R"({"owner":"CLI"})", false},
      {R"({"owner":" cli"})", false},
      {R"({"owner":"cli","x":1})", false},
      {R"({"owner":{"desktop":null}})", true},
      {R"({"owner":{"desktop":{}}})", false},
      {R"({"owner":{"desktop":null,"cli":null}})", false},
      {R"({"owner":null})", false},
      {R"({"owner":1})", false},
      {R"(["cli"])", true},
      {R"([])", false},
      {R"(["cli","desktop"])", false},
  });
  EXPECT_EQ(decode_method_params<RouterStartParams>(parse(R"({"owner":"cli"})"))->owner, RouterOwner::kCli);
  EXPECT_EQ(decode_method_params<RouterStartParams>(parse(R"({"owner":{"desktop":null}})"))->owner,
            RouterOwner::kDesktop);
}

TEST(RouterLogsParams, CountForm) {
  // The limit is an unsigned 64-bit integer: 18446744073709551615 is the largest value accepted
  // and the next integer is refused. Numbers written as floats are refused even when whole, so 2.0
  // and 1e3 fail, while -0 is taken as zero. Leaving the limit out is fine, but null does not
  // stand for the default.
  check_table<RouterLogsParams>({
      {"{}", true},
      {"[]", true},
      {R"({"limit":1001})", true},
      {R"({"limit":0})", true},
      {R"({"limit":18446744073709551615})", true},
      {R"({"limit":18446744073709551616})", false},
      {R"({"limit":null})", false},
      {R"({"limit":-1})", false},
      {R"({"limit":2.0})", false},
      {R"({"limit":1e3})", false},
      {R"({"limit":-0})", true},
      {R"({"limit":"5"})", false},
      {R"([7])", true},
      {R"([7,8])", false},
  });
  // A missing limit decodes to 0, so the record alone cannot tell it from an explicit 0.
  EXPECT_EQ(decode_method_params<RouterLogsParams>(parse("{}"))->limit, 0U);
  EXPECT_EQ(decode_method_params<RouterLogsParams>(parse("[7]"))->limit, 7U);
  // Reads the top value back to show that it is not rounded on the way, as it would be if it
  // passed through a double.
  EXPECT_EQ(decode_method_params<RouterLogsParams>(parse(R"({"limit":18446744073709551615})"))->limit, UINT64_MAX);
}

// The decoder checks only that the token is present and is a string. Empty or blank text passes
// here, so a rule about its content has to be applied after decoding.
TEST(ForceTerminateOccupantParams, TokenIsAnyText) {
  check_table<ForceTerminateOccupantParams>({
      {R"({"confirmation_token":""})", true},
      {R"({"confirmation_token":"  "})", true},
      {R"({})", false},
      {R"({"confirmation_token":null})", false},
      {R"({"confirmation_token":5})", false},
      {R"([""])", true},
  });
}

// All three fields are required in both forms. Agent names are not compared with a known list at
// this level, and an empty list, a repeated name and an empty API key are accepted.
TEST(AgentModelsParams, Table) {
  check_table<AgentModelsParams>({
      {R"({"owner":"desktop","agents":[],"api_key":"sk-x"})", true},
      {R"({"owner":"desktop","agents":["claude","claude"],"api_key":""})", true},
      {R"({"owner":"desktop","agents":[1],"api_key":"k"})", false},
      {R"({"owner":"desktop","agents":"claude","api_key":"k"})", false},
      {R"({"owner":"desktop","agents":[]})", false},
      {R"({"owner":"desktop","agents":[],"api_key":null})", false},
      {R"(["cli",["codex"],"k"])", true},
      {R"(["cli",["codex"]])", false},
  });
  auto decoded =
      decode_method_params<AgentModelsParams>(parse(R"({"owner":"cli","agents":["b","a","b"],"api_key":"k1"})"));
  ASSERT_TRUE(decoded.has_value());
  // The order and the repeated "b" survive, so decoding neither sorts nor removes duplicates.
  EXPECT_EQ(decoded->agents, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(decoded->api_key.view(), "k1");
}

// The model_config field holds arbitrary JSON, so null and 1 are valid values for it, but the
// member itself must be there. The modes field is the opposite case: it may be missing, yet null
// or an array is refused because a present value must be an object of strings.
TEST(AgentConfigParams, Table) {
  check_table<AgentConfigParams>({
      {R"({"agents":["claude"],"catalog_token":"t","model_config":{}})", true},
      {R"({"agents":["claude"],"catalog_token":"t","model_config":null})", true},
      {R"({"agents":["claude"],"catalog_token":"t"})", false},
      {R"({"agents":[],"modes":{},"catalog_token":"t","model_config":1})", true},
      {R"({"agents":[],"modes":{"codex":"merge"},"catalog_token":"t","model_config":1})", true},
      {R"({"agents":[],"modes":{"codex":1},"catalog_token":"t","model_config":1})", false},
      {R"({"agents":[],"modes":null,"catalog_token":"t","model_config":1})", false},
      {R"({"agents":[],"modes":[],"catalog_token":"t","model_config":1})", false},
      // Only a field with a default may be left off, and only at the end.
      {R"([["claude"],{},"t",{"version":1}])", true},
      {R"([["claude"],{},"t"])", false},
      {R"([["claude"]])", false},
  });
}

// The two approval flags accept true, false, null or absence in the object form, but not the text
// "true" or the number 1. The array form has nine positions with api_key last, so eight or ten
// elements are refused.
TEST(AgentWriteParams, DefaultsFlagsAndArrayForm) {
  check_table<AgentWriteParams>({
      {R"({"agents":[],"catalog_token":"c","model_config":null,"revision_token":"r","api_key":"k"})", true},
      {R"({"agents":[],"catalog_token":"c","model_config":{},"revision_token":"r","api_key":"k",)"
       R"("approve_managed_overwrite":null,"approve_codex_auth_change":true})",
       true},
      {R"({"agents":[],"catalog_token":"c","model_config":{},"revision_token":"r","api_key":"k",)"
       R"("approve_managed_overwrite":"true"})",
       false},
      {R"({"agents":[],"catalog_token":"c","model_config":{},"revision_token":"r","api_key":"k",)"
       R"("approve_managed_overwrite":1})",
       false},
      {R"({"agents":[],"catalog_token":"c","model_config":{},"revision_token":"r","api_key":"k",)"
       R"("approve_rebuild":null})",
       false},
      {R"({"agents":[],"catalog_token":"c","model_config":{},"revision_token":"r"})", false},
      // Flags have no default in the array form: every element up to the API key is needed.
      {R"([["codex"],{},[],"c",{},"r",null,false,"k"])", true},
      {R"([["codex"],{},[],"c",{},"r",null,false])", false},
      {R"([["codex"],{},[],"c",{},"r",null,false,"k",1])", false},
  });
  auto decoded = decode_method_params<AgentWriteParams>(
      parse(R"({"agents":["codex"],"catalog_token":"c","model_config":null,"revision_token":"r","api_key":"k",)"
            R"("approve_managed_overwrite":null,"approve_codex_auth_change":false})"));
  ASSERT_TRUE(decoded.has_value());
  // Fields left out of the object become empty containers, the same result as sending {} for modes
  // or [] for approve_rebuild.
  EXPECT_TRUE(decoded->modes.empty());
  EXPECT_TRUE(decoded->approve_rebuild.empty());
  EXPECT_TRUE(decoded->model_config.is_null());
  // A null flag decodes to no value, which stays distinct from the explicit false checked on the
  // next line.
  EXPECT_FALSE(decoded->approve_managed_overwrite.has_value());
  EXPECT_EQ(decoded->approve_codex_auth_change, std::optional<bool>(false));
}

// Guards the field order behind the array form: swapping two fields of the same type, such as
// catalog_token and revision_token, would still decode but put the texts in the wrong places.
TEST(AgentWriteParams, ArrayFormDecodesLikeTheObject) {
  auto from_object = decode_method_params<AgentWriteParams>(
      parse(R"({"agents":["claude"],"modes":{"claude":"replace"},"approve_rebuild":["claude"],"catalog_token":"c",)"
            R"("model_config":{"version":1},"revision_token":"r","approve_managed_overwrite":true,)"
            R"("approve_codex_auth_change":null,"api_key":"k"})"));
  auto from_array = decode_method_params<AgentWriteParams>(
      parse(R"([["claude"],{"claude":"replace"},["claude"],"c",{"version":1},"r",true,null,"k"])"));
  ASSERT_TRUE(from_object.has_value());
  ASSERT_TRUE(from_array.has_value());
  // Comparing the encoded texts covers the written members in one check.
  EXPECT_EQ(to_compact(encode_json(*from_object)), to_compact(encode_json(*from_array)));
}

// The preview record refuses revision_token as an unknown member, while the write record requires
// it. In both, api_key may be left off the end of the array.
TEST(AgentCleanupParams, Tables) {
  check_table<AgentCleanupParams>({
      {R"({"agent":"codex"})", true},
      {R"({"agent":"codex","revision_token":"r"})", false},
      {R"({})", false},
      {R"({"agent":"codex","api_key":"k"})", true},
      {R"({"agent":"codex","api_key":null})", true},
      {R"({"agent":"codex","api_key":7})", false},
      {R"(["codex"])", true},
      {R"(["codex","k"])", true},
  });
  // The approval flag can be absent from the object but must hold its place in the array, if only
  // as null: ["codex","r"] is refused and ["codex","r",null] is accepted.
  check_table<AgentCleanupWriteParams>({
      {R"({"agent":"codex","revision_token":"r"})", true},
      {R"({"agent":"codex","revision_token":"r","approve_managed_overwrite":false})", true},
      {R"({"agent":"codex","revision_token":"r","approve_managed_overwrite":[]})", false},
      {R"({"agent":"codex"})", false},
      {R"(["codex","r"])", false},
      {R"(["codex","r",null])", true},
      {R"({"agent":"codex","revision_token":"r","api_key":"k"})", true},
      {R"(["codex","r",null,"k"])", true},
      {R"(["codex","r",null,"k",1])", false},
  });
}

// The period may be missing from the object and then decodes to empty text, but null is refused.
// In the array form it sits between owner and api_key, so it has to be written out as "" to reach
// the key.
TEST(APIKeyUsageParams, PeriodDefaultsToEmpty) {
  check_table<APIKeyUsageParams>({
      {R"({"owner":"desktop","api_key":"k"})", true},
      {R"({"owner":"desktop","period":"7d","api_key":"k"})", true},
      {R"({"owner":"desktop","period":null,"api_key":"k"})", false},
      {R"({"owner":"nobody","api_key":"k"})", false},
      {R"(["desktop","","k"])", true},
  });
  auto decoded = decode_method_params<APIKeyUsageParams>(parse(R"({"owner":"desktop","api_key":"k"})"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->period, "");
}

TEST(Params, RefusalNeverCarriesTheKey) {
  // The input is complete apart from the extra member "x", so that member alone causes the
  // refusal, at a point where the key is part of the rejected input.
  auto refused = decode_method_params<AgentModelsParams>(
      parse(R"({"owner":"desktop","agents":[],"api_key":"sk-live-secret-1234567890","x":1})"));
  ASSERT_FALSE(refused.has_value());
  // Searching for a fragment of the key also catches a reply that repeats only part of it.
  EXPECT_EQ(to_compact(protocol_error_json(refused.error())).find("secret"), std::string::npos);
}

}  // namespace
}  // namespace lorq::contract
