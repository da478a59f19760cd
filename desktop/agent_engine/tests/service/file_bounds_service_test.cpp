// An Agent file past what the engine reads, met by the preview (and so the write) and by the
// cleanup: refused with the file, the bound and its rule, never as a configuration that is
// merely invalid, and left as it is.
#include <gtest/gtest.h>

#include <string>

#include "base/file_reading.hpp"
#include "service/written_home.hpp"

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::testing::file_text;
using contract::testing::put_file;
using lorq::agent::Agent;

// The object is one level and the arrays are the rest, so nested(128) is one object around 127
// arrays. `levels` must be at least 1, because 0 would wrap the unsigned subtraction.
std::string nested(std::size_t levels) {
  return R"({"a":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

struct Case {
  std::string name;
  Agent agent;
  // A pointer to member, since each case gets its own WrittenHome and the path is known only once
  // that exists.
  fs::path testing::WrittenHome::*file;
  std::string bytes;
  std::string rule;
  // Derived from `rule`, so it has to be declared after it: members are initialized in declaration
  // order. A case may still give its own bound, as the deep TOML one does.
  std::string bound = rule == "file_too_large" ? "16777216 bytes" : "127 levels";
};

std::vector<Case> cases() {
  // Well-formed JSON whose wrapping adds 8 bytes to the limit, so size is the only ground for
  // refusing it.
  const std::string large = "{\"a\":\"" + std::string(kMaxAgentFileBytes, 'x') + "\"}";
  using H = testing::WrittenHome;
  return {
      {"Claude Code settings.json too large", Agent::kClaude, &H::claude, large, "file_too_large"},
      {"Claude Code settings.json too deep", Agent::kClaude, &H::claude, nested(128), "file_too_deep"},
      {"opencode.json too deep", Agent::kOpencode, &H::opencode, nested(200), "file_too_deep"},
      {"Codex auth.json too deep", Agent::kCodex, &H::codex_auth, nested(128), "file_too_deep"},
      {"Codex config.toml too large", Agent::kCodex, &H::codex_config, std::string(kMaxAgentFileBytes + 1, '#'),
       "file_too_large"},
      {"Codex config.toml too deep", Agent::kCodex, &H::codex_config,
       "model = 'm0'\na = " + std::string(200, '[') + std::string(200, ']') + "\n", "file_too_deep", "128 levels"},
  };
}

void expect_named(const OperationError& error, const fs::path& file, const Case& c) {
  EXPECT_EQ(error.code, contract::ErrorCode::kConfigInvalid);
  EXPECT_EQ(error.path, file.string());
  EXPECT_EQ(error.rule, c.rule);
  EXPECT_NE(error.message.find(file.string()), std::string::npos) << error.message;
  EXPECT_NE(error.message.find(c.bound), std::string::npos) << error.message;
}

TEST(FileBounds, APreviewNamesTheFilePastTheBound) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    testing::WrittenHome h;
    const fs::path file = h.*c.file;
    put_file(file, c.bytes);
    auto service = h.open();
    ASSERT_TRUE(service);
    const CatalogClaims claims = testing::desktop_claims({c.agent});
    auto models = agent_service_models(*service, claims.agents, claims.models, claims, std::nullopt);
    // Listing models has to succeed even with the bad file in place, as the preview request needs
    // its catalog token.
    ASSERT_TRUE(models) << models.error().message;
    AgentConfigRequest request{{c.agent}, {}, models->catalog_token, testing::home_config({c.agent})};
    auto shown = agent_service_preview(*service, request, std::nullopt);
    ASSERT_FALSE(shown);
    expect_named(shown.error(), file, c);
    // Compares sizes only; a missing file reads as 0 bytes and fails, since no case is empty.
    EXPECT_EQ(file_text(file).value_or("").size(), c.bytes.size());
  }
}

TEST(FileBounds, ACleanupNamesTheFilePastTheBound) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    testing::WrittenHome h;
    // The write comes first, while the file is still readable, so that the cleanup has a managed
    // Agent to work on.
    ASSERT_TRUE(h.write({c.agent}));
    const fs::path file = h.*c.file;
    put_file(file, c.bytes);
    auto shown = h.cleanup_preview(c.agent);
    ASSERT_FALSE(shown);
    expect_named(shown.error(), file, c);
    EXPECT_EQ(file_text(file).value_or("").size(), c.bytes.size());
  }
}

}  // namespace
}  // namespace lorq::agent_engine
