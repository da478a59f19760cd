#include <lorq/contract/redaction.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace lorq::contract {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

class RedactText : public ::testing::TestWithParam<Case> {};

TEST_P(RedactText, Replaces) { EXPECT_EQ(redact_text(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, RedactText,
    ::testing::Values(
        Case{"PemBlockWithItsSurroundings",
             "before\n-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBg\n-----END PRIVATE KEY-----\nafter",
             "before\n[REDACTED PEM]\nafter"},
        Case{"PemAnyLabelOnOneLine", "a -----BEGIN CERTIFICATE-----MIIC-----END CERTIFICATE----- b",
             "a [REDACTED PEM] b"},
        Case{"PemWithoutEndRunsToTheEnd", "log: -----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\nauthorization: x",
             "log: [REDACTED PEM]"},
        Case{"AuthorizationKeepsNameAndNextLine", "Authorization: Bearer abc.def\nnext: line",
             "Authorization: [REDACTED]\nnext: line"},
        Case{"ProxyAuthorizationAnyCaseWithEquals", "PROXY-AUTHORIZATION=Basic dXNlcjpwYXNz",
             "PROXY-AUTHORIZATION=[REDACTED]"},
        Case{"AuthenticationSpacedColon", "x authentication : opaque value", "x authentication : [REDACTED]"},
        Case{"AuthorizationWithoutValueRunsIntoNextLine", "Authorization:\nnext", "Authorization:\n[REDACTED]"},
        Case{"JsonPasswordMember", R"({"password": "hunter2", "user": "bob"})",
             R"({"password": "[REDACTED]", "user": "bob"})"},
        Case{"KeyNames",
             "token=t1 secret:s2 api_key=k3 apiKey=k4 api-key='k5' verifier=v6 csrf=c7 oauth_code=o8 "
             "private_key=p9 signature=z0 OAUTH-CODE=o1",
             "token=[REDACTED] secret:[REDACTED] api_key=[REDACTED] apiKey=[REDACTED] api-key='[REDACTED]' "
             "verifier=[REDACTED] csrf=[REDACTED] oauth_code=[REDACTED] private_key=[REDACTED] "
             "signature=[REDACTED] OAUTH-CODE=[REDACTED]"},
        Case{"KeyValueEndsAtCommaOrBrace", "{token:abc,other:1} {secret=xyz}",
             "{token:[REDACTED],other:1} {secret=[REDACTED]}"},
        Case{"UnicodeWhiteSpaceBeforeValue", "password:\u00a0hunter2", "password:\u00a0[REDACTED]"},
        Case{"ApiKeyPrefixWithEightCharacters", "use sk-abcd_-12 now", "use [REDACTED KEY] now"},
        Case{"ApiKeyPrefixWithSevenCharacters", "use sk-abcd123 now", "use sk-abcd123 now"},
        Case{"ApiKeyPrefixInsideAWord", "mask-abcdefghijkl", "mask-abcdefghijkl"},
        // A Unicode letter before the prefix means there is no word boundary.
        Case{"ApiKeyPrefixAfterUnicodeLetter", "\u00e9sk-abcdefghijkl", "\u00e9sk-abcdefghijkl"},
        Case{"ApiKeyPrefixIsCaseSensitive", "SK-abcdefghijkl", "SK-abcdefghijkl"},
        Case{"UrlCredentialsBeforeKeyNames", "fetch https://alice:password@relay.example/v1 failed",
             "fetch https://[REDACTED]@relay.example/v1 failed"},
        Case{"UrlQueryKeepsPath", "GET http://127.0.0.1:19099/v1/models?limit=5&x=1 done",
             "GET http://127.0.0.1:19099/v1/models?[REDACTED] done"},
        Case{"UrlQueryEndsAtQuote", R"("HTTPS://h/p?a=b" rest)", R"("HTTPS://h/p?[REDACTED]" rest)"},
        Case{"UrlCredentialsAndQuery", "http://u:p@h/x?q=1", "http://[REDACTED]@h/x?[REDACTED]"},
        Case{"PlainTextUntouched", "router started on 127.0.0.1:19099 in 12 ms",
             "router started on 127.0.0.1:19099 in 12 ms"},
        // A stray byte must not end the value early and leave the secret behind it.
        Case{"IllFormedUtf8CannotHideASecret", "Authorization: Bearer \xff secret", "Authorization: [REDACTED]"},
        Case{"IllFormedUtf8IsReplaced", "a\xc3(b", "a\xEF\xBF\xBD(b"},
        // Names inside longer names, headers, query strings and key blocks of every kind.
        Case{"NamesInsideLongerNames", "ANTHROPIC_API_KEY=ak-1 DB_PASSWORD=pw2",
             "ANTHROPIC_API_KEY=[REDACTED] DB_PASSWORD=[REDACTED]"},
        Case{"TokenVariableInJson", R"({"ANTHROPIC_AUTH_TOKEN":"t 1","refresh_token":"r2","secret":"s3"})",
             R"({"ANTHROPIC_AUTH_TOKEN":"[REDACTED]","refresh_token":"[REDACTED]","secret":"[REDACTED]"})"},
        Case{"TokenHeader", "X-Auth-Token: abc123\nnext", "X-Auth-Token: [REDACTED]\nnext"},
        Case{"CookieHeaders", "Cookie: sid=abc; theme=dark\nSet-Cookie: sid=def; Path=/\nok",
             "Cookie: [REDACTED]\nSet-Cookie: [REDACTED]\nok"},
        Case{"SecretsInAQueryWithoutScheme", "GET /v1/chat?x=1&key=AIza123&sig=s4#f done",
             "GET /v1/chat?x=1&key=[REDACTED]&sig=[REDACTED]#f done"},
        // The key pattern's value runs over "&": the parameters after a token go with it.
        Case{"TokenInAQueryWithoutScheme", "GET /v1/models?token=abc&limit=5", "GET /v1/models?token=[REDACTED]"},
        Case{"QuotedValueRunsToItsClosingQuote", R"(password: "two words" next)", R"(password: "[REDACTED]" next)"},
        Case{"EncryptedAndDsaBlocks",
             "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIF\n-----END ENCRYPTED PRIVATE KEY----- and "
             "-----BEGIN DSA PRIVATE KEY-----\nx\n-----END DSA PRIVATE KEY-----",
             "[REDACTED PEM] and [REDACTED PEM]"},
        // The first lines of a log tail may begin inside a key block.
        Case{"BlockWhoseBeginLineIsCutOff", "MIIE\nabc\n-----END PRIVATE KEY-----\nafter", "[REDACTED PEM]\nafter"},
        Case{"EndLineAfterAWholeBlockIsLeft",
             "-----BEGIN CERTIFICATE-----\na\n-----END CERTIFICATE----- b -----END CERTIFICATE-----",
             "[REDACTED PEM] b -----END CERTIFICATE-----"}),
    case_name);

class RedactMessage : public ::testing::TestWithParam<Case> {};

TEST_P(RedactMessage, BlanksJsonBodies) { EXPECT_EQ(redact_message(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, RedactMessage,
    ::testing::Values(
        Case{"ObjectWithTextAround", R"(relay said {"error":"nope"} at once)", "relay said [REDACTED BODY] at once"},
        Case{"Array", "got [1, 2, 3] back", "got [REDACTED BODY] back"},
        Case{"BracketsInsideStrings", R"(x {"m":"} and ] inside","n":[{"o":null}]} y)", "x [REDACTED BODY] y"},
        Case{"EscapedQuoteInsideString", R"({"a":"q\"}"} tail)", "[REDACTED BODY] tail"},
        Case{"MarkerIsNotJson", "value [REDACTED] here", "value [REDACTED] here"},
        Case{"WordsInBrackets", "[alpha beta] and {gamma}", "[alpha beta] and {gamma}"},
        Case{"ObjectClosedBySquareBracket", R"(bad {"a":1] end)", R"(bad {"a":1] end)"},
        Case{"Unterminated", "open [1, 2", "open [1, 2"},
        Case{"BodyNestedInNonJsonBracket", R"((x [not json {"k":true}]))", "(x [not json [REDACTED BODY]])"},
        Case{"RedactedSecretsStillBlankTheBody", R"(error: {"password":"x"})", "error: [REDACTED BODY]"},
        Case{"RepeatedKeysStillJson", R"({"a":1,"a":2})", "[REDACTED BODY]"},
        Case{"TwoBodies", "[1] and {}", "[REDACTED BODY] and [REDACTED BODY]"},
        Case{"NonAsciiAround", "\u65e5 [true] \u672c", "\u65e5 [REDACTED BODY] \u672c"},
        Case{"NoBrackets", "router did not start", "router did not start"}),
    case_name);

TEST(RedactMessage, AppliesTextRedactionFirst) {
  EXPECT_EQ(redact_message("Authorization: Bearer abc"), "Authorization: [REDACTED]");
}

struct Cut {
  std::string text;
  std::size_t limit;
  std::string expected;
};

TEST(TruncateForLog, CutsAtCharacterBoundaries) {
  const std::vector<Cut> cases = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc[truncated]"},
      {"", 0, ""},
      {"a", 0, "[truncated]"},
      {"a\u00e9", 2, "a[truncated]"},            // limit inside the two-byte letter
      {"\u65e5\u672c", 4, "\u65e5[truncated]"},  // inside the second three-byte character
      {"\u65e5\u672c", 3, "\u65e5[truncated]"},  // exactly at its start
      {"\u65e5\u672c", 2, "[truncated]"},        // no boundary after 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_for_log(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
  }
}

TEST(UrlPathForLog, KeepsOnlyThePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"https://user:pw@relay.example:8443", "/"},
      {"https://user:pw@relay.example/v1/chat?key=1#frag", "/v1/chat"},
      {"/v1/models?api_key=abc", "/v1/models"},
      {"/a#b?c", "/a"},
      {"?only=query", "/"},
      {"http://host?x=/y", "/"},
      {"relative/path", "relative/path"},
      {"ws://h/a://b/c", "/a://b/c"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(url_path_for_log(url), expected) << url;
}

TEST(GatewayErrorJson, ReasonByStatus) {
  EXPECT_EQ(to_compact(gateway_error_json(400)), R"({"error":"Bad Request"})");
  EXPECT_EQ(to_compact(gateway_error_json(504)), R"({"error":"Gateway Timeout"})");
  EXPECT_EQ(to_compact(gateway_error_json(502)), R"({"error":"Bad Gateway"})");
  EXPECT_EQ(to_compact(gateway_error_json(503)), R"({"error":"Bad Gateway"})");
  EXPECT_EQ(to_compact(gateway_error_json(500)), R"({"error":"Bad Gateway"})");
}

// Inputs that make a backtracking matcher or a naive bracket walk quadratic. They finish
// here only because both stay linear; the results show nothing was cut short.
constexpr std::size_t kBig = 4 * 1024 * 1024;

std::string repeat(std::string_view unit, std::size_t total) {
  std::string out;
  out.reserve(total + unit.size());
  while (out.size() < total) out.append(unit);
  return out;
}

TEST(RedactionOnLargeInput, UnterminatedPemRunsToTheEnd) {
  const std::string text = "head -----BEGIN PRIVATE KEY-----\n" + repeat("QUJDRA==\n", kBig);
  EXPECT_EQ(redact_text(text), "head [REDACTED PEM]");
}

TEST(RedactionOnLargeInput, LongAuthorizationValue) {
  const std::string text = "Authorization: " + repeat("x", kBig) + "\nok";
  EXPECT_EQ(redact_text(text), "Authorization: [REDACTED]\nok");
}

TEST(RedactionOnLargeInput, UrlsWithoutQueryStayAsTheyAre) {
  const std::string text = repeat("http://", kBig);
  EXPECT_EQ(redact_text(text), text);
}

TEST(RedactionOnLargeInput, UrlsWithAQueryAtTheEnd) {
  const std::string text = repeat("http://", kBig) + "?secret";
  EXPECT_EQ(redact_text(text), text.substr(0, text.size() - 6) + "[REDACTED]");
}

TEST(RedactionOnLargeInput, EndMarkersWithoutABegin) {
  const std::string text = repeat("-----END X-----", kBig) + "tail";
  EXPECT_EQ(redact_text(text), "[REDACTED PEM]" + text.substr(15));
}

TEST(RedactionOnLargeInput, ManyQueryStartsWithoutASecretName) {
  const std::string text = repeat("?a_", kBig);
  EXPECT_EQ(redact_text(text), text);
}

TEST(RedactionOnLargeInput, ManyShortPrefixes) {
  const std::string text = repeat("sk-a ", kBig);
  EXPECT_EQ(redact_text(text), text);
}

TEST(RedactionOnLargeInput, OpenBracketsNeverClosed) {
  const std::string text = repeat("[", kBig);
  EXPECT_EQ(redact_message(text), text);
}

TEST(RedactionOnLargeInput, DeeplyNestedBracketsThatAreNotJson) {
  const std::string text = repeat("{", kBig / 2) + "x" + repeat("}", kBig / 2);
  EXPECT_EQ(redact_message(text), text);
}

TEST(RedactionOnLargeInput, OnlyTheInnermostLevelsWithinTheDepthLimitAreJson) {
  const std::size_t levels = kBig / 2;
  const std::string text = repeat("[", levels) + repeat("]", levels);
  EXPECT_EQ(redact_message(text), repeat("[", levels - 127) + "[REDACTED BODY]" + repeat("]", levels - 127));
}

TEST(RedactionOnLargeInput, BracketsInsideStringsOfEveryEarlierScan) {
  // Every "[" sits inside a string for all scans that began before it.
  const std::string text = "[" + repeat(R"("[\"")", kBig);
  const std::string out = redact_message(text);
  EXPECT_FALSE(out.empty());
}

TEST(RedactionOnLargeInput, LargeJsonBody) {
  const std::string text = "body: [" + repeat("{\"a\":[1,2,\"x\"]},", kBig / 4) + "null] end";
  EXPECT_EQ(redact_message(text), "body: [REDACTED BODY] end");
}

TEST(RedactionThreads, FirstUseFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] { results[i] = redact_message(R"(token=abc {"a":1} sk-abcdefghij)"); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, "token=[REDACTED] [REDACTED BODY] [REDACTED KEY]");
}

}  // namespace
}  // namespace lorq::contract
