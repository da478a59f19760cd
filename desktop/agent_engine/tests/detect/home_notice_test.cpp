// The line that says which of the account's Agent files a write or cleanup changes while HOME
// points elsewhere, and that it is said before anything changes.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/agent_engine/home_notice.hpp>
#include "desktop_claims.hpp"
#include "detect/detection.hpp"
#include "service/service_operations.hpp"

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::testing::file_text;
using contract::testing::put_file;
using contract::testing::ScratchDir;
using lorq::agent::Agent;

const std::vector<Agent> kAll = {Agent::kClaude, Agent::kOpencode, Agent::kCodex};

// Each case runs against the fixed home /h and a made-up set of variables, so neither the real
// environment nor the disk decides the outcome.
TEST(AgentFilesHomeNotice, NamesTheAccountsFilesOnlyWhileHomePointsElsewhere) {
  const std::vector<std::string> every = {"/h/.claude/settings.json", "/h/.config/opencode/opencode.json",
                                          "/h/.codex/config.toml", "/h/.codex/auth.json"};
  struct Case {
    const char* what;
    // The transparent std::less<> lets the lookup below search with a string_view without building
    // a string first.
    std::map<std::string, std::string, std::less<>> variables;
    std::vector<Agent> agents;
    std::vector<std::string> named;  // empty: no line at all
  };
  // HOME alone doesn't decide it: a line is due when HOME differs from the account's home and at
  // least one chosen Agent's files still lie in that home. "/h/" must compare equal to "/h", and
  // unset HOME counts as no difference.
  const Case cases[] = {
      {"HOME unset", {}, kAll, {}},
      {"HOME the same folder", {{"HOME", "/h"}}, kAll, {}},
      {"HOME the same folder, spelt with a slash", {{"HOME", "/h/"}}, kAll, {}},
      {"HOME elsewhere", {{"HOME", "/scratch"}}, kAll, every},
      {"HOME elsewhere, one Agent", {{"HOME", "/scratch"}}, {Agent::kCodex}, {every[2], every[3]}},
      {"HOME elsewhere, that Agent led elsewhere too",
       {{"HOME", "/scratch"}, {"CLAUDE_CONFIG_DIR", "/scratch/.claude"}},
       {Agent::kClaude},
       {}},
      {"HOME elsewhere, every Agent led elsewhere",
       {{"HOME", "/scratch"},
        {"CLAUDE_CONFIG_DIR", "/scratch/.claude"},
        {"OPENCODE_CONFIG", "/scratch/opencode.json"},
        {"CODEX_HOME", "/scratch/.codex"}},
       kAll,
       {}},
      {"HOME elsewhere, a variable leading into the account's home",
       {{"HOME", "/scratch"}, {"CODEX_HOME", "/h/codex-b"}},
       {Agent::kCodex},
       {"/h/codex-b/config.toml", "/h/codex-b/auth.json"}},
  };
  for (const auto& c : cases) {
    DetectionEnvironment environment;
    environment.home = "/h";
    environment.get_env = [&](std::string_view name) {
      auto found = c.variables.find(name);
      return found == c.variables.end() ? std::string() : found->second;
    };
    const auto line = agent_files_home_notice(environment, c.agents);
    // An empty list of expected paths means no line may be produced, not a line that names
    // nothing. This must be an ASSERT, as the checks below make sense only when both sides agree.
    ASSERT_EQ(line.has_value(), !c.named.empty()) << c.what << ": " << line.value_or("");
    if (!line) continue;
    // Checks both ways over the default paths: those expected must appear, and the others must
    // not. For kCodex alone, the two /h/.codex files are named while the settings.json and
    // opencode.json paths stay out.
    for (const auto& path : every) {
      const bool named = std::find(c.named.begin(), c.named.end(), path) != c.named.end();
      EXPECT_EQ(line->find(path) != std::string::npos, named) << c.what << ": " << path << " in " << *line;
    }
    // Paths outside the default list, such as /h/codex-b/auth.json, are missed by the loop above
    // and are checked here.
    for (const auto& path : c.named) EXPECT_NE(line->find(path), std::string::npos) << c.what << ": " << *line;
    EXPECT_NE(line->find("HOME is /scratch"), std::string::npos) << *line;
    // The line lists the three variables whichever Agents were chosen, so this holds for the cases
    // with one Agent too.
    EXPECT_NE(line->find("CLAUDE_CONFIG_DIR, OPENCODE_CONFIG and CODEX_HOME"), std::string::npos) << *line;
  }
}

// The request uses the one model "m1", which the claims offer by default and the catalog check
// below returns.
constexpr std::string_view kNoticeConfig =
    R"({"version":1,"claude":{"primary":{"model":"m1"},"haiku":{"inherit_primary":true},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"model":"m1"}}})";
// A member unrelated to the model settings gives the file known bytes to compare with before and
// after the write.
const std::string kNoticeSettings = R"({"theme":"dark"})";

// What the sink heard, and the settings file as it was at that moment.
struct Heard {
  std::vector<std::string> lines;
  // Entry i belongs to lines[i], as the sink adds to both on each call. It is optional because
  // that is what file_text's result is kept as here.
  std::vector<std::optional<std::string>> settings_then;
};

// Runs the whole chain of models, preview, write, cleanup preview and cleanup write, since each
// later step needs a token from an earlier one. The sink takes a snapshot of the file on each
// notice, which is what proves the order.
TEST(AgentFilesHomeNotice, WriteAndCleanupSayItBeforeTheyChangeAFile) {
  ScratchDir scratch;
  const fs::path home = scratch / "home";
  const fs::path settings = home / ".claude" / "settings.json";
  for (const char* folder : {".claude", ".config/opencode", ".codex"}) fs::create_directories(home / folder);
  put_file(settings, kNoticeSettings);

  AgentServiceOptions options;
  options.state_dir = scratch / "data" / "agent-transactions";
  options.environment.home = home;
  const std::string elsewhere = (scratch / "elsewhere").string();
  // The path is captured by value because the options, and this function with them, are moved into
  // the service and used long after this statement.
  options.environment.get_env = [elsewhere](std::string_view name) {
    return name == "HOME" ? elsewhere : std::string();
  };
  auto service = *AgentService::open(std::move(options));

  Heard heard;
  // The sink copies the line, as a string_view need not outlive the call, and reads the file
  // inside the callback. Reading it after the write returned would show only the end result.
  set_agent_files_notice_sink([&](std::string_view line) {
    heard.lines.emplace_back(line);
    heard.settings_then.push_back(file_text(settings));
  });
  struct Unset {
    // The sink is shared beyond this test and holds references to its locals. This object is
    // declared after them and so destroyed first, which drops the sink before they go, also when
    // an ASSERT returns early.
    ~Unset() { set_agent_files_notice_sink(nullptr); }
  } unset;

  const CatalogClaims claims = testing::desktop_claims({Agent::kClaude});
  auto models = agent_service_models(*service, claims.agents, claims.models, claims, std::nullopt);
  ASSERT_TRUE(models) << models.error().message;
  auto shown = agent_service_preview(
      *service, AgentConfigRequest{{Agent::kClaude}, {}, models->catalog_token, std::string(kNoticeConfig)},
      std::nullopt);
  ASSERT_TRUE(shown) << shown.error().message;
  // Checked before the write, so that a notice sent too early by the models step or the preview
  // isn't counted as the write's own.
  EXPECT_TRUE(heard.lines.empty()) << "a preview changes nothing";

  AgentWriteRequest request;
  request.agents = {Agent::kClaude};
  request.catalog_token = models->catalog_token;
  request.model_config = std::string(kNoticeConfig);
  // The revision token ties the write to the state the preview saw, so nothing here may touch the
  // settings file between the two calls.
  request.revision_token = shown->revision_token;
  request.api_key = contract::SecureBuffer(std::string_view("sk-notice-1"));
  const CatalogCheck offered = [](const CertifiedCatalog&) -> std::expected<std::vector<std::string>, OperationError> {
    return std::vector<std::string>{"m1"};
  };
  auto written = agent_engine_write(*service, request, offered, std::nullopt);
  ASSERT_TRUE(written) << written.error().message;
  // Exactly one line for the write. The ASSERT also guards the indexing of both vectors below.
  ASSERT_EQ(heard.lines.size(), 1U);
  EXPECT_NE(heard.lines[0].find(settings.string()), std::string::npos) << heard.lines[0];
  // The snapshot still holds the old bytes, so the notice came before the change, and the next
  // check shows that the file did change afterwards.
  EXPECT_EQ(heard.settings_then[0], kNoticeSettings);
  EXPECT_NE(file_text(settings), kNoticeSettings);

  auto cleanup = agent_service_cleanup_preview(*service, Agent::kClaude, std::nullopt);
  ASSERT_TRUE(cleanup) << cleanup.error().message;
  // The cleanup starts from what the write left, not from the original settings, so the comparison
  // needs a fresh baseline.
  const auto before_cleanup = file_text(settings);
  auto cleaned = agent_engine_cleanup_write(*service, Agent::kClaude, cleanup->revision_token,
                                            cleanup->managed_config_drift, std::nullopt);
  ASSERT_TRUE(cleaned) << cleaned.error().message;
  // The count goes from one to two: the cleanup write gives one notice of its own and the cleanup
  // preview none.
  ASSERT_EQ(heard.lines.size(), 2U);
  EXPECT_NE(heard.lines[1].find(settings.string()), std::string::npos) << heard.lines[1];
  EXPECT_EQ(heard.settings_then[1], before_cleanup);
  EXPECT_NE(file_text(settings), before_cleanup);
}

}  // namespace
}  // namespace lorq::agent_engine
