#include "render/owned_values.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tokens/revision_keys.hpp"
#include "tokens/token.hpp"

namespace lorq::agent_engine {
namespace {

using contract::Json;
using lorq::agent::Agent;
using Digests = std::optional<std::map<std::string, std::string>>;

TokenSigningKey key_of(std::uint8_t fill) {
  return *make_token_signing_key(std::vector<std::uint8_t>(32, fill), "generation-1");
}

const RevisionMac kMac = revision_keys_for(key_of(1)).owned_value;

Digests digests(Agent agent, std::string_view role, std::string_view bytes, std::vector<std::string> owned) {
  return owned_value_digests(kMac, agent, role, false, bytes, owned);
}

// A member's digest follows its value, not the file's layout: the user's editor may indent,
// reorder and re-save a file without taking our members from us.
TEST(OwnedValues, TheDigestFollowsTheValueNotTheLayout) {
  const std::vector<std::string> owned = {"env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_MODEL"};
  const auto written = digests(Agent::kClaude, "config",
                               R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-1","ANTHROPIC_MODEL":"m1","U":"1"}})", owned);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->size(), 2u);
  EXPECT_EQ(digests(Agent::kClaude, "config",
                    "\xEF\xBB\xBF{\n  \"env\": {\n    \"U\": \"2\",\n    \"ANTHROPIC_MODEL\": \"m1\",\n"
                    "    \"ANTHROPIC_AUTH_TOKEN\": \"sk-1\"\n  }\n}\n",
                    owned),
            written);
  const auto changed =
      digests(Agent::kClaude, "config", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-2","ANTHROPIC_MODEL":"m1"}})", owned);
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->at("env.ANTHROPIC_AUTH_TOKEN"), written->at("env.ANTHROPIC_AUTH_TOKEN"));
  EXPECT_EQ(changed->at("env.ANTHROPIC_MODEL"), written->at("env.ANTHROPIC_MODEL"));
  // A member that is not there has no digest; bytes that are not the Agent's file have none at all.
  EXPECT_EQ(digests(Agent::kClaude, "config", R"({"env":{"ANTHROPIC_MODEL":"m1"}})", owned)->count(owned[0]), 0u);
  EXPECT_FALSE(digests(Agent::kClaude, "config", R"({"env":)", owned).has_value());
  EXPECT_FALSE(digests(Agent::kCodex, "config", "model = \n", {"model"}).has_value());
}

// The digest is bound to the path and to the signing key: the same text under another
// member, or under another key, says nothing of it.
TEST(OwnedValues, TheDigestIsBoundToThePathAndTheKey) {
  const Json value = "m1";
  const auto model = owned_value_digest(kMac, "env.ANTHROPIC_MODEL", value);
  ASSERT_TRUE(model.has_value());
  EXPECT_NE(owned_value_digest(kMac, "env.ANTHROPIC_DEFAULT_OPUS_MODEL", value), model);
  EXPECT_NE(owned_value_digest(revision_keys_for(key_of(2)).owned_value, "env.ANTHROPIC_MODEL", value), model);
  EXPECT_EQ(model->find("m1"), std::string::npos);
}

// Each Agent's members, in the file that holds them: the key and the address inside
// opencode's provider have digests of their own, Codex keeps "auth." in auth.json and the
// rest in config.toml.
TEST(OwnedValues, EachAgentsMembersInTheirFile) {
  const auto opencode =
      digests(Agent::kOpencode, "config",
              R"({"model":"lorq-router/m1","provider":{"lorq-router":{"options":{"apiKey":"sk-1","baseURL":"u"}}}})",
              {"model", "provider.lorq-router"});
  ASSERT_TRUE(opencode.has_value());
  EXPECT_EQ(opencode->size(), 4u);
  EXPECT_TRUE(opencode->contains(std::string(kOpencodeKeyPath)));
  EXPECT_EQ(opencode->at(std::string(kOpencodeUrlPath)), owned_value_digest(kMac, kOpencodeUrlPath, Json("u")));
  // Another address there, one on loopback too, has another digest.
  EXPECT_NE(digests(Agent::kOpencode, "config",
                    R"({"provider":{"lorq-router":{"options":{"baseURL":"http://127.0.0.1:19111/v1"}}}})",
                    {"provider.lorq-router"})
                ->at(std::string(kOpencodeUrlPath)),
            opencode->at(std::string(kOpencodeUrlPath)));

  const std::vector<std::string> codex = {"auth.OPENAI_API_KEY", "auth.auth_mode", "model",
                                          "model_providers.lorq-router"};
  const auto config =
      digests(Agent::kCodex, "config", "model = 'm1'\n\n[model_providers.lorq-router]\nbase_url = 'u'\n", codex);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->size(), 2u);
  EXPECT_TRUE(config->contains("model_providers.lorq-router"));
  // The same table written another way is the same value.
  EXPECT_EQ(digests(Agent::kCodex, "config",
                    "# mine\nmodel = \"m1\"\n[model_providers]\nlorq-router = { base_url = \"u\" }\n", codex),
            config);
  const auto auth = digests(Agent::kCodex, "auth", R"({"OPENAI_API_KEY":"sk-1","auth_mode":"apikey"})", codex);
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->size(), 2u);
  EXPECT_TRUE(auth->contains("auth.OPENAI_API_KEY"));
}

}  // namespace
}  // namespace lorq::agent_engine
