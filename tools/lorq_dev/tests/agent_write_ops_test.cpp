// The Agent write road through `lorq-dev agent` against fixture homes: models, preview and
// write of all three Agents (files, last-applied record, backups, modes, a second round
// that changes nothing) and the refusals that leave every file as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <lorq/contract/json.hpp>
#include <lorq/test_support/file_test_support.hpp>

#include <gtest/gtest.h>

#include "agent_driver.hpp"

namespace {

namespace fs = std::filesystem;
using lorq::contract::Json;
using lorq::contract::testing::backups_of;
using lorq_dev_test::agent_request;
using lorq_dev_test::run_agent_driver;
using lorq_dev_test::snapshot;

constexpr std::string_view kApiKey = "sk-live-5f3a9c";

const Json kConfig =
    Json::parse(R"({"version":1,"claude":{"primary":{"model":"m1"},"haiku":{"inherit_primary":true},)"
                R"("sonnet":{"inherit_primary":true},"opus":{"model":"m2"}},)"
                R"("opencode":{"default_model":"m1","models":{"m1":{},"m2":{}}},"codex":{"model":"m2"}})");

using Scratch = lorq_dev_test::ServiceScratch;

Json run_one(const std::string& op, const Json& args) {
  auto result = run_agent_driver({agent_request(op, args)});
  EXPECT_EQ(result.exit_code, 0);
  return result.answers.empty() ? Json() : result.answers[0];
}

Json result_of(const std::string& op, const Json& args) {
  Json answer = run_one(op, args);
  EXPECT_TRUE(answer.contains("result")) << op << ": " << answer.dump();
  return answer.contains("result") ? answer["result"] : Json::object();
}

std::string error_of(const Json& answer) {
  if (!answer.contains("error")) return "no error: " + answer.dump();
  return answer["error"]["code"].get<std::string>() + " " + answer["error"]["message"].get<std::string>();
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The user's own files before the first write: each Agent has one, none holds a key.
struct Fixture {
  Scratch scratch;
  fs::path claude = scratch.home() / ".claude" / "settings.json";
  fs::path opencode = scratch.home() / ".config" / "opencode" / "opencode.json";
  fs::path codex_config = scratch.home() / ".codex" / "config.toml";
  fs::path codex_auth = scratch.home() / ".codex" / "auth.json";
  const std::string claude_text = R"({"theme":"dark","env":{"MY_VAR":"1"}})";
  const std::string opencode_text = R"({"theme":"system"})";
  const std::string codex_text = "approval_policy = \"never\"\n";

  Fixture() {
    scratch.write(".claude/settings.json", claude_text);
    scratch.write(".config/opencode/opencode.json", opencode_text);
    scratch.write(".codex/config.toml", codex_text);
  }

  std::string catalog_token(const std::string& owner = "desktop") {
    Json models = result_of(
        "models",
        scratch.args({{"agents", {"claude", "opencode", "codex"}}, {"models", {"m1", "m2"}}, {"owner", owner}}));
    return models.value("catalog_token", "");
  }
  Json preview(const std::string& catalog_token) {
    return result_of("preview", scratch.args({{"agents", {"claude", "opencode", "codex"}},
                                              {"catalog_token", catalog_token},
                                              {"model_config", kConfig}}));
  }
  Json write_args(const std::string& catalog_token, const Json& preview) {
    return scratch.args({{"agents", {"claude", "opencode", "codex"}},
                         {"catalog_token", catalog_token},
                         {"model_config", kConfig},
                         {"revision_token", preview.value("revision_token", "")},
                         {"approve_managed_overwrite", preview.value("managed_config_drift", false)},
                         {"approve_codex_auth_change", preview.value("requires_codex_auth_approval", false)},
                         {"api_key", kApiKey}});
  }
};

std::vector<std::string> effects_of(const Json& preview) {
  std::vector<std::string> out;
  for (const auto& file : preview["files"]) {
    out.push_back(file["agent"].get<std::string>() + " " + file["role"].get<std::string>() + " " +
                  file["operation"].get<std::string>());
  }
  return out;
}

TEST(AgentWriteOps, AFullRoundWritesAllThreeAgents) {
  Fixture f;
  const std::string catalog = f.catalog_token();
  ASSERT_FALSE(catalog.empty());
  const auto before = snapshot(f.scratch.home());
  const Json first = f.preview(catalog);
  ASSERT_FALSE(first.value("revision_token", "").empty()) << first.dump();
  EXPECT_EQ(snapshot(f.scratch.home()), before);
  EXPECT_EQ(effects_of(first), (std::vector<std::string>{"claude config replace", "opencode config replace",
                                                         "codex config replace", "codex auth create"}));
  EXPECT_EQ(first["state_change"]["operation"], "create");
  EXPECT_EQ(first["managed_config_drift"], false);
  EXPECT_EQ(first.dump().find(kApiKey), std::string::npos);

  const Json written = result_of("write", f.write_args(catalog, first));
  ASSERT_EQ(written["agents"].size(), 3u) << written.dump();
  for (const auto& status : written["agents"]) EXPECT_EQ(status["success"], true) << status.dump();
  EXPECT_EQ(written["state_change"]["operation"], "create");
  EXPECT_EQ(written.dump().find(kApiKey), std::string::npos);

  // The user's own keys stay; the key lands where each Agent reads it.
  const std::string claude = text_of(f.claude);
  EXPECT_NE(claude.find("\"theme\": \"dark\""), std::string::npos) << claude;
  EXPECT_NE(claude.find("MY_VAR"), std::string::npos);
  EXPECT_NE(claude.find(kApiKey), std::string::npos);
  EXPECT_NE(text_of(f.opencode).find(kApiKey), std::string::npos);
  EXPECT_NE(text_of(f.codex_auth).find(kApiKey), std::string::npos);
  EXPECT_NE(text_of(f.codex_config).find("approval_policy"), std::string::npos);
  EXPECT_EQ(text_of(f.codex_config).find(kApiKey), std::string::npos);
  // Owner-only where the key is, whatever the file allowed before; config.toml keeps its mode.
  EXPECT_EQ(mode_of(f.claude), 0600u);
  EXPECT_EQ(mode_of(f.opencode), 0600u);
  EXPECT_EQ(mode_of(f.codex_auth), 0600u);
  EXPECT_EQ(mode_of(f.codex_config), 0644u);
  // One owner-only backup of each file that existed, holding its former bytes.
  for (const auto& [path, original] : std::vector<std::pair<fs::path, std::string>>{
           {f.claude, f.claude_text}, {f.opencode, f.opencode_text}, {f.codex_config, f.codex_text}}) {
    auto backups = backups_of(path);
    ASSERT_EQ(backups.size(), 1u) << path;
    EXPECT_EQ(text_of(backups[0]), original);
    EXPECT_EQ(mode_of(backups[0]), 0600u);
  }
  EXPECT_TRUE(backups_of(f.codex_auth).empty());
  const fs::path sidecar = f.scratch.state() / "last-applied-model-config.json";
  EXPECT_EQ(mode_of(sidecar), 0600u);
  EXPECT_EQ(text_of(sidecar).find(kApiKey), std::string::npos);
  EXPECT_FALSE(fs::exists(f.scratch.state() / "agent-write-journal.json"));
  const Json detected = result_of("service-open", f.scratch.args());
  for (const auto& agent : detected["agents"]) {
    EXPECT_EQ(agent["cleanup"], (Json{{"managed", true}, {"available", true}})) << agent.dump();
  }

  // The first token described the files as they were.
  const auto after = snapshot(f.scratch.home());
  EXPECT_EQ(error_of(run_one("write", f.write_args(catalog, first))),
            "PREVIEW_STALE Agent configuration changed after preview");
  EXPECT_EQ(snapshot(f.scratch.home()), after);

  // A second preview of the same configuration: nothing drifted, nothing to add.
  const Json second = f.preview(catalog);
  EXPECT_EQ(second["managed_config_drift"], false);
  EXPECT_EQ(second["drifted_agents"], Json::array());
  EXPECT_EQ(second["managed_collisions"], Json::array());
  EXPECT_EQ(second["fragments"], first["fragments"]);
  EXPECT_EQ(effects_of(second), (std::vector<std::string>{"claude config replace", "opencode config replace",
                                                          "codex config replace", "codex auth replace"}));
  EXPECT_EQ(second["state_change"]["operation"], "replace");
  EXPECT_NE(second["revision_token"], first["revision_token"]);
  // Writing it again gives the same bytes.
  std::map<fs::path, std::string> contents;
  for (const auto& path : {f.claude, f.opencode, f.codex_config, f.codex_auth}) contents[path] = text_of(path);
  // The record the same but for where each file now stands: a write replaces the file, so
  // its device, inode and change time are the new file's.
  const auto record_but_identity = [&] {
    Json record = Json::parse(text_of(sidecar));
    for (auto& [agent, entry] : record["agents"].items()) {
      for (auto& file : entry["files"]) {
        for (const char* key : {"written_device", "written_inode", "written_ctime"}) file.erase(key);
      }
    }
    return record;
  };
  const Json record = record_but_identity();
  const Json again = result_of("write", f.write_args(catalog, second));
  EXPECT_EQ(again["state_change"]["operation"], "replace");
  for (const auto& [path, text] : contents) EXPECT_EQ(text_of(path), text) << path;
  EXPECT_EQ(record_but_identity(), record);
}

// Each case changes one thing between the preview and the write; the write is refused and
// the home is as the change left it.
TEST(AgentWriteOps, RefusedWritesLeaveEveryFileAsItWas) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, Json& write)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one flipped character",
       [](Fixture&, Json& write) {
         std::string token = write["revision_token"];
         token[token.size() / 3] = token[token.size() / 3] == 'A' ? 'B' : 'A';
         write["revision_token"] = token;
       },
       "PREVIEW_STALE Agent configuration changed after preview"},
      {"one character more",
       [](Fixture&, Json& write) { write["revision_token"] = write["revision_token"].get<std::string>() + "A"; },
       "PREVIEW_STALE Agent configuration changed after preview"},
      {"a hand edit after the preview",
       [](Fixture& f, Json&) { f.scratch.write(".claude/settings.json", R"({"theme":"light"})"); },
       "PREVIEW_STALE Agent configuration changed after preview"},
      {"another catalog owner", [](Fixture& f, Json& write) { write["catalog_token"] = f.catalog_token("cli"); },
       "PREVIEW_STALE Agent configuration changed after preview"},
      {"drift approved without drift", [](Fixture&, Json& write) { write["approve_managed_overwrite"] = true; },
       "MANAGED_CONFIG_DRIFT managed Agent configuration drift approval does not match preview"},
      {"Codex approval flipped",
       [](Fixture&, Json& write) {
         write["approve_codex_auth_change"] = !write["approve_codex_auth_change"].get<bool>();
       },
       "INVALID_PARAMS Codex authentication approval does not match preview"},
      {"a model gone from the router", [](Fixture&, Json& write) { write["available_models"] = {"m1"}; },
       "MODEL_NOT_AVAILABLE a selected model is no longer available"},
      {"a rebuild nobody asked for", [](Fixture&, Json& write) { write["approve_rebuild"] = {"claude"}; },
       "INVALID_PARAMS rebuild approval must exactly match rebuild Agents"},
      {"the selection narrowed", [](Fixture&, Json& write) { write["agents"] = {"claude"}; },
       "MODEL_CATALOG_STALE model catalog Agent scope changed"},
  };
  // A refused write changes nothing, so the cases share one home, each with a preview of
  // its own.
  Fixture f;
  const std::string catalog = f.catalog_token();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json write = f.write_args(catalog, f.preview(catalog));
    c.change(f, write);
    const auto before = snapshot(f.scratch.home());
    EXPECT_EQ(error_of(run_one("write", write)), c.expected);
    EXPECT_EQ(snapshot(f.scratch.home()), before);
    EXPECT_FALSE(fs::exists(f.scratch.state() / "last-applied-model-config.json"));
  }
}

// opencode reads opencode.jsonc whenever it is there: a migration ends with opencode.json alone.
TEST(AgentWriteOps, ADefaultJsoncFileIsMigratedWhole) {
  Scratch scratch;
  const std::string jsonc_text = "// mine\n{\"theme\": \"dark\"}\n";
  scratch.write(".config/opencode/opencode.jsonc", jsonc_text);
  const fs::path folder = scratch.home() / ".config" / "opencode";
  const Json config = Json::parse(R"({"version":1,"opencode":{"default_model":"m1","models":{"m1":{}}}})");
  const std::string catalog =
      result_of("models", scratch.args({{"agents", {"opencode"}}, {"models", {"m1"}}})).value("catalog_token", "");
  const Json request = scratch.args({{"agents", {"opencode"}}, {"catalog_token", catalog}, {"model_config", config}});
  auto write_of = [&](const Json& preview) {
    Json write = request;
    write["revision_token"] = preview["revision_token"];
    write["api_key"] = kApiKey;
    return result_of("write", write);
  };

  const Json first = result_of("preview", request);
  // The preview lists both effects: the new opencode.json, and the .jsonc removed with its backup.
  ASSERT_EQ(first["files"].size(), 2u) << first.dump();
  EXPECT_EQ(first["files"][0]["path"], (folder / "opencode.json").string());
  EXPECT_EQ(first["files"][0]["operation"], "create");
  EXPECT_EQ(first["files"][1]["path"], (folder / "opencode.jsonc").string());
  EXPECT_EQ(first["files"][1]["operation"], "delete");
  EXPECT_EQ(first["files"][1]["backup_pattern"], (folder / "opencode.jsonc").string() + ".bak-<timestamp>-<random>");
  const Json written = write_of(first);
  EXPECT_EQ(written["agents"][0]["changed"],
            (Json{(folder / "opencode.json").string(), (folder / "opencode.jsonc").string()}));
  EXPECT_FALSE(fs::exists(folder / "opencode.jsonc"));
  const std::string migrated = text_of(folder / "opencode.json");
  EXPECT_NE(migrated.find("\"theme\": \"dark\""), std::string::npos) << migrated;
  EXPECT_NE(migrated.find(kApiKey), std::string::npos);
  const auto backups = backups_of(folder / "opencode.jsonc");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(text_of(backups[0]), jsonc_text);
  EXPECT_EQ(written["agents"][0]["backups"], (Json{backups[0].string()}));

  // The next round merges into opencode.json in place.
  const Json second = result_of("preview", request);
  ASSERT_EQ(second["files"].size(), 1u) << second.dump();
  EXPECT_EQ(second["files"][0]["path"], (folder / "opencode.json").string());
  EXPECT_EQ(second["files"][0]["operation"], "replace");
  EXPECT_EQ(second["files"][0]["warning"], "");
  EXPECT_EQ(write_of(second)["agents"][0]["success"], true);
  EXPECT_EQ(text_of(folder / "opencode.json"), migrated);
}

// A settings file that does not parse is replaced whole once the rebuild is approved; its
// bytes stay in the backup.
TEST(AgentWriteOps, ARebuildReplacesABrokenFileOnceApproved) {
  Scratch scratch;
  const std::string broken = R"({"theme": "dark",)";
  scratch.write(".claude/settings.json", broken);
  const fs::path settings = scratch.home() / ".claude" / "settings.json";
  const Json config = Json::parse(R"({"version":1,"claude":{"primary":{"model":"m1"},"haiku":{"inherit_primary":true},)"
                                  R"("sonnet":{"inherit_primary":true},"opus":{"model":"m1"}}})");
  const std::string catalog =
      result_of("models", scratch.args({{"agents", {"claude"}}, {"models", {"m1"}}})).value("catalog_token", "");
  Json request = scratch.args({{"agents", {"claude"}}, {"catalog_token", catalog}, {"model_config", config}});
  EXPECT_EQ(error_of(run_one("preview", request)), "CONFIG_INVALID Claude Code configuration is invalid");
  request["modes"] = {{"claude", "rebuild"}};
  const Json preview = result_of("preview", request);
  ASSERT_EQ(preview["files"].size(), 1u) << preview.dump();
  EXPECT_EQ(preview["files"][0]["mode"], "rebuild");
  Json write = request;
  write["revision_token"] = preview["revision_token"];
  write["api_key"] = kApiKey;
  EXPECT_EQ(error_of(run_one("write", write)), "INVALID_PARAMS rebuild approval must exactly match rebuild Agents");
  EXPECT_EQ(text_of(settings), broken);
  write["approve_rebuild"] = {"claude"};
  EXPECT_EQ(result_of("write", write)["agents"][0]["success"], true);
  const std::string rebuilt = text_of(settings);
  EXPECT_EQ(rebuilt.find("theme"), std::string::npos) << rebuilt;
  EXPECT_NE(rebuilt.find(kApiKey), std::string::npos);
  const auto backups = backups_of(settings);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(text_of(backups[0]), broken);
}

}  // namespace

namespace {

// settings.json's env takes our keys only as an object: any other kind is refused at the
// preview, with the file untouched, so that no preview is shown that no write can carry
// out. Absent and null are merged as an empty env.
TEST(AgentWriteOps, AClaudeEnvThatIsNotAnObjectIsRefusedAtThePreview) {
  struct Case {
    const char* name;
    std::string env;  // the member's JSON text; empty: no env member
    bool written;
  };
  const Case cases[] = {
      {"an array", R"(["A=1"])", false},
      {"a string", R"("A=1")", false},
      {"a number", "1", false},
      {"a boolean", "true", false},
      {"an empty array", "[]", false},
      {"null", "null", true},
      {"an object", R"({"A":"1"})", true},
      {"absent", "", true},
  };
  const Json config = Json::parse(R"({"version":1,"claude":{"primary":{"model":"m1"},"haiku":{"inherit_primary":true},)"
                                  R"("sonnet":{"inherit_primary":true},"opus":{"model":"m1"}}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    const std::string text = c.env.empty() ? R"({"theme":"dark"})" : R"({"theme":"dark","env":)" + c.env + "}";
    scratch.write(".claude/settings.json", text);
    const fs::path settings = scratch.home() / ".claude" / "settings.json";
    const std::string catalog =
        result_of("models", scratch.args({{"agents", {"claude"}}, {"models", {"m1"}}})).value("catalog_token", "");
    const Json request = scratch.args({{"agents", {"claude"}}, {"catalog_token", catalog}, {"model_config", config}});
    const Json preview = run_one("preview", request);
    if (!c.written) {
      EXPECT_EQ(error_of(preview), "CONFIG_INVALID Claude Code env setting is not an object");
      EXPECT_EQ(text_of(settings), text);
      EXPECT_TRUE(backups_of(settings).empty());
      continue;
    }
    ASSERT_TRUE(preview.contains("result")) << preview.dump();
    Json write = request;
    write["revision_token"] = preview["result"]["revision_token"];
    write["api_key"] = kApiKey;
    EXPECT_EQ(result_of("write", write)["agents"][0]["success"], true);
    const Json merged = Json::parse(text_of(settings));
    EXPECT_EQ(merged["theme"], "dark");
    EXPECT_EQ(merged["env"]["ANTHROPIC_AUTH_TOKEN"], kApiKey);
    if (c.env.starts_with("{")) {
      EXPECT_EQ(merged["env"]["A"], "1");
    }
  }
}

}  // namespace

namespace {

// A model configuration of `bytes` compact bytes: opencode's model options filled with
// strings of the longest length a string may have.
Json config_of_size(std::size_t bytes) {
  Json config = Json::parse(R"({"version":1,"opencode":{"default_model":"m1","models":{"m1":{"options":{}}}}})");
  Json& options = config["opencode"]["models"]["m1"]["options"];
  for (int i = 0; lorq::contract::to_compact(config).size() < bytes; ++i) {
    const std::size_t room = bytes - lorq::contract::to_compact(config).size();
    const std::string name = "o" + std::to_string(100000 + i);
    // A member costs its name, quotes, colon and comma besides its text.
    const std::size_t overhead = name.size() + 6;
    if (room <= overhead) break;
    options[name] = std::string(std::min<std::size_t>(16000, room - overhead), 'x');
  }
  return config;
}

// The revision token binds the configuration by its digest, so its size is not the token's
// limit: configurations far above what a token could carry whole are previewed and
// written. Near the 2 MiB document limit the rendered files pass their own 2 MiB limit,
// and the preview says that.
TEST(AgentWriteOps, ALargeModelConfigurationIsPreviewedAndWritten) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::string refused;  // empty: previewed and written
  };
  const Case cases[] = {
      {"200 KB", 200'000, ""},
      {"1 MB", 1'000'000, ""},
      {"near the document limit", 2'097'152 - 4096, "MODEL_CONFIG_INVALID Agent render output exceeds the size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    scratch.write(".config/opencode/opencode.json", R"({"theme":"system"})");
    const Json config = config_of_size(c.bytes);
    ASSERT_GE(lorq::contract::to_compact(config).size(), c.bytes - 64);
    const std::string catalog =
        result_of("models", scratch.args({{"agents", {"opencode"}}, {"models", {"m1"}}})).value("catalog_token", "");
    const Json request = scratch.args({{"agents", {"opencode"}}, {"catalog_token", catalog}, {"model_config", config}});
    const Json preview = run_one("preview", request);
    if (!c.refused.empty()) {
      EXPECT_EQ(error_of(preview), c.refused);
      continue;
    }
    ASSERT_TRUE(preview.contains("result")) << error_of(preview);
    const std::string token = preview["result"]["revision_token"].get<std::string>();
    EXPECT_LT(token.size(), 4096u);
    Json write = request;
    write["revision_token"] = token;
    write["api_key"] = kApiKey;
    const Json written = run_one("write", write);
    ASSERT_TRUE(written.contains("result")) << error_of(written);
    EXPECT_EQ(written["result"]["agents"][0]["success"], true);
    const Json file = Json::parse(text_of(scratch.home() / ".config" / "opencode" / "opencode.json"));
    EXPECT_EQ(file["theme"], "system");
    EXPECT_EQ(file["provider"]["lorq-router"]["models"]["m1"]["options"],
              config["opencode"]["models"]["m1"]["options"]);
    // Another configuration of the same size is another token: the write of it is stale.
    Json other = config;
    other["opencode"]["models"]["m1"]["options"].begin().value() = std::string(16000, 'y');
    write["model_config"] = other;
    EXPECT_EQ(error_of(run_one("write", write)), "PREVIEW_STALE Agent configuration changed after preview");
  }
}

}  // namespace
