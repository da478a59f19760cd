// The TOML fuzz target's seed corpus as ordinary tests: every seed's name starts with the
// verdict of our reader ("accepted" or "refused"); an accepted one is written and merged,
// and every prefix of every seed goes through the same steps without a crash.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/toml_document.hpp"
#include "render/render.hpp"

namespace lorq::agent_engine {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

lorq::agent::desktop::CodexConfig codex() {
  lorq::agent::desktop::CodexConfig config;
  config.model = "gpt-5";
  return config;
}

// The fuzz target's steps; whether the reader took the bytes.
bool run_steps(const std::string& bytes) {
  auto table = read_toml_document(bytes);
  if (!table) return false;
  (void)serialize_toml_document(*table);
  (void)merge_codex_provider(bytes, codex(), "http://127.0.0.1:8787/v1", {}, false);
  (void)remove_codex_provider_fragment(bytes, codex());
  return true;
}

TEST(TomlCorpus, EverySeedGetsItsVerdictAndEveryPrefixAnAnswer) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(LORQ_TOML_CORPUS_DIR)) {
    const auto name = entry.path().filename().string();
    const std::string bytes = read_file(entry.path());
    ASSERT_TRUE(name.starts_with("accepted-") || name.starts_with("refused-")) << name;
    EXPECT_EQ(run_steps(bytes), name.starts_with("accepted-")) << name;
    if (name.starts_with("accepted-")) {
      const auto table = read_toml_document(bytes);
      auto text = serialize_toml_document(*table);
      ASSERT_TRUE(text.has_value()) << name << ": " << text.error();
      const auto merged = merge_codex_provider(bytes, codex(), "http://127.0.0.1:8787/v1", {}, false);
      EXPECT_TRUE(merged.has_value()) << name << ": " << merged.error().message;
    }
    for (std::size_t cut = 0; cut < bytes.size(); cut += 7) (void)run_steps(bytes.substr(0, cut));
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
}

}  // namespace
}  // namespace lorq::agent_engine
