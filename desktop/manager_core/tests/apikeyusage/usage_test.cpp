// API-key usage: the answer parser's table, request targets under a fixed clock, the status
// mapping over a fake router, and the three record forms.
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/contract/json.hpp>
#include <lorq/manager/apikey_usage.hpp>

#include <lorq/test_support/rfc3339_cases.hpp>

#include "../discovery/scripted_server.hpp"
#include "../test_support.hpp"
#include "apikeyusage/usage_answer.hpp"
#include "apikeyusage/usage_handler.hpp"

namespace lorq::manager {
namespace {

using contract::ErrorCode;
using contract::Json;
using testing::http_answer;
using testing::ScriptedServer;
using testing::TempDir;

// The totals of an answer in snake case. This is a bare member without braces or commas, to be
// joined with others and wrapped by body().
const std::string kSummary = R"("summary":{"requests":1,"prompt_tokens":2,"completion_tokens":3,"cost":0.5})";
// The same totals under the other name, with camel case keys. An answer may use one form or the
// other: the parser refuses both together, and refuses snake case keys inside `total`.
const std::string kTotal = R"("total":{"requests":1,"promptTokens":2,"completionTokens":3,"cost":0.5})";

// Adds only the braces. Commas are left to the caller, which lets a row build broken text such as
// a trailing comma.
std::string body(const std::string& members) { return "{" + members + "}"; }
// A minimal accepted answer: a period, the summary and no rows. `extra` is placed after
// `by_model`, so it must begin with a comma, and it can repeat a member, as the "period twice" row
// does.
std::string standard(const std::string& extra = "") {
  return body(R"("period":"7d",)" + kSummary + R"(,"by_model":[])" + extra);
}
// Rows m0, m1 and so on, with a comma before each one but the first. The caller supplies the
// brackets, and a count of 0 gives an empty text.
std::string model_rows(int count) {
  std::string rows;
  for (int i = 0; i < count; ++i) {
    rows += std::string(i ? "," : "") + R"({"model":"m)" + std::to_string(i) +
            R"(","requests":1,"prompt_tokens":1,"completion_tokens":1,"cost":0})";
  }
  return rows;
}
// `limit` is pasted in as a bare JSON number, whereas `unit` goes between quotes, so a caller
// passes "0" for the number 0. Each row gets its own provider name, p0 upward.
std::string provider_quotas(int count, const std::string& unit = "usd", const std::string& limit = "5") {
  std::string rows;
  for (int i = 0; i < count; ++i) {
    rows += std::string(i ? "," : "") + R"({"provider":"p)" + std::to_string(i) +
            R"(","period":"day","used":1,"limit":)" + limit + R"(,"unit":")" + unit +
            R"(","resets_at":"2025-03-11T00:00:00Z"})";
  }
  return rows;
}

TEST(UsageAnswer, ParserTable) {
  struct Case {
    std::string name;
    // The member hides the function body() only inside this struct; the rows below still call the
    // function.
    std::string body;
    bool accepted;
  };
  // Rows mostly come in pairs that differ in one thing, such as 64 and 65 model rows or 32 and 33
  // quotas. An unknown key is skipped along with what it holds, but a key such as `Token` or
  // `Access-Token` refuses the answer even inside a row or a quota. `apiKey` passes with plain
  // values and fails with a `secret`. Counts must be written as integers, so 3.0 is refused, while
  // a cost of -0.0 passes as zero. A limit of 0 is allowed for the single quota in tokens but not
  // for a provider's quota.
  const std::vector<Case> cases = {
      {"plain", standard(), true},
      {"camel case",
       body(R"("period":"7d",)" + kTotal +
            R"(,"byModel":[{"model":"m","requests":1,"promptTokens":1,"completionTokens":1,"cost":1}])"),
       true},
      {"camel total with snake keys",
       body(R"("period":"7d","total":{"requests":1,"prompt_tokens":2,"completion_tokens":3,"cost":0.5},"by_model":[])"),
       false},
      {"camel rows with snake keys",
       body(R"("period":"7d",)" + kTotal +
            R"(,"byModel":[{"model":"m","requests":1,"prompt_tokens":1,"completion_tokens":1,"cost":1}])"),
       false},
      {"summary and total", body(R"("period":"7d",)" + kSummary + "," + kTotal + R"(,"by_model":[])"), false},
      {"both row forms", standard(R"(,"byModel":[])"), false},
      {"window", body(R"("period":{"from":"x","end":"2025-03-10T14:05:09Z"},)" + kSummary + R"(,"by_model":[])"), true},
      {"window without end", body(R"("period":{"start":"2025-03-10T14:05:09Z"},)" + kSummary + R"(,"by_model":[])"),
       false},
      {"window and as_of",
       body(R"("period":{"end":"2025-03-10T14:05:09Z"},"as_of":"2025-03-10T14:05:09Z",)" + kSummary +
            R"(,"by_model":[])"),
       false},
      {"token and as_of", standard(R"(,"as_of":"2025-03-10 14:05:09+01:00")"), true},
      {"unknown token", body(R"("period":"7D",)" + kSummary + R"(,"by_model":[])"), false},
      {"missing period", body(kSummary + R"(,"by_model":[])"), false},
      {"period twice", standard(R"(,"period":"7d")"), false},
      {"api_key at the top", standard(R"(,"api_key":"x")"), false},
      {"Token in a row",
       body(R"("period":"7d",)" + kSummary +
            R"(,"by_model":[{"model":"m","requests":1,"prompt_tokens":1,"completion_tokens":1,"cost":1,"Token":"x"}])"),
       false},
      {"Access-Token elsewhere", standard(R"(,"quota":{"used":1,"unit":"usd","Access-Token":1})"), false},
      {"apiKey of plain values", standard(R"(,"apiKey":{"id":"k1","label":"main"})"), true},
      {"apiKey holding a secret", standard(R"(,"apiKey":{"secret":"x"})"), false},
      {"negative cost",
       body(
           R"("period":"7d","summary":{"requests":1,"prompt_tokens":2,"completion_tokens":3,"cost":-0.01},"by_model":[])"),
       false},
      {"negative zero cost",
       body(
           R"("period":"7d","summary":{"requests":1,"prompt_tokens":2,"completion_tokens":3,"cost":-0.0},"by_model":[])"),
       true},
      {"fractional count",
       body(
           R"("period":"7d","summary":{"requests":3.0,"prompt_tokens":2,"completion_tokens":3,"cost":0},"by_model":[])"),
       false},
      {"text count",
       body(
           R"("period":"7d","summary":{"requests":"3","prompt_tokens":2,"completion_tokens":3,"cost":0},"by_model":[])"),
       false},
      {"64 rows", body(R"("period":"7d",)" + kSummary + R"(,"by_model":[)" + model_rows(64) + "]"), true},
      {"65 rows", body(R"("period":"7d",)" + kSummary + R"(,"by_model":[)" + model_rows(65) + "]"), false},
      {"32 quotas", standard(R"(,"quotas":[)" + provider_quotas(32) + "]"), true},
      {"33 quotas", standard(R"(,"quotas":[)" + provider_quotas(33) + "]"), false},
      {"provider quota in tokens", standard(R"(,"quotas":[)" + provider_quotas(1, "tokens") + "]"), false},
      {"provider quota limit 0", standard(R"(,"quotas":[)" + provider_quotas(1, "usd", "0") + "]"), false},
      {"quota in tokens with limit 0", standard(R"(,"quota":{"used":1,"unit":"tokens","limit":0})"), true},
      {"null quota and quotas", standard(R"(,"quota":null,"quotas":null)"), true},
      {"null rows", body(R"("period":"7d",)" + kSummary + R"(,"by_model":null)"), false},
      {"long model name",
       body(R"("period":"7d",)" + kSummary + R"(,"by_model":[{"model":")" + std::string(257, 'm') +
            R"(","requests":1,"prompt_tokens":1,"completion_tokens":1,"cost":1}])"),
       false},
      {"inner space",
       body(R"("period":"7d",)" + kSummary +
            R"(,"by_model":[{"model":"m 1","requests":1,"prompt_tokens":1,"completion_tokens":1,"cost":1}])"),
       true},
      {"leading space",
       body(R"("period":"7d",)" + kSummary +
            R"(,"by_model":[{"model":" m","requests":1,"prompt_tokens":1,"completion_tokens":1,"cost":1}])"),
       false},
      {"second value", standard() + " {}", false},
      {"trailing comma", body(R"("period":"7d",)" + kSummary + R"(,"by_model":[],)"), false},
      {"not an object", "[]", false},
      {"impossible date", standard(R"(,"as_of":"2025-02-30T00:00:00Z")"), false},
      {"unknown key skipped", standard(R"(,"Period":{"deep":[1,2,{"x":null}]})"), true},
  };
  for (const auto& c : cases) {
    // EXPECT keeps the loop going, so one run reports all rows that disagree. The parser's error
    // is plain text and is added when a row meant to pass was refused.
    auto answer = parse_usage_answer(c.body);
    EXPECT_EQ(answer.has_value(), c.accepted) << c.name << (answer ? "" : ": " + answer.error());
  }

  auto plain = parse_usage_answer(standard());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->period, UsagePeriod::k7d);
  EXPECT_EQ(plain->as_of, "");
  // An absent quota stays unset instead of becoming a quota of zeros.
  EXPECT_FALSE(plain->quota);
  EXPECT_TRUE(plain->provider_quotas.empty());
  EXPECT_TRUE(plain->model_rows.empty());
  // Index 6 is the "window" row. A row added or removed above it shifts the index, and this part
  // would then parse another answer.
  auto window = parse_usage_answer(cases[6].body);
  ASSERT_TRUE(window);
  // A window leaves the period unset and gives its `end` as `as_of`. The table refuses an answer
  // that carries both a window and an `as_of` of its own. The window's `from` is "x" here, so that
  // member is not held to be a time.
  EXPECT_FALSE(window->period);
  EXPECT_EQ(window->as_of, "2025-03-10T14:05:09Z");
}

// The result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
contract::Timestamp at(const char* text) { return *contract::parse_rfc3339(text); }

TEST(UsageAnswer, RequestTargets) {
  // The end is the clock's time in UTC with the fraction dropped: 14:05:09.750 becomes 14:05:09.
  // For 7d and 1h the start is that time minus the length, so 7d from March 10 starts on March 3
  // at 14:05:09. Today, this week and this month start at midnight UTC of the day, its Monday or
  // the first of the month.
  const std::vector<std::tuple<UsagePeriod, std::string, std::string>> cases = {
      {UsagePeriod::k7d, "2025-03-10T14:05:09.750Z",
       "/v1/usage?period=7d&start=2025-03-03T14:05:09Z&end=2025-03-10T14:05:09Z"},
      {UsagePeriod::k1h, "2025-03-10T14:05:09Z",
       "/v1/usage?period=1h&start=2025-03-10T13:05:09Z&end=2025-03-10T14:05:09Z"},
      // A Sunday evening: the Monday six days before.
      {UsagePeriod::kThisWeek, "2025-03-16T23:30:00Z",
       "/v1/usage?period=this_week&start=2025-03-10T00:00:00Z&end=2025-03-16T23:30:00Z"},
      {UsagePeriod::kThisWeek, "2025-03-10T00:10:00Z",
       "/v1/usage?period=this_week&start=2025-03-10T00:00:00Z&end=2025-03-10T00:10:00Z"},
      {UsagePeriod::kThisMonth, "2025-03-01T08:00:00Z",
       "/v1/usage?period=this_month&start=2025-03-01T00:00:00Z&end=2025-03-01T08:00:00Z"},
      {UsagePeriod::kToday, "2025-03-10T00:00:30Z",
       "/v1/usage?period=today&start=2025-03-10T00:00:00Z&end=2025-03-10T00:00:30Z"},
      // 07:00 at UTC+8 is 23:00 UTC of the day before; the window is UTC's.
      {UsagePeriod::kToday, "2025-03-11T07:00:00+08:00",
       "/v1/usage?period=today&start=2025-03-10T00:00:00Z&end=2025-03-10T23:00:00Z"},
  };
  for (const auto& [period, now, target] : cases)
    EXPECT_EQ(usage_request_target(period, at(now.c_str())), target) << now;
}

TEST(UsageAnswer, HandlerParameterChecks) {
  // Sets only the two fields that the check is tested on. The key is taken as a std::string so
  // that it can hold a NUL byte.
  auto params = [](std::string period, std::string key) {
    contract::APIKeyUsageParams p;
    p.period = std::move(period);
    p.api_key = contract::SecureBuffer(std::string_view(key));
    return p;
  };
  // An empty or blank period means 7d, and spaces around a token are ignored. Letter case is not:
  // "7D" is refused below.
  EXPECT_EQ(check_usage_params(params("", "k")).value(), UsagePeriod::k7d);
  EXPECT_EQ(check_usage_params(params("   ", "k")).value(), UsagePeriod::k7d);
  EXPECT_EQ(check_usage_params(params(" this_week ", "k")).value(), UsagePeriod::kThisWeek);
  for (const char* bad : {"7D", "1H", "week"}) {
    EXPECT_EQ(check_usage_params(params(bad, "k")).error().message(), "usage period is invalid");
  }
  // Both the period and the key are wrong here, and the period is the one reported.
  EXPECT_EQ(check_usage_params(params("7D", "")).error().message(), "usage period is invalid");
  // The key's bound is inclusive: 16,384 bytes pass, and one more is refused with the same message
  // as an empty key.
  EXPECT_TRUE(check_usage_params(params("7d", std::string(16384, 'k'))));
  EXPECT_EQ(check_usage_params(params("7d", std::string(16385, 'k'))).error().message(), "bounded api_key is required");
  EXPECT_EQ(check_usage_params(params("7d", "")).error().message(), "bounded api_key is required");
  // A key holding a control character, checked after the period and before the bound.
  for (const std::string& control : {std::string(1, '\0'), std::string("\n"), std::string("\r"), std::string("\t"),
                                     std::string("\x1B"), std::string("\x7F"), std::string("\xC2\x85")}) {
    // The character inside a key, alone, and at the end of a key that is already too long. The
    // last shows that the control character is reported before the bound.
    for (const std::string& key : {"sk-a" + control + "b", control, std::string(16385, 'k') + control}) {
      auto refused = check_usage_params(params("7d", key));
      ASSERT_FALSE(refused) << ::testing::PrintToString(key);
      EXPECT_EQ(refused.error().code(), contract::ErrorCode::kInvalidParams);
      EXPECT_EQ(refused.error().message(), "api_key holds a control character");
    }
    EXPECT_EQ(check_usage_params(params("7D", "sk" + control)).error().message(), "usage period is invalid");
  }
  // The literal is split after \xA0 because the next letter, b, is a hex digit and would be read
  // as part of the escape. The key holds spaces and U+00A0, the first character past C1, and
  // passes.
  EXPECT_TRUE(check_usage_params(params("7d",
                                        " sk a\xC2\xA0"
                                        "b ")));
}

// Holds the wall clock still so that request targets can be compared as whole strings. The
// monotonic clock stays real, so time measured with it still advances.
class FixedClock : public contract::Clock {
 public:
  explicit FixedClock(contract::Timestamp now) : now_(now) {}
  [[nodiscard]] contract::Timestamp now() const override { return now_; }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }

 private:
  contract::Timestamp now_;
};

// A coordinator whose view is this process's own "router" on a scripted server.
struct UsageFixture {
  explicit UsageFixture(ScriptedServer& server) : clock(at("2025-03-10T14:05:09.750Z")) { addr = server.addr(); }
  // Builds a new coordinator on each call. Its settings point at this fixture's clock, so the
  // fixture must outlive the coordinator; the tests use each one within a single expression.
  TrustedRouterCoordinator coordinator() const {
    // This test process stands in for the router, so its pid, executable and start time are real
    // values that a look at the process can confirm.
    const auto self = platform::inspect_process(static_cast<std::uint32_t>(::getpid())).value();
    CoordinatorCallbacks callbacks;
    // Captures the process facts and the address by value, so the callback does not depend on the
    // fixture.
    callbacks.current_router = [self, addr = addr] {
      TrustedRouterView view;
      // Live and recorded values are set in pairs to the same text. A change to one side alone
      // would describe a router that differs from its record.
      view.owner = view.recorded_owner = "cli";
      view.listen_url = view.recorded_listen_addr = "http://" + addr;
      view.deployment_id = view.recorded_deployment_id = "vornelith-production";
      view.management_protocol_version = view.recorded_management_protocol_version = "4";
      view.pid = view.recorded_pid = static_cast<std::int32_t>(self.pid);
      view.recorded_binary_path = view.recorded_process_executable = self.executable;
      view.recorded_process_started_at = self.started_at;
      view.occupancy = RouterOccupancy::kExternalCompatible;
      return view;
    };
    callbacks.desktop_session_live = [] { return true; };
    callbacks.restart_allowed = [] { return true; };
    ChannelSettings settings;
    settings.clock = &clock;
    return TrustedRouterCoordinator(addr, "vornelith-production", "4", settings, callbacks);
  }
  FixedClock clock;
  std::string addr;
};

// What the fake router says about itself. Its pid, deployment id and management protocol version
// repeat the values in the fixture's view and in the coordinator's arguments, so a change to one
// of them has to be made in all three places.
std::string version_body() {
  return contract::to_compact(Json{{"pid", ::getpid()},
                                   {"deployment_id", "vornelith-production"},
                                   {"management_protocol_version", "4"},
                                   {"upstream_auth", "per_user_mtls"},
                                   {"auth_protocol_version", "1"}});
}

TEST(UsageClient, StatusMappingAndTarget) {
  struct Case {
    std::string answer;
    std::optional<ErrorCode> code;
    std::string message;
    bool closes = false;  // the router closes after the usage answer
  };
  // 401 and 403 mean failed authentication, 404 and 501 mean that usage is unavailable, and the
  // other statuses here, 302 and 502, are a failed request. A 200 answer is still invalid when its
  // period is 24h although 7d was asked for, or when its body is 1,048,577 spaces, one byte over 1
  // MiB. The rows written out by hand have no Content-Length, so the router must close the
  // connection to mark the end of the body; that is what `true` does.
  const std::vector<Case> cases = {
      {http_answer(standard()), std::nullopt, ""},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", ErrorCode::kUsageAuthFailed, "usage authentication failed", true},
      {"HTTP/1.1 403\r\n\r\nforbidden", ErrorCode::kUsageAuthFailed, "usage authentication failed", true},
      {"HTTP/1.1 404 Not Found\r\n\r\n", ErrorCode::kUsageUnavailable, "usage is unavailable", true},
      {http_answer("", "403 Forbidden"), ErrorCode::kUsageAuthFailed, "usage authentication failed"},
      {http_answer("", "401 Unauthorized"), ErrorCode::kUsageAuthFailed, "usage authentication failed"},
      {http_answer("", "501 Not Implemented"), ErrorCode::kUsageUnavailable, "usage is unavailable"},
      {http_answer("", "404 Not Found"), ErrorCode::kUsageUnavailable, "usage is unavailable"},
      {http_answer("", "302 Found"), ErrorCode::kUsageRequestFailed, "usage request failed"},
      {http_answer("", "502 Bad Gateway"), ErrorCode::kUsageRequestFailed, "usage request failed"},
      {http_answer(body(R"("period":"24h",)" + kSummary + R"(,"by_model":[])")), ErrorCode::kUsageResponseInvalid,
       "usage response is invalid"},
      {http_answer(std::string(1048577, ' ')), ErrorCode::kUsageResponseInvalid, "usage response is invalid"},
  };
  for (const auto& c : cases) {
    // Each case gets its own server, so the count of requests below starts from zero. The space
    // after /version makes the match cover the whole path.
    ScriptedServer server([&](const std::string& request) {
      if (request.starts_with("GET /version ")) return ScriptedServer::Answer{http_answer(version_body()), false};
      return ScriptedServer::Answer{c.answer, c.closes};
    });
    UsageFixture fixture(server);
    // The spaces around the period are deliberate: the target checked below has a plain 7d.
    auto result = fixture.coordinator().fetch_api_key_usage("desktop", " 7d ", "sk-usage");
    if (!c.code) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->answer.period, UsagePeriod::k7d);
      const auto requests = server.requests();
      // The coordinator asks for the version first and for usage second, so the request with the
      // key is at index 1. ASSERT guards that index.
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_TRUE(requests[1].starts_with(
          "GET /v1/usage?period=7d&start=2025-03-03T14:05:09Z&end=2025-03-10T14:05:09Z HTTP/1.1\r\n"));
      // The key travels in the Authorization header; the target checked above does not contain it.
      EXPECT_NE(requests[1].find("Authorization: Bearer sk-usage\r\n"), std::string::npos);
      // A successful result has no error to read, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().code(), *c.code) << c.answer.substr(0, 40);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// The shared table of time texts, as the relay's "as_of" and as a quota's "resets_at": the
// verdict is the contract parser's, and a taken text reaches the manager form unchanged.
TEST(UsageClient, TimeTextsOfTheSharedTable) {
  // The server's handler reads this text by reference, so setting it before a fetch decides that
  // fetch's answer. One server can then serve the whole table.
  std::string answer;
  ScriptedServer server([&](const std::string& request) {
    if (request.starts_with("GET /version ")) return ScriptedServer::Answer{http_answer(version_body()), false};
    return ScriptedServer::Answer{http_answer(answer), false};
  });
  UsageFixture fixture(server);
  for (const auto& c : lorq::test_support::kRfc3339Cases) {
    // Written as a JSON string, so a time text with characters that need escaping still gives a
    // valid answer and the verdict depends on the time alone.
    const std::string text = contract::to_compact(Json(std::string(c.text)));
    for (const bool as_of : {true, false}) {
      // The same text goes once at the top level and once inside a quota. Both places must give
      // the verdict in the table.
      answer = standard(as_of ? R"(,"as_of":)" + text : R"(,"quota":{"used":1,"unit":"usd","resets_at":)" + text + "}");
      auto result = fixture.coordinator().fetch_api_key_usage("desktop", "7d", "sk-usage");
      // ASSERT ends the test at the first disagreement, and the message tells which of the two
      // places it was in.
      ASSERT_EQ(result.has_value(), c.accepted) << c.text << (as_of ? " as as_of" : " as resets_at");
      if (!result) {
        EXPECT_EQ(result.error().code(), ErrorCode::kUsageResponseInvalid) << c.text;
        continue;
      }
      const Json form = api_key_usage_value(build_api_key_usage(result->answer, UsagePeriod::k7d));
      // Compared as text and not as a moment: a time with an offset or a fraction must come out
      // exactly as it was written, not turned into UTC.
      EXPECT_EQ(as_of ? form.at("as_of") : form.at("quota").at("resets_at"), Json(std::string(c.text)));
    }
  }
}

TEST(UsageClient, RefusalsBeforeAnyContact) {
  ScriptedServer server([](const std::string&) { return ScriptedServer::Answer{http_answer(version_body()), false}; });
  UsageFixture fixture(server);
  auto period = fixture.coordinator().fetch_api_key_usage("cli", "7D", "sk");
  ASSERT_FALSE(period);
  EXPECT_EQ(period.error().message(), "usage period is invalid");
  // The owner is matched with its letter case, so "Desktop" is refused.
  auto owner = fixture.coordinator().fetch_api_key_usage("Desktop", "7d", "sk");
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().message(), "owner must be cli or desktop");
  // This must come before the next fetch, which may connect. Here it proves that a wrong period
  // and a wrong owner are refused without a single connection.
  EXPECT_EQ(server.connections(), 0);
  // A key with a line break never reaches the wire.
  auto broken = fixture.coordinator().fetch_api_key_usage("cli", "7d", "sk\r\nX: 1");
  ASSERT_FALSE(broken);
  // The code is a failed request, not the invalid params that check_usage_params gives for a key
  // with a control character.
  EXPECT_EQ(broken.error().code(), ErrorCode::kUsageRequestFailed);
  // Looks only for the usage path, because the coordinator may already have asked for the version.
  // Sent as it is, the line break in the key would start a header line of its own, "X: 1".
  for (const auto& request : server.requests()) EXPECT_EQ(request.find("/v1/usage"), std::string::npos);
}

TEST(UsageRecords, ThreeForms) {
  APIKeyUsage usage;
  usage.period = "7d";
  // In order: requests, prompt tokens, completion tokens and cost.
  usage.summary = {1, 2, 3, 0.5};
  // Sorting the keys makes the comparison independent of the order in which the value was built.
  // Unset `as_of`, quota and quotas are left out, while an empty `by_model` is still written.
  EXPECT_EQ(
      contract::to_sorted(api_key_usage_value(usage)),
      R"({"by_model":[],"period":"7d","summary":{"completion_tokens":3,"cost":0.5,"prompt_tokens":2,"requests":1}})");
  // The window's text is compared as it stands, so the order of its members is part of the form:
  // period, summary, then rows, with requests first in the summary.
  EXPECT_EQ(
      api_key_usage_window_text(usage),
      R"({"period":"7d","summary":{"requests":1,"prompt_tokens":2,"completion_tokens":3,"cost":0.5},"by_model":[]})");

  // The two forms treat a missing limit differently: the value leaves it out, and the window's
  // text writes null. An empty `resets_at` is left out of both. `used` is a floating-point number,
  // so 1 is written as 1.0.
  usage.quota = APIKeyUsageQuota{.used = 1, .limit = std::nullopt, .unit = "usd", .resets_at = ""};
  EXPECT_EQ(api_key_usage_value(usage)["quota"], Json::parse(R"({"used":1.0,"unit":"usd"})"));
  EXPECT_NE(api_key_usage_window_text(usage).find(R"("quota":{"used":1.0,"limit":null,"unit":"usd"})"),
            std::string::npos);
  // Decoding must restore the unset limit and the empty `resets_at` from members that are not
  // there, or the records would not be equal.
  auto round = decode_api_key_usage(api_key_usage_value(usage));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, usage);

  const Json base = Json::parse(
      R"({"period":"7d","summary":{"requests":1,"prompt_tokens":2,"completion_tokens":3,"cost":5},"by_model":[]})");
  // A cost may be written as an integer, and 5 is read as 5.0. The reverse does not hold for
  // counts, as the fractional case below shows.
  EXPECT_EQ(decode_api_key_usage(base)->summary.cost, 5.0);
  // Works on a copy, so each check changes one member of the same valid base.
  auto with = [&](const char* key, const Json& value) {
    Json copy = base;
    copy[key] = value;
    return copy;
  };
  // The decoder is stricter than the parser of the relay's answers. It refuses `total`, the other
  // name for the summary, and a null `quotas`, both of which that parser takes in the right
  // setting. A null `quota` passes, but a null `as_of` does not.
  EXPECT_FALSE(decode_api_key_usage(with("total", Json::object())));
  EXPECT_FALSE(decode_api_key_usage(with("quotas", nullptr)));
  EXPECT_TRUE(decode_api_key_usage(with("quota", nullptr)));
  EXPECT_FALSE(decode_api_key_usage(with("as_of", nullptr)));
  Json fractional = base;
  // 5.0 equals 5 in value but is stored as a floating-point number, and a count must be an
  // integer.
  fractional["summary"]["requests"] = 5.0;
  EXPECT_FALSE(decode_api_key_usage(fractional));
  Json negative = base;
  negative["summary"]["requests"] = -1;
  // The sign of a count is not checked here, so -1 is decoded; the parser, by contrast, refuses a
  // negative cost.
  EXPECT_TRUE(decode_api_key_usage(negative));
  Json no_rows = base;
  // `by_model` is required even when there are no rows; an empty array is how a record says so.
  no_rows.erase("by_model");
  EXPECT_FALSE(decode_api_key_usage(no_rows));
  Json named = base;
  // The row is complete apart from the extra member `name`, so that member alone causes the
  // refusal. Unknown keys are not skipped in this form.
  named["by_model"] =
      Json::parse(R"([{"model":"m","requests":1,"prompt_tokens":1,"completion_tokens":1,"cost":1,"name":"x"}])");
  EXPECT_FALSE(decode_api_key_usage(named));
}

}  // namespace
}  // namespace lorq::manager
