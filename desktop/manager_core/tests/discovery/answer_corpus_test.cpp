// The fuzz target's seed corpus as ordinary tests: every seed's name starts with the verdict
// its reader must give ("accepted" or "refused"), and every prefix of a seed is handled.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <lorq/test_support/temp_dir.hpp>

#include "apikeyusage/usage_answer.hpp"
#include "discovery/loopback_exchange.hpp"
#include "discovery/model_catalog.hpp"

namespace lorq::manager {
namespace {

using lorq::contract::testing::read_all;

void replay(const char* folder, const std::function<bool(const std::string&)>& accepts) {
  int seeds = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(LORQ_MANAGER_CORPUS_DIR) / folder)) {
    const auto name = entry.path().filename().string();
    const std::string bytes = read_all(entry.path());
    ASSERT_TRUE(name.starts_with("accepted-") || name.starts_with("refused-")) << name;
    EXPECT_EQ(accepts(bytes), name.starts_with("accepted-")) << name;
    for (std::size_t cut = 0; cut < bytes.size(); cut += 7) (void)accepts(bytes.substr(0, cut));
    ++seeds;
  }
  EXPECT_GT(seeds, 0) << folder;
}

TEST(AnswerCorpus, LoopbackResponses) {
  replay("loopback_response",
         [](const std::string& bytes) { return exchange_over_socket_pair(bytes, 4096).has_value(); });
}

TEST(AnswerCorpus, ModelCatalogs) {
  replay("model_catalog", [](const std::string& bytes) { return parse_model_catalog(bytes, true).has_value(); });
}

TEST(AnswerCorpus, UsageAnswers) {
  replay("usage_answer", [](const std::string& bytes) { return parse_usage_answer(bytes).has_value(); });
}

}  // namespace
}  // namespace lorq::manager
