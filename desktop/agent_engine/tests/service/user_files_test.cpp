// What a write and the cleanup after it do to the rest of the user's own files: each
// Agent's file goes through the whole service, as a session drives it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <lorq/contract/json.hpp>
#include "base/toml_document.hpp"
#include "desktop_claims.hpp"
#include "service/cleanup_operations.hpp"
#include "service/service.hpp"
#include "service/service_operations.hpp"

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::JsonNode;
using contract::testing::backups_of;
using contract::testing::file_text;
using contract::testing::mode_of;
using contract::testing::put_file;
using contract::testing::ScratchDir;
using contract::testing::SteppedClock;
using lorq::agent::Agent;

constexpr std::string_view kUserFilesConfig =
    R"({"version":1,"claude":{"primary":{"model":"m1"},"haiku":{"inherit_primary":true},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"model":"m1"}},)"
    R"("opencode":{"default_model":"m1","models":{"m1":{}}},"codex":{"model":"m1"}})";

// A home with the three Agents' folders and a service whose catalog names all three.
struct UserHome {
  ScratchDir scratch;
  fs::path home = scratch / "home";
  fs::path state_dir = scratch / "data" / "agent-transactions";
  fs::path claude = home / ".claude" / "settings.json";
  fs::path opencode = home / ".config" / "opencode" / "opencode.json";
  fs::path codex_config = home / ".codex" / "config.toml";
  fs::path codex_auth = home / ".codex" / "auth.json";
  SteppedClock clock;
  std::shared_ptr<AgentService> service;
  std::string catalog_token;

  UserHome() {
    for (const char* folder : {".claude", ".config/opencode", ".codex"}) fs::create_directories(home / folder);
    AgentServiceOptions options;
    options.state_dir = state_dir;
    options.environment.home = home;
    options.environment.get_env = [](std::string_view) { return std::string(); };
    options.lock_env = OperationLockEnv{&platform::system_file_ops(), &clock, clock.sleeper()};
    service = *AgentService::open(std::move(options));
    const CatalogClaims claims = testing::desktop_claims({Agent::kClaude, Agent::kOpencode, Agent::kCodex});
    auto models = agent_service_models(*service, claims.agents, claims.models, claims, std::nullopt);
    EXPECT_TRUE(models) << (models ? "" : models.error().message);
    if (models) catalog_token = models->catalog_token;
  }

  // Preview and write of the three Agents; false with the reason on failure.
  ::testing::AssertionResult write(std::string_view config = kUserFilesConfig) {
    const std::vector<Agent> agents = {Agent::kClaude, Agent::kOpencode, Agent::kCodex};
    AgentConfigRequest request{agents, {}, catalog_token, std::string(config)};
    auto shown = agent_service_preview(*service, request, std::nullopt);
    if (!shown) return ::testing::AssertionFailure() << "preview: " << shown.error().message;
    AgentWriteRequest write;
    write.agents = agents;
    write.catalog_token = catalog_token;
    write.model_config = std::string(config);
    write.revision_token = shown->revision_token;
    write.approve_managed_overwrite = shown->managed_config_drift;
    write.approve_codex_auth_change = shown->requires_codex_auth_approval;
    write.api_key = contract::SecureBuffer(std::string_view("sk-live-1"));
    auto written = agent_service_write(*service, write, std::nullopt);
    if (!written) return ::testing::AssertionFailure() << "write: " << written.error().message;
    return ::testing::AssertionSuccess();
  }

  std::expected<lorq::agent::AgentCleanupPreview, OperationError> cleanup_preview(Agent agent) {
    return agent_service_cleanup_preview(*service, agent, std::nullopt);
  }

  // Preview and cleanup of `agent`, the drift approved when the preview shows it.
  ::testing::AssertionResult clean(Agent agent) {
    auto shown = cleanup_preview(agent);
    if (!shown) return ::testing::AssertionFailure() << "cleanup preview: " << shown.error().message;
    auto done =
        agent_service_cleanup_write(*service, agent, shown->revision_token, shown->managed_config_drift, std::nullopt);
    if (!done) return ::testing::AssertionFailure() << "cleanup: " << done.error().message;
    return ::testing::AssertionSuccess();
  }
};

// The node of `text` at the members named by `names`.
const JsonNode* member_at(const JsonNode& root, std::initializer_list<std::string_view> names) {
  const JsonNode* node = &root;
  for (const auto name : names) {
    const JsonNode* found = nullptr;
    for (const auto& [key, member] : node->members) {
      if (key == name) found = &member;
    }
    if (found == nullptr) return nullptr;
    node = found;
  }
  return node;
}

std::vector<std::string> number_texts(const fs::path& path, std::initializer_list<std::string_view> names) {
  const auto text = file_text(path);
  if (!text) return {};
  auto root = contract::read_json_node(*text);
  if (!root) return {};
  const JsonNode* array = member_at(*root, names);
  if (array == nullptr) return {};
  std::vector<std::string> texts;
  for (const auto& item : array->items) texts.push_back(item.text);
  return texts;
}

const std::vector<std::string> kNumbers = {
    "98765432109876543210", "-98765432109876543210", "1E2", "5e-324", "1.7976931348623157e308", "-0", "1.50",
    "-9223372036854775809"};

std::string number_array() {
  std::string out = "[";
  for (const auto& number : kNumbers) out += (out.size() > 1 ? "," : "") + number;
  return out + "]";
}

TEST(UserFiles, NumbersOfTheUserStayAsWrittenThroughWriteAndCleanup) {
  struct Case {
    Agent agent;
    fs::path UserHome::*file;
    std::string before;
  };
  const Case cases[] = {
      {Agent::kClaude, &UserHome::claude,
       R"({"env":{"USER_VAR":"1"},"numbers":)" + number_array() + R"(,"deep":{"numbers":)" + number_array() + "}}"},
      {Agent::kOpencode, &UserHome::opencode,
       R"({"numbers":)" + number_array() + R"(,"provider":{"other":{"numbers":)" + number_array() + "}}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(lorq::agent::agent_name(c.agent));
    UserHome h;
    const fs::path& file = h.*c.file;
    put_file(file, c.before);
    ASSERT_TRUE(h.write());
    const auto written = file_text(file).value_or("");
    EXPECT_NE(written.find("sk-live-1"), std::string::npos) << written;
    EXPECT_EQ(number_texts(file, {"numbers"}), kNumbers) << written;
    const auto nested = c.agent == Agent::kClaude ? number_texts(file, {"deep", "numbers"})
                                                  : number_texts(file, {"provider", "other", "numbers"});
    EXPECT_EQ(nested, kNumbers) << written;

    ASSERT_TRUE(h.clean(c.agent));
    const auto cleaned = file_text(file).value_or("");
    EXPECT_EQ(cleaned.find("sk-live-1"), std::string::npos) << cleaned;
    EXPECT_EQ(number_texts(file, {"numbers"}), kNumbers) << cleaned;
  }
}

// The texts of the members of the object at `names` in a JSON text, by name.
std::map<std::string, std::string> member_number_texts(std::string_view text,
                                                       std::initializer_list<std::string_view> names) {
  std::map<std::string, std::string> texts;
  auto root = contract::read_json_node(text);
  if (!root) return texts;
  const JsonNode* object = member_at(*root, names);
  if (object == nullptr) return texts;
  for (const auto& [name, member] : object->members) texts[name] = member.text;
  return texts;
}

// A number in a model's opencode options is rendered as the value the request gave: an
// integer of any size as that integer, a float in the encoder's shortest form with its
// point, zero of either sign as 0.0. The same through render, preview and write.
TEST(UserFiles, OpencodeOptionNumbersKeepTheValueTheRequestGave) {
  const std::pair<std::string, std::string> cases[] = {
      {"18446744073709551615", "18446744073709551615"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"9007199254740993", "9007199254740993"},
      {"0", "0"},
      {"42", "42"},
      {"1.0", "1.0"},
      {"0.0", "0.0"},
      {"-0.0", "0.0"},
      {"-0", "0.0"},
      {"1e16", "1e16"},
      {"1E2", "100.0"},
      {"1.50", "1.5"},
      {"2.5E-7", "2.5e-7"},
      {"0.00001", "0.00001"},
      {"-1.5e300", "-1.5e300"},
  };
  std::string options;
  std::map<std::string, std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "n" + std::to_string(i);
    options += (i ? "," : "") + ("\"" + name + "\":") + cases[i].first;
    expected[name] = cases[i].second;
  }
  std::string config(kUserFilesConfig);
  const std::string empty_model = R"("models":{"m1":{}})";
  config.replace(config.find(empty_model), empty_model.size(),
                 R"("models":{"m1":{"options":{)" + options + R"(},"variants":{"v":{"x":{)" + options + "}}}}}");
  const std::initializer_list<std::string_view> at = {"provider", "lorq-router", "models", "m1", "options"};
  const std::initializer_list<std::string_view> in_variant = {"provider", "lorq-router", "models", "m1",
                                                              "variants", "v",           "x"};

  UserHome h;
  const std::vector<Agent> agents = {Agent::kClaude, Agent::kOpencode, Agent::kCodex};
  auto rendered = agent_service_render(*h.service, agents, h.catalog_token, config, std::nullopt);
  ASSERT_TRUE(rendered) << rendered.error().message;
  auto shown = agent_service_preview(*h.service, AgentConfigRequest{agents, {}, h.catalog_token, config}, std::nullopt);
  ASSERT_TRUE(shown) << shown.error().message;
  const auto fragment_of = [](const std::vector<lorq::agent::AgentFragment>& fragments) {
    for (const auto& fragment : fragments) {
      if (fragment.agent == Agent::kOpencode) return fragment.content;
    }
    return std::string();
  };
  for (const auto& [step, text] : {std::pair<std::string, std::string>{"render", fragment_of(rendered->fragments)},
                                   {"preview", fragment_of(shown->fragments)}}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(member_number_texts(text, at), expected) << text;
    EXPECT_EQ(member_number_texts(text, in_variant), expected) << text;
  }
  ASSERT_TRUE(h.write(config));
  const auto written = file_text(h.opencode).value_or("");
  EXPECT_EQ(member_number_texts(written, at), expected) << written;
  EXPECT_EQ(member_number_texts(written, in_variant), expected) << written;
}

// A plan whose file would pass a size limit is refused at its preview, naming the Agent
// and the limit, rather than at the write; nothing is written.
TEST(UserFiles, APreviewRefusesAFileThatWouldPassASizeLimit) {
  // Nested arrays too long for a line are written one element a line, indented (more than
  // 2 MiB of TOML from 0.26 MB); a compact nest of arrays is written indented (more than
  // 16 MiB of JSON from 0.17 MB).
  std::string digits = "[";
  for (int i = 0; i < 44; ++i) digits += "1,";
  digits += "1]";
  const std::string pair = "[" + digits + "," + digits + "]";
  std::string toml = "a = [";
  for (int i = 0; i < 700; ++i) toml += (i ? ",[" : "[") + pair + "," + pair + "]";
  toml += "]\n";
  std::string json = R"({"x":[)";
  for (int i = 0; i < 850; ++i) json += (i ? "," : "") + std::string(100, '[') + "1" + std::string(100, ']');
  json += "]}";
  struct Case {
    fs::path UserHome::*file;
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {&UserHome::codex_config, toml, "Codex config.toml would exceed the 2 MiB limit of a written TOML file"},
      {&UserHome::claude, json, "Claude Code settings.json would exceed the 16 MiB limit of an Agent file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    UserHome h;
    put_file(h.*c.file, c.content);
    const std::vector<Agent> agents = {Agent::kClaude, Agent::kOpencode, Agent::kCodex};
    auto shown = agent_service_preview(
        *h.service, AgentConfigRequest{agents, {}, h.catalog_token, std::string(kUserFilesConfig)}, std::nullopt);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().code, contract::ErrorCode::kConfigInvalid);
    EXPECT_EQ(shown.error().message, c.message);
    EXPECT_EQ(file_text(h.*c.file).value_or(""), c.content);
  }
}

TEST(UserFiles, CleanupGivesBackTheModeOfTheFileBeforeTheFirstWrite) {
  UserHome h;
  put_file(h.claude, R"({"env":{"USER_VAR":"1"},"theme":"dark"})");
  put_file(h.opencode, R"({"theme":"dark"})");
  put_file(h.codex_config, "approval_policy = 'never'\n");
  for (const auto* path : {&h.claude, &h.opencode, &h.codex_config}) fs::permissions(*path, fs::perms(0644));
  ASSERT_TRUE(h.write());
  EXPECT_EQ(mode_of(h.claude), 0600u);
  EXPECT_EQ(mode_of(h.opencode), 0600u);
  // A second write keeps what the first one saw.
  ASSERT_TRUE(h.write());

  for (const auto agent : {Agent::kClaude, Agent::kOpencode, Agent::kCodex}) ASSERT_TRUE(h.clean(agent));
  EXPECT_EQ(mode_of(h.claude), 0644u);
  EXPECT_EQ(mode_of(h.opencode), 0644u);
  EXPECT_EQ(mode_of(h.codex_config), 0644u);
  EXPECT_NE(file_text(h.claude).value_or("").find("USER_VAR"), std::string::npos);
  EXPECT_NE(file_text(h.opencode).value_or("").find("dark"), std::string::npos);
  EXPECT_NE(file_text(h.codex_config).value_or("").find("never"), std::string::npos);
  EXPECT_FALSE(fs::exists(h.codex_auth));
}

// The user's own value under a key the write takes over, read from the cleaned file.
std::string value_at(const fs::path& path, std::initializer_list<std::string_view> names) {
  const auto text = file_text(path);
  if (!text) return "<no file>";
  auto root = contract::read_json_node(*text);
  if (!root) return "<not JSON>";
  const JsonNode* node = member_at(*root, names);
  return node == nullptr ? "<none>" : node->text;
}

TEST(UserFiles, CleanupGivesBackTheUsersValueUnderAnOwnedKeyUnlessChangedSince) {
  struct Case {
    Agent agent;
    fs::path UserHome::*file;
    std::string before;
    std::vector<std::string_view> key;
    std::string own;
  };
  const Case cases[] = {
      {Agent::kClaude,
       &UserHome::claude,
       R"({"env":{"ANTHROPIC_MODEL":"user/own","USER_VAR":"1"}})",
       {"env", "ANTHROPIC_MODEL"},
       "user/own"},
      {Agent::kOpencode, &UserHome::opencode, R"({"model":"other/x","theme":"dark"})", {"model"}, "other/x"},
      // The key we wrote is kept nowhere, so only the mode beside it tells an edit apart.
      {Agent::kCodex,
       &UserHome::codex_auth,
       R"({"OPENAI_API_KEY":"sk-user-own","auth_mode":"apikey"})",
       {"auth_mode"},
       "apikey"},
  };
  for (const auto& c : cases) {
    for (const bool edited : {false, true}) {
      SCOPED_TRACE(std::string(lorq::agent::agent_name(c.agent)) + (edited ? " edited after the write" : ""));
      UserHome h;
      const fs::path& file = h.*c.file;
      put_file(file, c.before);
      ASSERT_TRUE(h.write());
      const auto key = [&] {
        if (c.key.size() == 1) return value_at(file, {c.key[0]});
        return value_at(file, {c.key[0], c.key[1]});
      };
      EXPECT_EQ(file_text(file).value_or("").find(c.before), std::string::npos);
      if (edited) {
        auto document = contract::read_json(file_text(file).value_or("")).value();
        contract::Json* at = &document;
        for (const auto name : c.key) at = &(*at)[std::string(name)];
        *at = "edited/later";
        put_file(file, contract::to_pretty(document));
      }
      // The preview names each restore; a key changed since is neither restored nor removed.
      auto shown = h.cleanup_preview(c.agent);
      ASSERT_TRUE(shown) << shown.error().message;
      const std::string restored_key = c.agent == Agent::kClaude     ? "env.ANTHROPIC_MODEL"
                                       : c.agent == Agent::kOpencode ? "model"
                                                                     : "auth.auth_mode";
      const auto has = [](const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
      };
      EXPECT_EQ(has(shown->restored_paths, restored_key), !edited);
      EXPECT_FALSE(has(shown->removed_paths, restored_key));
      ASSERT_TRUE(h.clean(c.agent));
      EXPECT_EQ(key(), edited ? "edited/later" : c.own) << file_text(file).value_or("");
      // The login mode and the key go together: beside a mode the user changed, our key
      // goes and the user's earlier key stays in the backup rather than come back beside it.
      if (c.agent == Agent::kCodex) {
        EXPECT_EQ(value_at(file, {"OPENAI_API_KEY"}), edited ? "<none>" : "sk-user-own");
      }
      EXPECT_EQ(file_text(file).value_or("").find("sk-live-1"), std::string::npos);
    }
  }
}

// ---- preservation over generated homes ----

// Every leaf and empty container of a document by its path, with its kind and exact text
// (a number's as written, a string's decoded value).
void flatten(const JsonNode& node, const std::string& at, std::map<std::string, std::string>& out) {
  using Type = JsonNode::Type;
  switch (node.type) {
    case Type::kObject:
      if (node.members.empty()) out[at] = "{}";
      for (const auto& [name, member] : node.members) flatten(member, at + "/" + name, out);
      return;
    case Type::kArray:
      if (node.items.empty()) out[at] = "[]";
      for (std::size_t i = 0; i < node.items.size(); ++i) flatten(node.items[i], at + "/" + std::to_string(i), out);
      return;
    case Type::kString:
      out[at] = "s:" + node.text;
      return;
    case Type::kNull:
      out[at] = "null";
      return;
    case Type::kBoolean:
      out[at] = node.boolean ? "true" : "false";
      return;
    default:
      out[at] = "n:" + node.text;
  }
}

std::map<std::string, std::string> leaves_of(const std::string& text) {
  std::map<std::string, std::string> out;
  auto root = contract::read_json_node(text);
  EXPECT_TRUE(root) << text;
  if (root) flatten(*root, "", out);
  return out;
}

// A small deterministic generator of the values users keep in these files.
struct Generator {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

  std::string text() {
    static const char* const kPieces[] = {"a",   "Z",   "0",       " ",       "\\\"", "\\\\", "\\n",
                                          "\\t", "\\r", "\\u0001", "\\u2028", "é",    "😀",    "//",
                                          "/*",  "*/",  ",",       "}",       "]",    "'''",  "\\/"};
    std::string out = "\"";
    for (std::size_t i = below(6); i > 0; --i) out += kPieces[below(std::size(kPieces))];
    return out + "\"";
  }
  std::string number() {
    static const char* const kNumbers[] = {"0",
                                           "-0",
                                           "1",
                                           "-1",
                                           "1.0",
                                           "1.50",
                                           "1E2",
                                           "1e-2",
                                           "2.5E+3",
                                           "5e-324",
                                           "1.7976931348623157e308",
                                           "98765432109876543210",
                                           "-98765432109876543210",
                                           "9223372036854775807",
                                           "-9223372036854775808",
                                           "18446744073709551615",
                                           "18446744073709551616",
                                           "0.1",
                                           "123456789.123456789"};
    return kNumbers[below(std::size(kNumbers))];
  }
  std::string value(int depth) {
    switch (depth > 2 ? below(4) : below(6)) {
      case 0:
        return text();
      case 1:
        return number();
      case 2: {
        static const char* const kWords[] = {"true", "false", "null"};
        return kWords[below(3)];
      }
      case 3:
        return number();
      case 4: {
        std::string out = "[";
        for (std::size_t i = below(4); i > 0; --i) out += (out.size() > 1 ? "," : "") + value(depth + 1);
        return out + "]";
      }
      default:
        return object(depth + 1, below(4));
    }
  }
  std::string object(int depth, std::size_t members) {
    std::string out = "{";
    for (std::size_t i = 0; i < members; ++i) {
      out += (i > 0 ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + value(depth);
    }
    return out + "}";
  }
};

TEST(UserFiles, GeneratedHomesKeepEveryValueThroughWriteAndCleanup) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator g{seed * 0x9E3779B97F4A7C15ull};
    // Each file holds the user's own values beside the places we own, some of them under
    // the owned keys themselves.
    const std::string claude = "{\"env\":{\"USER_VAR\":" + g.text() +
                               (g.below(2) ? ",\"ANTHROPIC_MODEL\":" + g.text() : std::string()) +
                               "},\"user\":" + g.object(0, 1 + g.below(4)) + ",\"x\":" + g.value(0) + "}";
    const std::string opencode = "{" + (g.below(2) ? "\"model\":\"other/x\"," : std::string()) +
                                 "\"provider\":{\"mine\":" + g.object(0, 1 + g.below(3)) +
                                 "},\"user\":" + g.object(0, 1 + g.below(4)) + "}";
    const std::string auth =
        "{\"OPENAI_API_KEY\":" + g.text() + ",\"auth_mode\":\"apikey\",\"user\":" + g.object(0, 1 + g.below(3)) + "}";
    UserHome h;
    put_file(h.claude, claude);
    put_file(h.opencode, opencode);
    put_file(h.codex_auth, auth);
    const std::pair<const fs::path*, const std::string*> files[] = {
        {&h.claude, &claude}, {&h.opencode, &opencode}, {&h.codex_auth, &auth}};
    ASSERT_TRUE(h.write());
    // After the write every value that is not ours is there with its exact text.
    const auto owned = [](const std::string& path) {
      return path.starts_with("/env/ANTHROPIC_") || path == "/model" || path.starts_with("/provider/lorq-router") ||
             path == "/OPENAI_API_KEY" || path == "/auth_mode";
    };
    for (const auto& [path, before] : files) {
      SCOPED_TRACE(path->string());
      const auto written = leaves_of(file_text(*path).value_or(""));
      for (const auto& [at, leaf] : leaves_of(*before)) {
        if (owned(at)) continue;
        const auto found = written.find(at);
        EXPECT_TRUE(found != written.end() && found->second == leaf) << at << " " << leaf;
      }
    }
    for (const auto agent : {Agent::kClaude, Agent::kOpencode, Agent::kCodex}) ASSERT_TRUE(h.clean(agent));
    // After cleanup the file holds exactly what the user had, owned keys given back.
    for (const auto& [path, before] : files) {
      SCOPED_TRACE(path->string());
      EXPECT_EQ(leaves_of(file_text(*path).value_or("")), leaves_of(*before));
    }
  }
}

// Cleanup takes away the object our keys live in only when we made it: one the user had
// before our first write stays, empty as it was.
TEST(UserFiles, CleanupRemovesTheObjectOfOurKeysOnlyWhenItMadeIt) {
  struct Case {
    std::string name;
    fs::path UserHome::*file;
    Agent agent;
    std::string before;
  };
  const Case cases[] = {
      {"Claude Code, the user's empty env alone", &UserHome::claude, Agent::kClaude, R"({"env":{}})"},
      {"Claude Code, no env", &UserHome::claude, Agent::kClaude, R"({"theme":"dark"})"},
      {"opencode, the user's empty provider", &UserHome::opencode, Agent::kOpencode,
       R"({"provider":{},"theme":"dark"})"},
      {"opencode, no provider", &UserHome::opencode, Agent::kOpencode, R"({"theme":"dark"})"},
      {"Codex, the user's empty providers table", &UserHome::codex_config, Agent::kCodex,
       "approval_policy = 'never'\n[model_providers]\n"},
      {"Codex, no providers table", &UserHome::codex_config, Agent::kCodex, "approval_policy = 'never'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome h;
    const fs::path& file = h.*c.file;
    put_file(file, c.before);
    ASSERT_TRUE(h.write());
    ASSERT_TRUE(h.clean(c.agent));
    const auto cleaned = file_text(file);
    ASSERT_TRUE(cleaned.has_value());
    if (c.agent == Agent::kCodex) {
      auto got = parse_toml_document(*cleaned);
      auto want = parse_toml_document(c.before);
      ASSERT_TRUE(got && want) << *cleaned;
      EXPECT_TRUE(same_toml_data(*got, *want)) << *cleaned;
    } else {
      EXPECT_EQ(leaves_of(*cleaned), leaves_of(c.before)) << *cleaned;
    }
  }
}

// A file the user had before our first write is never deleted by cleanup, however little
// of its own it holds: unchanged since, it gets its bytes back; changed, it keeps the
// user's members. Only a file the write made is removed when nothing is left, a file
// holding opencode's "$schema" alone included.
TEST(UserFiles, CleanupDeletesOnlyAFileTheWriteCreated) {
  struct Case {
    std::string name;
    fs::path UserHome::*file;
    Agent agent;
    std::optional<std::string> before;  // none: the write creates the file
  };
  const std::string schema = R"({"$schema":"https://opencode.ai/config.json"})";
  const Case cases[] = {
      {"Claude Code, {}", &UserHome::claude, Agent::kClaude, "{}"},
      {"Claude Code, {} with a byte-order mark and CRLF", &UserHome::claude, Agent::kClaude, "\xEF\xBB\xBF{ }\r\n"},
      {"opencode, {}", &UserHome::opencode, Agent::kOpencode, "{}\n"},
      {"opencode, $schema alone", &UserHome::opencode, Agent::kOpencode, schema},
      {"Codex config.toml, empty", &UserHome::codex_config, Agent::kCodex, ""},
      {"Codex config.toml, a comment alone", &UserHome::codex_config, Agent::kCodex, "# mine\n"},
      {"Codex auth.json, {}", &UserHome::codex_auth, Agent::kCodex, "{}"},
      {"Claude Code, made by the write", &UserHome::claude, Agent::kClaude, std::nullopt},
      {"opencode, made by the write", &UserHome::opencode, Agent::kOpencode, std::nullopt},
      {"Codex config.toml, made by the write", &UserHome::codex_config, Agent::kCodex, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const bool edited : {false, true}) {
      SCOPED_TRACE(c.name + (edited ? ", rewritten by the user after the write" : ""));
      UserHome h;
      const fs::path& file = h.*c.file;
      if (c.before) put_file(file, *c.before);
      ASSERT_TRUE(h.write());
      // The user's editor writes the same data in another form; opencode adds its
      // "$schema" to a file of its own.
      const bool toml = file.extension() == ".toml";
      if (edited && !toml) {
        auto document = contract::read_json(file_text(file).value_or("")).value();
        if (!c.before && c.agent == Agent::kOpencode) document["$schema"] = "https://opencode.ai/config.json";
        put_file(file, contract::to_compact(document) + "\n");
      } else if (edited) {
        put_file(file, file_text(file).value_or("") + "\n# later\n");
      }
      ASSERT_TRUE(h.clean(c.agent));
      const auto cleaned = file_text(file);
      if (!c.before) {
        EXPECT_FALSE(cleaned.has_value()) << *cleaned;
        continue;
      }
      ASSERT_TRUE(cleaned.has_value()) << "the user's file is gone";
      if (!edited) {
        EXPECT_EQ(*cleaned, *c.before);
      } else if (toml) {
        auto got = parse_toml_document(*cleaned);
        auto want = parse_toml_document(*c.before);
        ASSERT_TRUE(got && want) << *cleaned;
        EXPECT_TRUE(same_toml_data(*got, *want)) << *cleaned;
      } else {
        const std::string plain = c.before->starts_with("\xEF\xBB\xBF") ? c.before->substr(3) : *c.before;
        EXPECT_EQ(leaves_of(*cleaned), leaves_of(plain)) << *cleaned;
      }
    }
  }
}

// A file a write made, on the first write or on a later one after the user deleted theirs,
// is deleted by cleanup while it holds only what we wrote. The backup the cleanup takes of
// it goes after the cleanup, so the preview promises none and says why, and the result
// names only the backups that remain.
TEST(UserFiles, AFileTheWriteMadeIsDeletedWithNoBackupPromisedOrLeft) {
  struct Case {
    std::string name;
    fs::path UserHome::*file;
    Agent agent;
    std::optional<std::string> before;  // the user's file before the first write
  };
  const Case cases[] = {
      {"Claude Code, made by the first write", &UserHome::claude, Agent::kClaude, std::nullopt},
      {"Claude Code, deleted by the user between two writes", &UserHome::claude, Agent::kClaude, R"({"theme":"dark"})"},
      {"opencode, made by the first write", &UserHome::opencode, Agent::kOpencode, std::nullopt},
      {"opencode, deleted by the user between two writes", &UserHome::opencode, Agent::kOpencode,
       R"({"theme":"dark"})"},
      {"Codex config.toml, made by the first write", &UserHome::codex_config, Agent::kCodex, std::nullopt},
      {"Codex config.toml, deleted by the user between two writes", &UserHome::codex_config, Agent::kCodex,
       "approval_policy = 'never'\n"},
      {"Codex auth.json, deleted by the user between two writes", &UserHome::codex_auth, Agent::kCodex,
       R"({"OPENAI_API_KEY":"sk-user-own","auth_mode":"apikey"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome h;
    const fs::path& file = h.*c.file;
    if (c.before) {
      put_file(file, *c.before);
      ASSERT_TRUE(h.write());
      fs::remove(file);
    }
    ASSERT_TRUE(h.write());
    // Those of earlier writes (the user's file before the first one) stay where they are.
    const auto earlier = backups_of(file);

    auto shown = h.cleanup_preview(c.agent);
    ASSERT_TRUE(shown) << shown.error().message;
    const auto effect = std::find_if(shown->files.begin(), shown->files.end(),
                                     [&](const auto& one) { return one.path == file.string(); });
    ASSERT_NE(effect, shown->files.end());
    EXPECT_EQ(effect->operation, lorq::agent::FileOperation::kDelete);
    EXPECT_FALSE(effect->backup_required);
    EXPECT_FALSE(effect->backup_sensitive);
    EXPECT_EQ(effect->backup_pattern, "");
    // The backup of the user's file before the first write stays, and the preview says so.
    std::string said =
        "our write created this file and it holds only what we wrote: it is deleted and no backup of it is kept";
    if (c.before) {
      said += "; backups earlier writes took of this file stay in place (" + file.string() +
              ".bak-<timestamp>-<random>); some may hold earlier values or keys";
    }
    EXPECT_EQ(effect->warning, said);
    EXPECT_FALSE(shown->managed_config_drift);

    auto done = agent_service_cleanup_write(*h.service, c.agent, shown->revision_token, false, std::nullopt);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_FALSE(fs::exists(file)) << file_text(file).value_or("");
    EXPECT_EQ(backups_of(file), earlier);
    for (const auto& status : done->agents) {
      for (const auto& backup : status.backups) {
        EXPECT_TRUE(fs::exists(backup)) << "the result names a backup that is gone: " << backup;
        EXPECT_FALSE(fs::path(backup).filename().string().starts_with(file.filename().string() + ".bak-")) << backup;
      }
    }
  }
}

// A null the user wrote where our keys go is a value of theirs: it comes back, whether the
// file is given back whole or member by member.
TEST(UserFiles, CleanupGivesBackTheUsersNullWhereOurKeysWent) {
  struct Case {
    std::string name;
    fs::path UserHome::*file;
    Agent agent;
    std::string before;
  };
  const Case cases[] = {
      {"Claude Code env", &UserHome::claude, Agent::kClaude, R"({"env": null, "a": 1})"},
      {"opencode provider", &UserHome::opencode, Agent::kOpencode, R"({"provider": null, "theme": "dark"})"},
  };
  for (const auto& c : cases) {
    for (const bool edited : {false, true}) {
      SCOPED_TRACE(c.name + (edited ? ", rewritten by the user after the write" : ""));
      UserHome h;
      const fs::path& file = h.*c.file;
      put_file(file, c.before);
      ASSERT_TRUE(h.write());
      if (edited) put_file(file, contract::to_compact(contract::read_json(file_text(file).value_or("")).value()));
      ASSERT_TRUE(h.clean(c.agent));
      if (edited) {
        EXPECT_EQ(leaves_of(file_text(file).value_or("")), leaves_of(c.before)) << file_text(file).value_or("");
      } else {
        EXPECT_EQ(file_text(file), c.before);
      }
    }
  }
}

// The folders a write made for Agents the user did not have go with the cleanup when it
// leaves them empty; a folder the user had, or one holding anything else, stays.
TEST(UserFiles, CleanupRemovesTheFoldersTheWriteMadeWhenLeftEmpty) {
  struct Case {
    std::string name;
    std::vector<std::string> had;    // folders of the home before the write
    std::vector<std::string> added;  // files the user puts there after the write
    std::vector<std::string> left;   // what the home holds after the cleanup, every level
  };
  const Case cases[] = {
      {"no Agent folders", {}, {}, {}},
      {"~/.config alone", {".config"}, {}, {".config"}},
      {"an empty ~/.codex", {".codex"}, {}, {".codex"}},
      {"a file of the user's in the new ~/.claude", {}, {".claude/CLAUDE.md"}, {".claude", ".claude/CLAUDE.md"}},
      {"a file of the user's in the new ~/.config", {}, {".config/other.conf"}, {".config", ".config/other.conf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome h;
    for (const char* folder : {".claude", ".config/opencode", ".config", ".codex"}) fs::remove(h.home / folder);
    for (const auto& folder : c.had) fs::create_directories(h.home / folder);
    ASSERT_TRUE(h.write());
    EXPECT_TRUE(fs::exists(h.claude));
    EXPECT_TRUE(fs::exists(h.opencode));
    EXPECT_TRUE(fs::exists(h.codex_auth));
    for (const auto& file : c.added) put_file(h.home / file, "mine\n");
    for (const auto agent : {Agent::kClaude, Agent::kOpencode, Agent::kCodex}) ASSERT_TRUE(h.clean(agent));
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(h.home)) {
      left.push_back(entry.path().lexically_relative(h.home).string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
}

// A file the user may not write (its mode says so) or that another user owns is never
// replaced, even where the folder would let a rename through: detect says so, preview,
// write and cleanup refuse with the Agent's name, and the file keeps its bytes, mode and
// owner. The tokens of a preview and a cleanup preview made before the change are refused
// too.
TEST(UserFiles, AFileTheUserMayNotWriteIsNeverReplaced) {
  struct Case {
    std::string name;
    Agent agent;
    fs::path UserHome::*file;
    std::string role;
    bool foreign;  // owned by another user (0644), else the owner's own 0444
  };
  std::vector<Case> cases = {
      {"Claude Code, 0444", Agent::kClaude, &UserHome::claude, "config", false},
      {"opencode, 0444", Agent::kOpencode, &UserHome::opencode, "config", false},
      {"Codex config.toml, 0444", Agent::kCodex, &UserHome::codex_config, "config", false},
      {"Codex auth.json, 0444", Agent::kCodex, &UserHome::codex_auth, "auth", false},
  };
  // Only root can give a file to another user.
  if (::geteuid() == 0) {
    cases.push_back({"Claude Code, another user's", Agent::kClaude, &UserHome::claude, "config", true});
    cases.push_back({"Codex config.toml, another user's", Agent::kCodex, &UserHome::codex_config, "config", true});
  } else {
    std::printf("another user's files are not tried: only root can make one\n");
  }
  const std::vector<Agent> agents = {Agent::kClaude, Agent::kOpencode, Agent::kCodex};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome h;
    put_file(h.claude, R"({"theme":"dark"})");
    put_file(h.opencode, R"({"theme":"dark"})");
    put_file(h.codex_config, "approval_policy = 'never'\n");
    ASSERT_TRUE(h.write());
    const fs::path& file = h.*c.file;
    const AgentConfigRequest request{agents, {}, h.catalog_token, std::string(kUserFilesConfig)};
    auto earlier = agent_service_preview(*h.service, request, std::nullopt);
    ASSERT_TRUE(earlier) << earlier.error().message;
    auto earlier_cleanup = h.cleanup_preview(c.agent);
    ASSERT_TRUE(earlier_cleanup) << earlier_cleanup.error().message;
    if (c.foreign) {
      fs::permissions(file, fs::perms(0644));
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    } else {
      fs::permissions(file, fs::perms(0444));
    }
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const auto bytes_before = file_text(file);
    const auto folder_before = contract::testing::names_in(file.parent_path());

    auto detected = agent_service_detect(*h.service, std::nullopt);
    ASSERT_TRUE(detected);
    const auto found = std::find_if(detected->agents.begin(), detected->agents.end(),
                                    [&](const auto& one) { return one.agent == c.agent; });
    ASSERT_NE(found, detected->agents.end());
    EXPECT_FALSE(found->writable);
    const auto recovered = std::find_if(found->recovery.files.begin(), found->recovery.files.end(),
                                        [&](const auto& one) { return one.role == c.role; });
    ASSERT_NE(recovered, found->recovery.files.end());
    EXPECT_EQ(recovered->reasons,
              (std::vector<lorq::agent::AgentRecoveryReason>{lorq::agent::AgentRecoveryReason::kNotWritable}));

    const auto refused =
        operation_error(contract::ErrorCode::kConfigNotWritable, std::string(lorq::agent::agent_display_name(c.agent)) +
                                                                     " managed configuration is not writable");
    auto shown = agent_service_preview(*h.service, request, std::nullopt);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), refused) << shown.error().message;
    AgentWriteRequest write;
    write.agents = agents;
    write.catalog_token = h.catalog_token;
    write.model_config = std::string(kUserFilesConfig);
    write.revision_token = earlier->revision_token;
    write.approve_managed_overwrite = earlier->managed_config_drift;
    write.approve_codex_auth_change = earlier->requires_codex_auth_approval;
    write.api_key = contract::SecureBuffer(std::string_view("sk-live-2"));
    auto written = agent_service_write(*h.service, write, std::nullopt);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), refused) << written.error().message;
    auto cleanup_shown = h.cleanup_preview(c.agent);
    ASSERT_FALSE(cleanup_shown);
    EXPECT_EQ(cleanup_shown.error(), refused) << cleanup_shown.error().message;
    // The earlier cleanup preview saw another mode or owner: its token is stale.
    auto cleaned = agent_service_cleanup_write(*h.service, c.agent, earlier_cleanup->revision_token,
                                               earlier_cleanup->managed_config_drift, std::nullopt);
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error().code, contract::ErrorCode::kPreviewStale) << cleaned.error().message;

    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(file_text(file), bytes_before);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(contract::testing::names_in(file.parent_path()), folder_before);
  }
}

// A file kept as a link (a dotfile manager's) is never written, backed up or removed
// through, but what the write would put there stays viewable, the key masked: render gives
// the planned fragments at the link's path while preview and write refuse.
TEST(UserFiles, ALinkedFileShowsItsPlannedContentAndIsNeverWrittenThrough) {
  struct Case {
    Agent agent;
    fs::path UserHome::*file;
    std::string name;
    std::string role;
    std::string key_member;  // where the planned content puts the key
  };
  const Case cases[] = {
      {Agent::kClaude, &UserHome::claude, "Claude Code", "config", "ANTHROPIC_AUTH_TOKEN"},
      {Agent::kOpencode, &UserHome::opencode, "opencode", "config", "apiKey"},
      {Agent::kCodex, &UserHome::codex_auth, "Codex", "auth", "OPENAI_API_KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome h;
    const fs::path& link = h.*c.file;
    const fs::path target = h.home / "dotfiles" / link.filename();
    const std::string kept = R"({"theme":"dark"})";
    fs::create_directories(target.parent_path());
    put_file(target, kept, 0640);
    // A preview made while the path was still a regular file brings a revision token.
    put_file(link, kept);
    const std::vector<Agent> agents = {Agent::kClaude, Agent::kOpencode, Agent::kCodex};
    const AgentConfigRequest request{agents, {}, h.catalog_token, std::string(kUserFilesConfig)};
    auto earlier = agent_service_preview(*h.service, request, std::nullopt);
    ASSERT_TRUE(earlier) << earlier.error().message;
    fs::remove(link);
    fs::create_symlink(target, link);
    const auto folder_before = contract::testing::names_in(link.parent_path());

    auto detected = agent_service_detect(*h.service, std::nullopt);
    ASSERT_TRUE(detected);
    const auto found = std::find_if(detected->agents.begin(), detected->agents.end(),
                                    [&](const auto& one) { return one.agent == c.agent; });
    ASSERT_NE(found, detected->agents.end());
    const auto& state = *found;
    EXPECT_FALSE(state.writable);
    EXPECT_FALSE(state.invalid);
    const auto file = std::find_if(state.recovery.files.begin(), state.recovery.files.end(),
                                   [&](const auto& one) { return one.role == c.role; });
    ASSERT_NE(file, state.recovery.files.end());
    EXPECT_EQ(file->reasons,
              (std::vector<lorq::agent::AgentRecoveryReason>{lorq::agent::AgentRecoveryReason::kLinked}));
    EXPECT_EQ(file->link_target, target.string());

    auto rendered = agent_service_render(*h.service, agents, h.catalog_token, kUserFilesConfig, std::nullopt);
    ASSERT_TRUE(rendered) << rendered.error().message;
    const auto planned = std::find_if(rendered->fragments.begin(), rendered->fragments.end(),
                                      [&](const auto& one) { return one.agent == c.agent && one.role == c.role; });
    ASSERT_NE(planned, rendered->fragments.end());
    EXPECT_EQ(planned->path, link.string());
    EXPECT_NE(planned->content.find("\"" + c.key_member + "\""), std::string::npos) << planned->content;
    EXPECT_NE(planned->content.find("<redacted-api-key>"), std::string::npos) << planned->content;
    EXPECT_EQ(planned->content.find("sk-live-1"), std::string::npos) << planned->content;

    auto shown = agent_service_preview(*h.service, request, std::nullopt);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(),
              operation_error(contract::ErrorCode::kConfigInvalid, c.name + " managed configuration path is unsafe"));
    AgentWriteRequest write;
    write.agents = agents;
    write.catalog_token = h.catalog_token;
    write.model_config = std::string(kUserFilesConfig);
    write.revision_token = earlier->revision_token;
    write.approve_managed_overwrite = earlier->managed_config_drift;
    write.approve_codex_auth_change = earlier->requires_codex_auth_approval;
    write.api_key = contract::SecureBuffer(std::string_view("sk-live-1"));
    EXPECT_FALSE(agent_service_write(*h.service, write, std::nullopt));

    // The link, where it points, the file it points to and its folder are as they were.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(file_text(target), kept);
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_EQ(contract::testing::names_in(link.parent_path()), folder_before);
    EXPECT_EQ(contract::testing::names_in(target.parent_path()), std::vector<std::string>{link.filename().string()});
  }
}

}  // namespace
}  // namespace lorq::agent_engine
