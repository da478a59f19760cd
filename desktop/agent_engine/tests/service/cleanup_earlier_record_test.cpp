// Records of the version before numbers were digested by value: their digests were taken
// over each number's spelling in the file. Until a write of this version our members are
// judged by that digest as well (opencode's provider also by value); the first write of this
// version leaves a record of today's form, judged by today's rule alone. The records are
// made by the test in that version's form (earlier_record.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <lorq/contract/json.hpp>
#include "apply/operation_lock.hpp"
#include "base/file_reading.hpp"
#include "base/file_revision.hpp"
#include "history/recorded_members.hpp"
#include "service/earlier_record.hpp"
#include "service/written_home.hpp"
#include "tokens/token.hpp"

namespace lorq::agent_engine::earlier_record_test {
namespace {

namespace fs = std::filesystem;
using contract::Json;
using contract::testing::file_text;
using contract::testing::put_file;
using lorq::agent::Agent;

bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

const std::string kProvider = "provider.lorq-router";
const std::string kKeyInside = "provider.lorq-router.options.apiKey";

// ---- the judgement itself ----

TokenSigningKey key_of(std::uint8_t fill) {
  return *make_token_signing_key(std::vector<std::uint8_t>(32, fill), "generation-1");
}

// opencode's file with our provider, its numbers spelled as a user gave them.
const std::string kSpelledFile =
    R"({"provider":{"lorq-router":{"models":{"m1":{"name":"m1","options":{"temperature":1.0,"topK":1000.0}}},)"
    R"("name":"VornelithRouter","npm":"@ai-sdk/openai-compatible",)"
    R"("options":{"apiKey":"sk-1","baseURL":"http://127.0.0.1:19099/v1","timeout":1.50}}},"theme":"dark"})";

// An entry whose digests were taken over `file` by spelling, with origins when `today`.
ManagedAgentState entry_digested_by_spelling(const RevisionMac& mac, const std::string& file, bool today) {
  ManagedAgentState entry;
  entry.model_config = lorq::agent::decode_json_value(R"({"default_model":"m1","models":{"m1":{}}})").value();
  entry.owned_paths = {kProvider};
  auto& values = entry.owned_values.emplace();
  values[kProvider] = *mac(kProvider, *testing::spelled_text(file, {"provider", "lorq-router"}));
  values[kKeyInside] = *mac(kKeyInside, *testing::spelled_text(file, {"provider", "lorq-router", "options", "apiKey"}));
  if (today) entry.owned_origins = {{kProvider, std::string(kAbsentOrigin)}, {kKeyInside, std::string(kAbsentOrigin)}};
  return entry;
}

// The provider is ours by its spelled digest alone (its "timeout" is none the saved section
// renders), and only under an entry of the earlier version's: an entry with origins took its
// digests by value.
TEST(EarlierRecord, AMemberHoldsOursByItsDigestBySpellingOnlyUnderAnEntryOfTheEarlierVersion) {
  const RevisionMac mac = revision_keys_for(key_of(3)).owned_value;
  const auto document = parse_json_object_as_written(kSpelledFile).value();
  const Json& provider = document["provider"]["lorq-router"];
  EXPECT_EQ(spelled_value_digest(mac, kProvider, provider),
            mac(kProvider, *testing::spelled_text(kSpelledFile, {"provider", "lorq-router"})));
  EXPECT_NE(spelled_value_digest(mac, kProvider, provider), owned_value_digest(mac, kProvider, provider));

  const auto earlier = entry_digested_by_spelling(mac, kSpelledFile, false);
  ASSERT_TRUE(digests_by_spelling(earlier));
  const auto judged = judge_members(mac, Agent::kOpencode, "config", earlier, document);
  EXPECT_TRUE(judged.ours.contains(kProvider));
  EXPECT_TRUE(judged.ours.contains(kKeyInside));
  EXPECT_TRUE(holds_recorded_value(mac, earlier, kProvider, provider));

  const auto today = entry_digested_by_spelling(mac, kSpelledFile, true);
  ASSERT_FALSE(digests_by_spelling(today));
  EXPECT_FALSE(judge_members(mac, Agent::kOpencode, "config", today, document).ours.contains(kProvider));
  EXPECT_FALSE(holds_recorded_value(mac, today, kProvider, provider));

  // Another value is not ours in either spelling.
  std::string other = kSpelledFile;
  other.replace(other.find("1000.0"), 6, "999.0");
  const auto changed = parse_json_object_as_written(other).value();
  EXPECT_FALSE(judge_members(mac, Agent::kOpencode, "config", earlier, changed).ours.contains(kProvider));
}

// ---- the whole service over a record of the earlier version ----

// opencode with numeric options, as the user gives them.
const std::string kNumericConfig =
    R"({"version":1,"opencode":{"default_model":"m1","models":{"m1":{"options":{"temperature":1.0,"topK":1000.0}}}}})";

::testing::AssertionResult write_opencode(testing::WrittenHome& h) {
  auto service = h.open();
  if (!service) return ::testing::AssertionFailure() << "open";
  const CatalogClaims claims = testing::desktop_claims({Agent::kOpencode});
  auto models = agent_service_models(*service, claims.agents, claims.models, claims, std::nullopt);
  if (!models) return ::testing::AssertionFailure() << "models: " << models.error().message;
  auto shown = agent_service_preview(
      *service, AgentConfigRequest{{Agent::kOpencode}, {}, models->catalog_token, kNumericConfig}, std::nullopt);
  if (!shown) return ::testing::AssertionFailure() << "preview: " << shown.error().message;
  AgentWriteRequest write;
  write.agents = {Agent::kOpencode};
  write.catalog_token = models->catalog_token;
  write.model_config = kNumericConfig;
  write.revision_token = shown->revision_token;
  write.approve_managed_overwrite = shown->managed_config_drift;
  write.api_key = contract::SecureBuffer(testing::kHomeApiKey);
  if (auto written = agent_service_write(*service, write, std::nullopt); !written) {
    return ::testing::AssertionFailure() << "write: " << written.error().message;
  }
  return ::testing::AssertionSuccess();
}

// The user's editor sets `path` of opencode.json to `value`, keeping the numbers' spelling.
void edit_opencode(const testing::WrittenHome& h, const std::vector<std::string>& path, const Json& value) {
  auto document = contract::read_json(file_text(h.opencode).value_or("")).value();
  Json* at = &document;
  for (const auto& name : path) at = &(*at)[name];
  *at = value;
  put_file(h.opencode, contract::to_pretty(document), 0600);
}

// Our provider's numbers as JSON.stringify spells them ("1.0" becomes "1").
void respell_as_script(std::string& text) {
  for (const std::string number : {"\"temperature\": 1.0", "\"topK\": 1000.0"}) {
    const auto at = text.find(number);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, number.size(), number.substr(0, number.size() - 2));
  }
}

struct EarlierRecordRow {
  const char* name;
  bool write_again;  // one write of this version after the earlier record
  std::vector<std::string> edited;
  Json value;
  bool provider_kept;      // the user's change is inside our provider
  bool as_script = false;  // the file is then re-saved with its numbers as JSON.stringify writes them
};

TEST(EarlierRecord, OurProviderWithNumericOptionsIsJudgedByValueBeforeAndAfterAWriteOfThisVersion) {
  const std::vector<std::string> temperature = {"provider", "lorq-router", "models", "m1", "options", "temperature"};
  const std::vector<EarlierRecordRow> rows = {
      {"the user's change elsewhere", false, {"theme"}, "light", false},
      {"the user's change inside the provider", false, temperature, 0.7, true},
      {"a write of this version, then the user's change elsewhere", true, {"theme"}, "light", false},
      {"a write of this version, then the user's change inside the provider", true, temperature, 0.7, true},
      {"the user's change elsewhere, re-saved by JSON.stringify", false, {"theme"}, "light", false, true},
      {"a write of this version, then the user's change elsewhere, re-saved by JSON.stringify",
       true,
       {"theme"},
       "light",
       false,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::WrittenHome h;
    put_file(h.opencode, "{\"share\": \"manual\"}\n", 0644);
    ASSERT_TRUE(write_opencode(h));
    const std::string written = file_text(h.opencode).value_or("");
    ASSERT_NE(written.find("1000.0"), std::string::npos) << written;
    ASSERT_TRUE(testing::rewrite_as_earlier_record(h.state_dir));
    const auto earlier = contract::read_json(file_text(h.state_dir / std::string(kModelStateFileName)).value_or(""));
    ASSERT_TRUE(earlier.has_value());
    ASSERT_FALSE(earlier->contains("key_id"));

    if (row.write_again) {
      edit_opencode(h, {"theme"}, "dark");
      ASSERT_TRUE(write_opencode(h));
      // The record is of today's form throughout: origins, modes, the key's identifier, and
      // the provider's digest by value.
      const auto record = contract::read_json(file_text(h.state_dir / std::string(kModelStateFileName)).value_or(""));
      ASSERT_TRUE(record.has_value());
      EXPECT_TRUE(record->contains("key_id"));
      const Json& entry = (*record)["agents"]["opencode"];
      EXPECT_TRUE(entry.contains("owned_origins"));
      EXPECT_TRUE(entry["files"][0].contains("written_mode"));
      ModelTrustState trust;
      ASSERT_TRUE(read_token_signing_key(h.state_dir, trust));
      const RevisionMac mac = revision_keys_for(*trust.key).owned_value;
      const auto document = parse_json_object_as_written(file_text(h.opencode).value_or("")).value();
      EXPECT_EQ(entry["owned_values"][kProvider].get<std::string>(),
                owned_value_digest(mac, kProvider, document["provider"]["lorq-router"]).value_or(""));
      // Our provider's origin is the user's file from before our first write, which had none.
      EXPECT_EQ(entry["owned_origins"][kProvider], entry["files"][0]["source_mac"]);
    }
    edit_opencode(h, row.edited, row.value);
    if (row.as_script) {
      std::string text = file_text(h.opencode).value_or("");
      respell_as_script(text);
      put_file(h.opencode, text, 0600);
    }

    auto shown = h.cleanup_preview(Agent::kOpencode);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(has(shown->kept_paths, kProvider), row.provider_kept);
    EXPECT_EQ(has(shown->removed_paths, kProvider), !row.provider_kept);
    EXPECT_FALSE(has(shown->restored_paths, kProvider));
    // Our key never stays, inside a provider kept as the user's either.
    EXPECT_TRUE(has(shown->removed_paths, kKeyInside) || !row.provider_kept);
    ASSERT_TRUE(h.clean(Agent::kOpencode));

    const auto after = contract::read_json(file_text(h.opencode).value_or("")).value();
    EXPECT_EQ(after["share"], "manual");
    if (row.provider_kept) {
      ASSERT_TRUE(after.contains("provider"));
      EXPECT_EQ(after["provider"]["lorq-router"]["models"]["m1"]["options"]["temperature"], 0.7);
      EXPECT_FALSE(after["provider"]["lorq-router"]["options"].contains("apiKey"));
    } else {
      EXPECT_FALSE(after.contains("provider")) << after.dump();
    }
    EXPECT_EQ(file_text(h.opencode).value_or("").find(testing::kHomeApiKey), std::string::npos);
  }
}

// opencode.json as the earlier version's first write left it, and the texts it digested.
const std::string kWrittenEarlier = R"({
  "model": "lorq-router/m1",
  "provider": {
    "lorq-router": {
      "models": {
        "m1": {
          "name": "m1",
          "options": {
            "temperature": 1.0,
            "topK": 1000.0
          }
        }
      },
      "name": "VornelithRouter",
      "npm": "@ai-sdk/openai-compatible",
      "options": {
        "apiKey": "sk-live-1",
        "baseURL": "http://127.0.0.1:19099/v1"
      }
    }
  }
}
)";
const std::string kProviderSpelled =
    R"({"models":{"m1":{"name":"m1","options":{"temperature":1.0,"topK":1000.0}}},"name":"VornelithRouter",)"
    R"("npm":"@ai-sdk/openai-compatible","options":{"apiKey":"sk-live-1","baseURL":"http://127.0.0.1:19099/v1"}})"
    "\n";

// A record of the earlier version written byte for byte, not made from one of this
// version's: a file our write created, its digests by spelling, no origins, modes or key id.
TEST(EarlierRecord, ARecordTheEarlierVersionWroteByteForByteIsJudgedAsThatVersionDigested) {
  for (const bool write_again : {false, true}) {
    SCOPED_TRACE(write_again ? "then a write of this version" : "cleanup at once");
    testing::WrittenHome h;
    // The key and the lock file the earlier version left.
    ModelTrustState trust;
    ASSERT_TRUE(load_model_trust_state(h.state_dir, trust));
    ASSERT_TRUE(acquire_operation_lock(h.state_dir, std::nullopt).has_value());
    const RevisionKeys keys = revision_keys_for(*trust.key);
    put_file(h.opencode, kWrittenEarlier, 0600);
    const auto revision = read_file_revision(keys.agent_file, h.opencode);
    ASSERT_TRUE(revision.has_value());
    const auto digest = [&](const std::string& path, const std::string& text) {
      return keys.owned_value(path, text).value_or("");
    };
    const std::string record =
        R"({"agents":{"opencode":{"files":[{"created":true,"path":")" + h.opencode.string() + R"(","revision_mac":")" +
        revision->revision.digest +
        R"(","role":"config"}],"model_config":{"default_model":"m1","models":{"m1":{"options":{"temperature":1,)"
        R"("topK":1000}}}},"owned_paths":["model","provider.lorq-router"],"owned_values":{"model":")" +
        digest("model", "\"lorq-router/m1\"\n") + R"(","provider.lorq-router":")" +
        digest(kProvider, kProviderSpelled) + R"(","provider.lorq-router.options.apiKey":")" +
        digest(kKeyInside, "\"sk-live-1\"\n") + R"("}}},"key_generation":")" + trust.key_generation +
        R"(","version":1})";
    put_file(h.state_dir / std::string(kModelStateFileName), record, 0600);

    // The user's change elsewhere, the numbers left as they were.
    std::string text = kWrittenEarlier;
    text.insert(1, "\n  \"theme\": \"light\",");
    put_file(h.opencode, text, 0600);
    if (write_again) {
      ASSERT_TRUE(write_opencode(h));
      // Re-saved with its numbers as JSON.stringify writes them: judged by value now.
      text = file_text(h.opencode).value_or("");
      respell_as_script(text);
      put_file(h.opencode, text, 0600);
    }

    auto shown = h.cleanup_preview(Agent::kOpencode);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_FALSE(has(shown->kept_paths, kProvider));
    EXPECT_TRUE(has(shown->removed_paths, kProvider));
    EXPECT_TRUE(has(shown->removed_paths, "model"));
    ASSERT_TRUE(h.clean(Agent::kOpencode));
    EXPECT_EQ(contract::read_json(file_text(h.opencode).value_or("")).value(), Json::parse(R"({"theme":"light"})"));
  }
}

}  // namespace
}  // namespace lorq::agent_engine::earlier_record_test
