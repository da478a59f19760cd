// The request path without I/O: parser settings, framing, target and local-agent checks,
// body and trailers, fed from the fuzz target's seed corpus (each seed's name starts with
// the verdict it must get).

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "request_checks.hpp"
#include "service_context.hpp"

namespace lorq::router {
namespace {

const std::vector<std::string>& own_authorities() {
  static const auto own = own_authorities_for("127.0.0.1:19099", 19099);
  return own;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RequestHeadCorpus, EverySeedGetsTheVerdictItsNameGives) {
  const std::map<std::string, HeadVerdict> verdicts = {
      {"incomplete", HeadVerdict::kIncomplete},  {"malformed", HeadVerdict::kMalformed},
      {"framing", HeadVerdict::kFramingRefused}, {"target", HeadVerdict::kTargetRefused},
      {"forbidden", HeadVerdict::kForbidden},    {"body", HeadVerdict::kBodyRefused},
      {"management", HeadVerdict::kManagement},  {"forwarded", HeadVerdict::kForwarded},
  };
  const std::filesystem::path corpus = std::filesystem::path(LORQ_ROUTER_CORPUS_DIR) / "request_head";
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const auto name = entry.path().filename().string();
    const auto verdict = verdicts.find(name.substr(0, name.find('-')));
    ASSERT_NE(verdict, verdicts.end()) << name;
    const auto bytes = read_file(entry.path());
    EXPECT_EQ(examine_request_head(bytes, own_authorities()), verdict->second) << name;
    // Prefixes of a seed are handled too (a message arriving in pieces): every one within
    // the first kilobytes, then a sample of the long seeds.
    for (std::size_t cut = 0; cut < bytes.size(); cut += cut < 2048 ? 1 : 997) {
      examine_request_head(bytes.substr(0, cut), own_authorities());
    }
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
}

TEST(RequestHead, OwnAuthoritiesNameTheBoundAddressAndTheLoopbackNames) {
  EXPECT_EQ(own_authorities_for("127.0.0.2:8080", 8080),
            (std::vector<std::string>{"127.0.0.2:8080", "localhost:8080", "127.0.0.1:8080", "[::1]:8080"}));
  EXPECT_EQ(own_authorities_for("[::1]:8080", 8080),
            (std::vector<std::string>{"[::1]:8080", "localhost:8080", "127.0.0.1:8080"}));
}

TEST(RequestHead, AnOversizedHeadIsRefused) {
  std::string head = "GET /version HTTP/1.1\r\nHost: 127.0.0.1:19099\r\nX-Filler: ";
  head.append(kRequestHeadLimit, 'a');
  head.append("\r\n\r\n");
  EXPECT_EQ(examine_request_head(head, own_authorities()), HeadVerdict::kMalformed);
}

TEST(RequestHead, RefusalAnswersCloseTheConnection) {
  const auto bad = bad_request_response();
  EXPECT_EQ(bad.result(), http::status::bad_request);
  EXPECT_EQ(bad.body(), "{\"error\":\"Bad Request\"}\n");
  EXPECT_FALSE(bad.keep_alive());
  const auto forbidden = forbidden_response();
  EXPECT_EQ(forbidden.result(), http::status::forbidden);
  EXPECT_EQ(forbidden.body(), "{\"error\":\"Forbidden\"}\n");
  EXPECT_FALSE(forbidden.keep_alive());
}

}  // namespace
}  // namespace lorq::router
