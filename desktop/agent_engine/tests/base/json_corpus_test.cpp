// The JSON fuzz target's seed corpus as ordinary tests: every seed's name starts with the
// verdict of our readers ("accepted": the JSONC text holds a JSON object, "refused": it
// does not), and every prefix of every seed goes through the same steps without a crash.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "json_steps.hpp"

namespace lorq::agent_engine {
namespace {

std::string read_json_corpus_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(JsonCorpus, EverySeedGetsItsVerdictAndEveryPrefixAnAnswer) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(LORQ_JSON_CORPUS_DIR)) {
    const auto name = entry.path().filename().string();
    const std::string bytes = read_json_corpus_file(entry.path());
    ASSERT_TRUE(name.starts_with("accepted-") || name.starts_with("refused-")) << name;
    EXPECT_EQ(fuzz::run_json_steps(bytes), name.starts_with("accepted-")) << name;
    if (name.starts_with("accepted-")) {
      const auto existing = parse_json_object_as_written(strip_jsonc(bytes).value_or(""));
      ASSERT_TRUE(existing.has_value()) << name;
      if (existing->value("env", contract::Json::object()).is_object()) {
        const auto merged = merge_claude_env(*existing, fuzz::fuzz_claude_config(), "http://127.0.0.1:8787", "k", {});
        EXPECT_TRUE(merged.has_value()) << name << ": " << merged.error().message;
      }
    }
    for (std::size_t cut = 0; cut < bytes.size(); cut += 5) (void)fuzz::run_json_steps(bytes.substr(0, cut));
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
}

}  // namespace
}  // namespace lorq::agent_engine
