// The Agent methods through `lorq-dev manager`, the way the desktop calls them: a fixture
// home named by the Agents' variables, the router started and signed in against the trial
// relay, the model catalog fetched through it.
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <lorq/agent/canonical_json.hpp>
#include <lorq/agent/strict_json.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/test_support/file_test_support.hpp>
#include <lorq/test_support/model_answers.hpp>
#include <lorq/test_support/temp_dir.hpp>
#include <lorq/test_support/trial_services.hpp>

#include "../harness_support.hpp"
#include "../test_support.hpp"

namespace lorq::manager {
namespace {

namespace fs = std::filesystem;
using contract::Json;
using testing::error_code;

// Gives an empty string for a successful answer, as `error_code` does, so the tests can join the
// two and compare one "CODE message" text. An error is expected to carry its message as a string.
std::string message_of(const Json& answer) {
  return answer.contains("error") ? answer["error"]["message"].get<std::string>() : std::string();
}

// The fixture each test in this file builds for itself: its own folders, trial services and
// manager. No state passes from one test to the next.
struct AgentHarness {
  // Must stay the first member: `data` and `home` are initialised from it, and since members are
  // destroyed in reverse order it outlives whatever works inside the folder.
  testing::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path home = dir.path() / "home";
  std::unique_ptr<testsupport::TrialServices> services;
  std::unique_ptr<testing::Harness> harness;

  // The order of the steps matters: the trial services supply the enrolment, the root certificate
  // and the relay's URL, and all of these must be in place before the manager is built at the end.
  AgentHarness() {
    testsupport::TrialServicesOptions options;
    // The trial services take the present time and not a fixed one, because the harness options
    // below give the manager only arguments and an environment, no clock to match a fixed time.
    options.now = contract::unix_seconds(contract::now_utc());
    auto started = testsupport::TrialServices::start(options);
    // GoogleTest evaluates the streamed message only when the check fails, so `error()` is not
    // asked of a result that holds a value.
    EXPECT_TRUE(started.has_value()) << started.error();
    services = std::move(*started);
    fs::create_directories(data);
    // Enrols into the data folder, which therefore has to exist already, and does so before the
    // manager is built on that folder.
    EXPECT_TRUE(services->enroll_device(data).has_value());
    const fs::path root = dir.path() / "root.pem";
    // The stream is a temporary that closes at the end of the statement, so the whole certificate
    // is on disk before its path is handed over as `--anchor`.
    std::ofstream(root) << services->pki().root_pem();
    // Only claude starts with a folder and a settings file. The opencode and codex paths named
    // below do not exist yet, so the tests also cover Agents without any configuration.
    fs::create_directories(home / ".claude");
    std::ofstream(home / ".claude" / "settings.json") << "{\"theme\":\"dark\"}\n";

    // The listener is held only to learn a port number. It is closed again before the manager is
    // built, since the router has to bind that same port itself.
    testing::Listener probe;
    const std::string listen = "127.0.0.1:" + std::to_string(probe.port);
    probe.close();
    testing::HarnessOptions run;
    run.extra_args = {"--anchor", root.string(), "--relay", services->relay().base_url()};
    // Every path points into the temporary folder, so a test cannot touch the Agent settings of
    // whoever runs it. `OPENCODE_CONFIG` names a file, while the variables of the other two name
    // folders.
    run.env = {{"HOME", home.string()},
               {"CLAUDE_CONFIG_DIR", (home / ".claude").string()},
               {"OPENCODE_CONFIG", (home / ".config" / "opencode" / "opencode.json").string()},
               {"CODEX_HOME", (home / ".codex").string()}};
    harness = std::make_unique<testing::Harness>(data, listen, run);
  }
  ~AgentHarness() {
    // The manager goes first, while the relay it talks to is still running. Leaving this to the
    // member destructors would be too late: they run after this body, and so after `stop()`.
    harness.reset();
    services->stop();
  }
};

// Walks the methods that only read or compute, in the order their data needs: the catalog token
// from `agent.models` feeds `agent.render`. The last file check shows that none of them wrote to
// the user's settings.
TEST(AgentHarness, DetectModelsRenderAndCleanupThroughTheManager) {
  AgentHarness h;
  auto& m = *h.harness;
  ASSERT_EQ(error_code(m.call("router.start", R"({"owner":"desktop"})")), "");

  const Json detect = m.call("agent.detect");
  ASSERT_EQ(error_code(detect), "") << detect.dump();
  const Json& agents = detect["result"]["agents"];
  // Stops the test on a wrong count, because the lines below index the array. The order is fixed
  // as claude, opencode, codex, which is why codex is looked up at index 2.
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0]["agent"], "claude");
  EXPECT_EQ(agents[0]["path"], (h.home / ".claude" / "settings.json").string());
  EXPECT_EQ(agents[2]["agent"], "codex");
  // Claude already has a settings file here and still counts as not managed: what decides is a
  // write by the manager, not the presence of a file.
  for (const auto& agent : agents) EXPECT_EQ(agent["cleanup"]["reason"], "not_managed");

  const Json models =
      m.call("agent.models", R"({"owner":"desktop","agents":["claude","opencode","codex"],"api_key":"sk-harness"})");
  ASSERT_EQ(error_code(models), "") << models.dump();
  // Array comparison is sensitive to order, so this also requires the names sorted. The list is
  // the relay's whole catalog and not only what the selected Agents use: no configuration in this
  // file selects the gemini model.
  EXPECT_EQ(models["result"]["models"],
            Json::array({"claude-haiku-4-5", "claude-sonnet-4-5", "gemini-3.8-flash", "gpt-5", "gpt-5-codex"}));
  // The token is pasted unescaped into the JSON texts below, so this relies on it holding no
  // quotes or backslashes.
  const std::string token = models["result"]["catalog_token"].get<std::string>();
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(models["result"]["api_base_url"], models["result"]["router_base_url"].get<std::string>() + "/v1");
  EXPECT_TRUE(models["result"]["existing"].is_object());
  EXPECT_TRUE(models["result"]["preset"].is_object());

  // Claude's three other roles inherit the primary, so the configuration needs just three catalog
  // models: claude-sonnet-4-5, gpt-5 and gpt-5-codex. A name outside the catalog would not do for
  // the render that follows.
  const std::string config =
      R"({"version":1,"claude":{"primary":{"model":"claude-sonnet-4-5"},"haiku":{"inherit_primary":true},)"
      R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},)"
      R"("opencode":{"default_model":"gpt-5","models":{"gpt-5":{}}},"codex":{"model":"gpt-5-codex"}})";
  // The request carries no `api_key`, yet the manager was given one in `agent.models`. The two
  // searches below show that the fragments hold the placeholder and that the earlier key does not
  // turn up in them.
  const Json render = m.call("agent.render", R"({"agents":["claude","opencode","codex"],"catalog_token":")" + token +
                                                 R"(","model_config":)" + config + "}");
  ASSERT_EQ(error_code(render), "") << render.dump();
  const std::string fragments = render["result"]["fragments"].dump();
  EXPECT_NE(fragments.find("<redacted-api-key>"), std::string::npos);
  EXPECT_EQ(fragments.find("sk-harness"), std::string::npos);
  // Another catalog token: the scope no longer fits.
  const Json scoped = m.call(
      "agent.render", R"({"agents":["claude"],"catalog_token":")" + token + R"(","model_config":)" + config + "}");
  // The token is the very one the render above accepted; only the list of Agents is shorter. A
  // token is thus bound to the selection it was fetched for, and a subset of that selection is
  // refused too.
  EXPECT_EQ(error_code(scoped), "MODEL_CATALOG_STALE");

  // Nothing written yet: nothing to clean.
  const Json cleanup = m.call("agent.cleanup.preview", R"({"agent":"codex"})");
  EXPECT_EQ(error_code(cleanup), "AGENT_NOT_MANAGED");
  EXPECT_EQ(message_of(cleanup), "Agent is not managed by VornelithRouter");

  const std::string summary = m.call("diagnostics.collect")["result"]["summary"].get<std::string>();
  // The searched text stops at the equals sign, so the check asks for a line per Agent without
  // fixing whether the Agent counts as detected.
  EXPECT_NE(summary.find("agent name=claude detected="), std::string::npos) << summary;
  EXPECT_NE(summary.find("agent name=codex detected="), std::string::npos) << summary;
  EXPECT_EQ(summary.find("agents unavailable"), std::string::npos);

  // The user's own file is untouched by all of it.
  std::ifstream settings(h.home / ".claude" / "settings.json");
  // Compares bytes, final line feed included. Parsing the file first would let a rewrite with
  // other spacing pass as untouched.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(settings), {}), "{\"theme\":\"dark\"}\n");
  EXPECT_EQ(error_code(m.call("router.stop")), "");
}

// Every file below `root` with its bytes, leaving out the backups named in `skip`.
std::map<std::string, std::string> snapshot(const fs::path& root, const std::set<std::string>& skip = {}) {
  // Keys are relative to `root` so that two snapshots can be compared as maps. Folders are not
  // recorded, so an empty folder left behind does not count as a difference.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // `skip` is matched by text against the full path, not the relative key. Its entries must be
    // spelled just as the iterator spells them under `root`.
    if (!entry.is_regular_file() || skip.contains(entry.path().string())) continue;
    // Binary mode keeps line ends as they are on every platform, so that a changed line end shows
    // up as a change.
    std::ifstream in(entry.path(), std::ios::binary);
    files[fs::relative(entry.path(), root).string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

using lorq::contract::testing::read_all;

// The whole road of the desktop's Agent section, method by method: after the write each
// Agent's files name the router with the key, after cleanup the home is as it was.
TEST(AgentHarness, WriteThenCleanupReturnsTheHome) {
  AgentHarness h;
  auto& m = *h.harness;
  // The user's own Codex settings, in the form the manager writes config.toml (it rewrites
  // the whole file, without comments, and says so in the preview).
  fs::create_directories(h.home / ".codex");
  std::ofstream(h.home / ".codex" / "config.toml") << "[profiles.fast]\nmodel = 'gpt-5'\n";
  // Taken once the user's files are in place and before the first call to the manager. It holds
  // two files, claude's settings.json and codex's config.toml, and is the reference after the
  // preview, the refused write and the cleanup.
  const auto before = snapshot(h.home);

  const Json started = m.call("router.start", R"({"owner":"desktop"})");
  ASSERT_EQ(error_code(started), "") << started.dump();
  // Built from the address the router reports, not the one the fixture picked, so the URLs
  // expected in the Agents' files follow the running router.
  const std::string router = "http://" + started["result"]["listen_addr"].get<std::string>();
  ASSERT_EQ(error_code(m.call("agent.detect")), "");
  const std::string agents = R"(["claude","opencode","codex"])";
  const Json models = m.call("agent.models", R"({"owner":"desktop","agents":)" + agents + R"(,"api_key":"sk-road"})");
  ASSERT_EQ(error_code(models), "") << models.dump();
  EXPECT_EQ(models["result"]["router_base_url"], router);
  // These two lines pin both ends of the object as it is iterated: a new key sorting before
  // `api_base_url` or after `router_base_url` makes one of them fail.
  EXPECT_EQ(models["result"].begin().key(), "api_base_url");
  EXPECT_EQ((--models["result"].end()).key(), "router_base_url");
  const std::string token = models["result"]["catalog_token"].get<std::string>();
  const std::string config =
      R"({"version":1,"claude":{"primary":{"model":"claude-sonnet-4-5"},"haiku":{"inherit_primary":true},)"
      R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},)"
      R"("opencode":{"default_model":"gpt-5","models":{"gpt-5":{}}},"codex":{"model":"gpt-5-codex"}})";
  // Left without its closing brace on purpose. Each call below appends its own fields and then
  // closes the object: render and preview add just the brace, while write adds the revision token,
  // the approvals and the key first.
  const std::string request =
      R"({"agents":)" + agents + R"(,"catalog_token":")" + token + R"(","model_config":)" + config;
  ASSERT_EQ(error_code(m.call("agent.render", request + "}")), "");

  const Json preview = m.call("agent.preview", request + R"(,"modes":{"claude":"merge","codex":"merge"}})");
  // Modes name every selected Agent or none.
  EXPECT_EQ(error_code(preview), "INVALID_PARAMS") << preview.dump();
  const Json previewed = m.call("agent.preview", request + "}");
  ASSERT_EQ(error_code(previewed), "") << previewed.dump();
  const Json& plan = previewed["result"];
  // Pins the number of top-level fields, so adding one to the preview answer means changing this
  // line deliberately.
  EXPECT_EQ(plan.size(), 10u) << plan.dump();
  EXPECT_EQ(plan["files"][0]["agent"], "claude");
  // The accepted request named no modes, so this is the default for claude.
  EXPECT_EQ(plan["files"][0]["mode"], "merge");
  // Keys reach the wire sorted; a preview never backs up the state file.
  std::vector<std::string> keys;
  for (const auto& [key, value] : plan["files"][0].items()) keys.push_back(key);
  // Compares the exact list in order, so a key that is added, renamed or out of sort order fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "backup_pattern", "backup_required", "backup_sensitive", "format",
                                            "mode", "operation", "path", "preserve_scopes", "preserves", "role",
                                            "warning", "warnings"}));
  EXPECT_TRUE(plan["state_backup"].is_null());
  // No write has happened in this data folder, so the state file would be created and not changed.
  // The write's own answer is checked for the same operation further down.
  EXPECT_EQ(plan["state_change"]["operation"], "create");
  // The preview request has no key, but `agent.models` was given this one; the plan must not
  // repeat it.
  EXPECT_EQ(plan.dump().find("sk-road"), std::string::npos);
  EXPECT_EQ(snapshot(h.home), before) << "the preview changed the home";

  // Left open like `request`, so that each call adds the key and the closing brace. The codex
  // approval is copied from the plan: `dump()` of a boolean yields a bare true or false, which
  // fits straight into the JSON text. Nothing is managed yet, so no overwrite needs approval.
  const std::string write = request + R"(,"revision_token":")" + plan["revision_token"].get<std::string>() +
                            R"(","approve_managed_overwrite":false,"approve_codex_auth_change":)" +
                            plan["requires_codex_auth_approval"].dump();
  // The router's catalog changed since agent.models and lacks Codex's model: nothing is
  // written. With the model back the same preview still holds.
  testsupport::ModelAnswerOptions fewer;
  // Drops gpt-5-codex and the gemini model from the five. The models of claude and opencode are
  // still offered, so codex alone causes the refusal.
  fewer.models = {"claude-sonnet-4-5", "claude-haiku-4-5", "gpt-5"};
  testsupport::add_model_answers(h.services->relay(), fewer);
  const Json gone = m.call("agent.write", write + R"(,"api_key":"sk-road"})");
  EXPECT_EQ(error_code(gone) + " " + message_of(gone), "MODEL_NOT_AVAILABLE A selected model is no longer available");
  // The write is all or nothing across Agents: claude and opencode could have been written with
  // the shorter catalog, yet their files are unchanged as well.
  EXPECT_EQ(snapshot(h.home), before);
  testsupport::add_model_answers(h.services->relay());
  const Json written = m.call("agent.write", write + R"(,"api_key":"sk-road"})");
  ASSERT_EQ(error_code(written), "") << written.dump();
  const Json& result = written["result"];
  ASSERT_EQ(result["agents"].size(), 3u);
  for (const auto& status : result["agents"]) {
    EXPECT_TRUE(status["success"].get<bool>()) << status.dump();
    EXPECT_TRUE(status["error_code"].is_null());
  }
  EXPECT_EQ(result["agents"][0]["agent"], "claude");
  EXPECT_FALSE(result["transaction_id"].get<std::string>().empty());
  EXPECT_EQ(result["state_change"]["role"], "state");
  EXPECT_EQ(result["state_change"]["format"], "json");
  EXPECT_EQ(result["state_change"]["operation"], "create");
  // The state file was just created, so there was no earlier content to back up.
  EXPECT_TRUE(result["state_backup"].is_null());
  EXPECT_EQ(result.dump().find("sk-road"), std::string::npos);
  // The backups the write and the cleanup make stay beside the files: the home is compared
  // without them.
  std::set<std::string> backups;
  for (const auto& status : result["agents"]) {
    for (const auto& backup : status["backups"]) backups.insert(backup.get<std::string>());
  }
  // One backup for each file that existed before the write: claude's settings.json and codex's
  // config.toml. The opencode.json and auth.json files are new and have nothing to save.
  EXPECT_EQ(backups.size(), 2u) << result.dump();

  const Json claude = Json::parse(read_all(h.home / ".claude" / "settings.json"));
  EXPECT_EQ(claude["theme"], "dark");
  EXPECT_EQ(claude["env"]["ANTHROPIC_BASE_URL"], router);
  // Searches the whole `env` object, so the check does not depend on which variable carries the
  // key.
  EXPECT_NE(claude["env"].dump().find("sk-road"), std::string::npos) << claude.dump();
  const std::string opencode = read_all(h.home / ".config" / "opencode" / "opencode.json");
  // Opencode and codex are given the router's URL with `/v1` added, while claude's base URL above
  // is the bare router address.
  EXPECT_NE(opencode.find(router + "/v1"), std::string::npos) << opencode;
  EXPECT_NE(opencode.find("sk-road"), std::string::npos);
  const std::string codex = read_all(h.home / ".codex" / "config.toml");
  EXPECT_NE(codex.find(router + "/v1"), std::string::npos) << codex;
  // The user's own profile has to survive the rewrite of the whole file, or the cleanup could not
  // bring back the original bytes.
  EXPECT_NE(codex.find("[profiles.fast]"), std::string::npos) << codex;
  EXPECT_NE(read_all(h.home / ".codex" / "auth.json").find("sk-road"), std::string::npos);
  // The same preview a second time: its files have changed since.
  EXPECT_EQ(error_code(m.call("agent.write", write + R"(,"api_key":"sk-road"})")), "PREVIEW_STALE");

  // The cleanup methods take one Agent at a time, so each gets its own preview and revision token.
  // The Agents still waiting stay managed in the meantime.
  for (const std::string agent : {"claude", "opencode", "codex"}) {
    SCOPED_TRACE(agent);
    const Json cleanup = m.call("agent.cleanup.preview", R"({"agent":")" + agent + R"("})");
    ASSERT_EQ(error_code(cleanup), "") << cleanup.dump();
    // The files are as the write left them, so there is no drift, and the cleanup below goes
    // through without approval to overwrite.
    EXPECT_FALSE(cleanup["result"]["managed_config_drift"].get<bool>());
    const Json cleaned = m.call("agent.cleanup.write", R"({"agent":")" + agent + R"(","revision_token":")" +
                                                           cleanup["result"]["revision_token"].get<std::string>() +
                                                           R"(","approve_managed_overwrite":false})");
    ASSERT_EQ(error_code(cleaned), "") << cleaned.dump();
    EXPECT_EQ(cleaned["result"]["agents"][0]["agent"], agent);
    // The cleanup makes backups of its own. Without adding them to the set they would appear in
    // the final snapshot as files that were not there before.
    for (const auto& backup : cleaned["result"]["agents"][0]["backups"]) backups.insert(backup.get<std::string>());
  }
  // Checks that each reported path is a real file. Leaving them out of the snapshot then hides
  // backups that exist, and not a path that was merely reported.
  for (const auto& backup : backups) EXPECT_TRUE(fs::is_regular_file(backup)) << backup;
  // Stricter than a check that the key is gone: opencode.json and auth.json, which the write
  // created, must have been removed, and the user's two files must match byte for byte.
  EXPECT_EQ(snapshot(h.home, backups), before);
  // The cleanup also ends the managed state, so a second one finds nothing to do.
  EXPECT_EQ(error_code(m.call("agent.cleanup.preview", R"({"agent":"claude"})")), "AGENT_NOT_MANAGED");
  EXPECT_EQ(error_code(m.call("router.stop")), "");
}

// A record of an earlier version keeps no digests of what its write put there: the key the
// cleanup methods are given (the desktop's stored one) is what tells our token from the
// user's in a file changed since, and without one the token stays, owner-only.
TEST(AgentHarness, AnEarlierRecordIsJudgedByTheKeyTheCleanupIsGiven) {
  AgentHarness h;
  auto& m = *h.harness;
  ASSERT_EQ(error_code(m.call("router.start", R"({"owner":"desktop"})")), "");
  const Json models = m.call("agent.models", R"({"owner":"desktop","agents":["claude"],"api_key":"sk-road"})");
  ASSERT_EQ(error_code(models), "") << models.dump();
  const std::string request =
      R"({"agents":["claude"],"catalog_token":")" + models["result"]["catalog_token"].get<std::string>() +
      R"(","model_config":{"version":1,"claude":{"primary":{"model":"claude-sonnet-4-5"},)"
      R"("haiku":{"inherit_primary":true},"sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}}})";
  const Json previewed = m.call("agent.preview", request + "}");
  ASSERT_EQ(error_code(previewed), "") << previewed.dump();
  const Json written = m.call("agent.write", request + R"(,"revision_token":")" +
                                                 previewed["result"]["revision_token"].get<std::string>() +
                                                 R"(","approve_managed_overwrite":false,)"
                                                 R"("approve_codex_auth_change":false,"api_key":"sk-road"})");
  ASSERT_EQ(error_code(written), "") << written.dump();

  // The record as an earlier version wrote it, and a setting of the user's added since.
  const fs::path record = h.data / "agent-transactions" / "last-applied-model-config.json";
  // Decoded into a tree whose objects are lists of name and value pairs, hence the loop over
  // `members` to find "agents" instead of a lookup by key.
  auto state = agent::decode_json_value(read_all(record));
  ASSERT_TRUE(state.has_value());
  for (auto& [name, agent] : state->members) {
    if (name != "agents") continue;
    for (auto& [agent_name, managed] : agent.members) {
      // Removes only these three fields from each Agent's entry. The rest of the record stays, so
      // the Agent still counts as managed and the cleanup can start from it.
      std::erase_if(managed.members, [](const auto& member) {
        return member.first == "owned_values" || member.first == "owned_origins" || member.first == "written_values";
      });
    }
  }
  // The manager keeps running while its record is replaced, so the previews below depend on it
  // reading the file from disk again.
  contract::testing::put_file(record, agent::canonical_json_bytes(*state).value());
  const fs::path settings = h.home / ".claude" / "settings.json";
  Json edited = Json::parse(read_all(settings));
  edited["theme"] = "dark";
  contract::testing::put_file(settings, edited.dump());

  const Json keyless = m.call("agent.cleanup.preview", R"({"agent":"claude"})");
  ASSERT_EQ(error_code(keyless), "") << keyless.dump();
  // Without a key the preview still succeeds. It names the token as a path it will keep, since it
  // cannot tell whether the value is the manager's or the user's.
  EXPECT_EQ(keyless["result"]["kept_paths"], Json::array({"env.ANTHROPIC_AUTH_TOKEN"}));
  const Json keyed = m.call("agent.cleanup.preview", R"({"agent":"claude","api_key":"sk-road"})");
  ASSERT_EQ(error_code(keyed), "") << keyed.dump();
  // With the key the token is recognised and nothing is kept back. The field is then absent
  // altogether, not an empty array.
  EXPECT_FALSE(keyed["result"].contains("kept_paths")) << keyed.dump();
  EXPECT_EQ(keyed.dump().find("sk-road"), std::string::npos);
  // The write must be given the key its preview was.
  const std::string write = R"({"agent":"claude","revision_token":")" +
                            keyed["result"]["revision_token"].get<std::string>() +
                            R"(","approve_managed_overwrite":true)";
  // The revision token is the same in both calls. Leaving out the key makes it stale, and the next
  // call succeeds with it, so the refused attempt did not use it up.
  EXPECT_EQ(error_code(m.call("agent.cleanup.write", write + "}")), "PREVIEW_STALE");
  const Json cleaned = m.call("agent.cleanup.write", write + R"(,"api_key":"sk-road"})");
  ASSERT_EQ(error_code(cleaned), "") << cleaned.dump();
  const Json left = Json::parse(read_all(settings));
  // Compares the whole document, so `env` must be gone entirely; an empty object left in its place
  // would fail.
  EXPECT_EQ(left, Json({{"theme", "dark"}}));
  EXPECT_EQ(error_code(m.call("router.stop")), "");
}

// One line per refusal, each with its exact public message, through the manager.
TEST(AgentHarness, ParameterRefusalTable) {
  // One manager serves all rows, and the router is never started: these refusals come without it.
  // A row that succeeded could change the state that later rows rely on.
  AgentHarness h;
  auto& m = *h.harness;
  // `params` is raw JSON text, so a row can hold a wrong type, a null or a missing field as it
  // would arrive from a caller.
  struct Case {
    std::string method;
    std::string params;
    std::string answer;  // "CODE message"
  };
  // Where a row has several faults, its answer shows which check comes first. For
  // `agent.cleanup.write` with agent "x" and a blank revision token, the missing approval is
  // reported; once that is given, the blank token; and only with a token present, the unsupported
  // Agent "Codex". Reordering the checks in a handler therefore changes these answers. Agent names
  // are case-sensitive throughout.
  const std::vector<Case> cases = {
      {"agent.detect", R"({"x":1})", "INVALID_PARAMS invalid method parameters"},
      {"agent.models", R"({"owner":"desktop","agents":[],"api_key":""})",
       "INVALID_PARAMS at least one Agent must be selected"},
      {"agent.models", R"({"owner":"desktop","agents":["claude","Claude"],"api_key":"k"})",
       "INVALID_PARAMS unsupported Agent selection"},
      {"agent.models", R"({"owner":"desktop","agents":["codex","codex"],"api_key":"k"})",
       "INVALID_PARAMS duplicate Agent selection"},
      {"agent.models", R"({"owner":"desktop","agents":["claude"],"api_key":""})",
       "INVALID_PARAMS bounded api_key is required"},
      {"agent.render", R"({"agents":[],"modes":{"claude":"merge"},"catalog_token":"","model_config":{}})",
       "INVALID_PARAMS modes are supported only by Agent preview and write"},
      {"agent.render", R"({"agents":["claude"],"catalog_token":"  ","model_config":{}})",
       "INVALID_PARAMS catalog_token is required"},
      {"agent.render", R"({"agents":["claude"],"catalog_token":"t","model_config":[]})",
       "INVALID_PARAMS model_config must be a bounded JSON object"},
      // No catalog was ever fetched in this data folder: no signing key yet.
      {"agent.render", R"({"agents":["claude"],"catalog_token":"t","model_config":{}})",
       "MODEL_STATE_INVALID Agent model state is invalid"},
      {"agent.cleanup.preview", R"({"agent":"Codex"})", "INVALID_PARAMS unsupported Agent selection"},
      {"agent.cleanup.preview", R"({"agent":"codex","api_key":""})",
       "INVALID_PARAMS api_key must be bounded when given"},
      {"agent.cleanup.write", R"({"agent":"x","revision_token":" "})",
       "INVALID_PARAMS approve_managed_overwrite is required"},
      {"agent.cleanup.write", R"({"agent":"x","revision_token":" ","approve_managed_overwrite":false})",
       "INVALID_PARAMS revision_token is required"},
      {"agent.cleanup.write", R"({"agent":"Codex","revision_token":"t","approve_managed_overwrite":true})",
       "INVALID_PARAMS unsupported Agent selection"},
      {"agent.cleanup.write", R"({"agent":"codex","revision_token":"t","approve_managed_overwrite":false})",
       "AGENT_NOT_MANAGED Agent is not managed by VornelithRouter"},
      {"agent.preview", R"({"agents":[],"catalog_token":"t","model_config":{}})",
       "INVALID_PARAMS at least one Agent must be selected"},
      {"agent.preview", R"({"agents":["claude"],"catalog_token":"t","model_config":{},"modes":{"claude":"Merge"}})",
       "INVALID_PARAMS unsupported Agent mode"},
      {"agent.preview", R"({"agents":"claude","catalog_token":"t","model_config":{}})",
       "INVALID_PARAMS invalid method parameters"},
      {"agent.preview", R"({"agents":["claude"],"catalog_token":"t","model_config":"{}"})",
       "INVALID_PARAMS model_config must be a bounded JSON object"},
      // The approvals come first, whatever else is wrong.
      {"agent.write",
       R"({"agents":[],"catalog_token":"","model_config":[],"revision_token":"","api_key":"",)"
       R"("approve_managed_overwrite":true})",
       "INVALID_PARAMS write approval fields are required"},
      {"agent.write",
       R"({"agents":["claude"],"catalog_token":"t","model_config":{},"revision_token":"r",)"
       R"("api_key":"k","approve_managed_overwrite":null,"approve_codex_auth_change":false})",
       "INVALID_PARAMS write approval fields are required"},
      {"agent.write",
       R"({"agents":["Claude"],"catalog_token":"t","model_config":{},"revision_token":"r",)"
       R"("api_key":"k","approve_managed_overwrite":false,"approve_codex_auth_change":false})",
       "INVALID_PARAMS unsupported Agent selection"},
      {"agent.write",
       R"({"agents":["claude"],"catalog_token":" ","model_config":{},"revision_token":"r",)"
       R"("api_key":"k","approve_managed_overwrite":false,"approve_codex_auth_change":false})",
       "INVALID_PARAMS catalog_token is required"},
      {"agent.write",
       R"({"agents":["claude"],"catalog_token":"t","model_config":{},"revision_token":" \t",)"
       R"("api_key":"k","approve_managed_overwrite":false,"approve_codex_auth_change":false})",
       "INVALID_PARAMS revision_token and bounded api_key are required"},
      {"agent.write",
       R"({"agents":["claude"],"catalog_token":"t","model_config":{},"revision_token":"r",)"
       R"("api_key":"","approve_managed_overwrite":false,"approve_codex_auth_change":false})",
       "INVALID_PARAMS revision_token and bounded api_key are required"},
      {"agent.write",
       R"({"agents":["claude"],"catalog_token":"t","model_config":{},"revision_token":"r",)"
       R"("api_key":"k","approve_managed_overwrite":false,"approve_codex_auth_change":false,)"
       R"("modes":{"claude":"replace"}})",
       "INVALID_PARAMS unsupported Agent mode"},
      {"agent.write",
       R"({"agents":["claude"],"catalog_token":"t","model_config":{},"revision_token":"r",)"
       R"("api_key":"k","approve_managed_overwrite":false,"approve_codex_auth_change":false,)"
       R"("approve_rebuild":["codex","codex"]})",
       "INVALID_PARAMS invalid rebuild approval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    const Json answer = m.call(c.method, c.params);
    // A non-fatal check, so one wrong row does not hide the ones after it. A call that succeeded
    // by mistake would yield a single space, which matches no row.
    EXPECT_EQ(error_code(answer) + " " + message_of(answer), c.answer);
  }
}

}  // namespace
}  // namespace lorq::manager
