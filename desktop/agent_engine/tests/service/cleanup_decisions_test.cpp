// Histories of writes and the user's edits that the cleanup of one file must judge member by
// member: the mode a file left holding a secret gets, pairs judged after a second write, a
// login or address taken as it stood beside the user's key, the Codex login beside the
// user's own members, a member a write stops owning whose backup is gone, a byte order mark,
// and opencode's own "$schema" in a file only we made.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <lorq/contract/json.hpp>
#include "base/state_files.hpp"
#include "service/earlier_record.hpp"
#include "service/written_home.hpp"

namespace lorq::agent_engine::decisions {
namespace {

namespace fs = std::filesystem;
using contract::Json;
using contract::testing::backups_of;
using contract::testing::file_text;
using contract::testing::mode_of;
using contract::testing::names_in;
using contract::testing::put_file;
using lorq::agent::Agent;
using lorq::agent::FileOperation;

Json json_of(const fs::path& path) {
  auto text = file_text(path).value_or("");
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return contract::read_json(text).value_or(Json());
}

// The file edited in place, its mode left as it is: `change` applied to its JSON.
void edit_in_place(const fs::path& path, const std::function<void(Json&)>& change) {
  Json document = json_of(path);
  change(document);
  put_file(path, contract::to_pretty(document), mode_of(path));
}

void chmod_to(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); }

bool listed(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The oldest backup of `file` that holds `text`.
std::string backup_holding(const fs::path& file, std::string_view text) {
  for (const auto& backup : backups_of(file)) {
    if (file_text(backup).value_or("").find(text) != std::string::npos) return backup.string();
  }
  return {};
}

const lorq::agent::AgentFileEffect* effect_of(const std::vector<lorq::agent::AgentFileEffect>& files,
                                              const fs::path& path) {
  for (const auto& effect : files) {
    if (effect.path == path.string()) return &effect;
  }
  return nullptr;
}

const lorq::agent::AgentWarning* warning_of(const lorq::agent::AgentFileEffect& effect, std::string_view code) {
  for (const auto& warning : effect.warnings) {
    if (warning.code == code) return &warning;
  }
  return nullptr;
}

// The backup the cleanup preview of `agent` names in the warning `code` on the effect of
// `path`; "" when it names none.
std::string backup_named(testing::WrittenHome& h, Agent agent, const fs::path& path, std::string_view code) {
  auto shown = h.cleanup_preview(agent);
  if (!shown) {
    ADD_FAILURE() << shown.error().message;
    return {};
  }
  const auto* effect = effect_of(shown->files, path);
  if (effect == nullptr) {
    ADD_FAILURE() << "no effect on " << path;
    return {};
  }
  const auto* named = warning_of(*effect, code);
  if (named == nullptr || !named->params.contains("backup")) {
    ADD_FAILURE() << "no " << code << " among: " << effect->warning;
    return {};
  }
  return named->params.at("backup");
}

// The record as the version before the file identities were kept wrote it: no device, inode,
// change time or version of the user's mode.
::testing::AssertionResult drop_identities(const fs::path& state_dir) {
  const auto path = state_dir / std::string(kModelStateFileName);
  auto record = contract::read_json(file_text(path).value_or(""));
  if (!record || !record->contains("agents")) return ::testing::AssertionFailure() << "no record";
  for (auto& [agent, entry] : (*record)["agents"].items()) {
    for (auto& file : entry["files"]) {
      for (const char* name : {"written_device", "written_inode", "written_ctime", "source_mode_mac"}) {
        file.erase(name);
      }
    }
  }
  put_file(path, testing::canonical_text(*record), 0600);
  return ::testing::AssertionSuccess();
}

// --- The mode of a file that will hold a secret -------------------------------------------

enum class Change : std::uint8_t {
  kChmodThenEdit,  // chmod 600 (the mode it has), then an edit in place
  kRemakeAt600,    // rm, then made anew at 0600 (the inode may come back)
  kEarlierChmod,   // a record of the version before identities, then chmod 600
  kEarlierRemake,  // the same, then made anew at 0600
};

struct ModeRow {
  const char* name;
  Agent agent;
  std::string before;  // the user's file, at 0644
  std::string secret;  // the user's secret in it, which cleanup gives back
  Change change;
  bool write_between;
};

fs::path file_of(testing::WrittenHome& h, Agent agent) {
  switch (agent) {
    case Agent::kClaude:
      return h.claude;
    case Agent::kOpencode:
      return h.opencode;
    case Agent::kCodex:
      return h.codex_auth;
  }
  return {};
}

class SecretMode : public ::testing::TestWithParam<ModeRow> {};

TEST_P(SecretMode, IsNeverWiderThanTheUserLastLeftIt) {
  const ModeRow& row = GetParam();
  testing::WrittenHome h;
  const fs::path file = file_of(h, row.agent);
  put_file(file, row.before, 0644);
  ASSERT_TRUE(h.write({row.agent}));
  ASSERT_EQ(mode_of(file), 0600u);
  if (row.change == Change::kEarlierChmod || row.change == Change::kEarlierRemake) {
    ASSERT_TRUE(drop_identities(h.state_dir));
  }
  switch (row.change) {
    case Change::kChmodThenEdit:
      chmod_to(file, 0600);
      edit_in_place(file, [](Json& document) { document["user_added"] = "1"; });
      break;
    case Change::kEarlierChmod:
      chmod_to(file, 0600);
      break;
    case Change::kRemakeAt600:
    case Change::kEarlierRemake: {
      const std::string text = file_text(file).value_or("");
      fs::remove(file);
      put_file(file, text, 0600);
      break;
    }
  }
  if (row.write_between) {
    ASSERT_TRUE(h.write({row.agent}));
  }
  ASSERT_TRUE(h.clean(row.agent));
  EXPECT_NE(file_text(file).value_or("").find(row.secret), std::string::npos) << file_text(file).value_or("");
  EXPECT_EQ(mode_of(file), 0600u);
}

const std::string kClaudeSettings =
    R"({"env":{"ANTHROPIC_BASE_URL":"https://api.example.test","ANTHROPIC_AUTH_TOKEN":"tok-first","U":"1"}})";
const std::string kCodexAuth = R"({"OPENAI_API_KEY":"sk-first","auth_mode":"apikey"})";
const std::string kOpencodeFile = R"({"theme":"dark","provider":{"lorq-router":{"options":{"apiKey":"oc-first"}}}})";

const ModeRow kModeRows[] = {
    {"ClaudeChmodThenEdit", Agent::kClaude, kClaudeSettings, "tok-first", Change::kChmodThenEdit, false},
    {"ClaudeChmodThenEditThenWrite", Agent::kClaude, kClaudeSettings, "tok-first", Change::kChmodThenEdit, true},
    {"ClaudeRemake", Agent::kClaude, kClaudeSettings, "tok-first", Change::kRemakeAt600, false},
    {"ClaudeRemakeThenWrite", Agent::kClaude, kClaudeSettings, "tok-first", Change::kRemakeAt600, true},
    {"ClaudeEarlierRecordChmod", Agent::kClaude, kClaudeSettings, "tok-first", Change::kEarlierChmod, false},
    {"ClaudeEarlierRecordRemake", Agent::kClaude, kClaudeSettings, "tok-first", Change::kEarlierRemake, false},
    {"ClaudeEarlierRecordChmodThenWrite", Agent::kClaude, kClaudeSettings, "tok-first", Change::kEarlierChmod, true},
    {"CodexChmodThenEdit", Agent::kCodex, kCodexAuth, "sk-first", Change::kChmodThenEdit, false},
    {"CodexChmodThenEditThenWrite", Agent::kCodex, kCodexAuth, "sk-first", Change::kChmodThenEdit, true},
    {"CodexRemake", Agent::kCodex, kCodexAuth, "sk-first", Change::kRemakeAt600, false},
    {"CodexEarlierRecordChmod", Agent::kCodex, kCodexAuth, "sk-first", Change::kEarlierChmod, false},
    {"CodexEarlierRecordRemake", Agent::kCodex, kCodexAuth, "sk-first", Change::kEarlierRemake, false},
    {"OpencodeChmodThenEdit", Agent::kOpencode, kOpencodeFile, "oc-first", Change::kChmodThenEdit, false},
    {"OpencodeChmodThenEditThenWrite", Agent::kOpencode, kOpencodeFile, "oc-first", Change::kChmodThenEdit, true},
    {"OpencodeRemake", Agent::kOpencode, kOpencodeFile, "oc-first", Change::kRemakeAt600, false},
    {"OpencodeEarlierRecordChmod", Agent::kOpencode, kOpencodeFile, "oc-first", Change::kEarlierChmod, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, SecretMode, ::testing::ValuesIn(kModeRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing but our writes touched the file: the user's secret comes back at the user's mode.
TEST(SecretModeUntouched, ComesBackAtTheUsersModeAfterWritesAlone) {
  for (const bool second : {false, true}) {
    testing::WrittenHome h;
    put_file(h.claude, kClaudeSettings, 0644);
    ASSERT_TRUE(h.write({Agent::kClaude}));
    if (second) {
      ASSERT_TRUE(h.write({Agent::kClaude}));
    }
    ASSERT_TRUE(h.clean(Agent::kClaude));
    EXPECT_EQ(file_text(h.claude), kClaudeSettings);
    EXPECT_EQ(mode_of(h.claude), 0644u) << second;
  }
}

// --- Pairs after a second write -----------------------------------------------------------

TEST(PairAfterASecondWrite, ClaudeKeepsTheUsersUrlAndNamesTheBackupOfTheToken) {
  testing::WrittenHome h;
  put_file(h.claude, kClaudeSettings, 0644);
  ASSERT_TRUE(h.write({Agent::kClaude}));
  edit_in_place(h.claude, [](Json& document) { document["env"]["ANTHROPIC_BASE_URL"] = "https://mine.example.test"; });
  ASSERT_TRUE(h.write({Agent::kClaude}));

  ASSERT_FALSE(backup_holding(h.claude, "tok-first").empty());
  EXPECT_EQ(backup_named(h, Agent::kClaude, h.claude, "pair_in_backup"), backup_holding(h.claude, "tok-first"));

  ASSERT_TRUE(h.clean(Agent::kClaude));
  EXPECT_EQ(json_of(h.claude), Json::parse(R"({"env":{"ANTHROPIC_BASE_URL":"https://mine.example.test","U":"1"}})"));
}

TEST(PairAfterASecondWrite, CodexKeepsTheUsersLoginModeAndNamesTheBackupOfTheKey) {
  testing::WrittenHome h;
  put_file(h.codex_auth, kCodexAuth, 0600);
  ASSERT_TRUE(h.write({Agent::kCodex}));
  edit_in_place(h.codex_auth, [](Json& document) { document["auth_mode"] = "chatgpt"; });
  ASSERT_TRUE(h.write({Agent::kCodex}));

  EXPECT_EQ(backup_named(h, Agent::kCodex, h.codex_auth, "pair_in_backup"), backup_holding(h.codex_auth, "sk-first"));

  ASSERT_TRUE(h.clean(Agent::kCodex));
  EXPECT_EQ(json_of(h.codex_auth), Json::parse(R"({"auth_mode":"chatgpt"})"));
}

// A key and an address of opencode's provider that never stood together never come back
// together: the user's address stays, our key beside it goes, and its backup is named.
TEST(PairAfterASecondWrite, OpencodeNeverGivesBackAKeyBesideAnAddressItNeverStoodWith) {
  testing::WrittenHome h;
  put_file(h.opencode, R"({"theme":"dark","model":"first/a"})", 0644);
  ASSERT_TRUE(h.write({Agent::kOpencode}));
  // The user remakes the file with their own key in our provider.
  Json remade = json_of(h.opencode);
  remade["provider"]["lorq-router"]["options"]["apiKey"] = "ocsec-mine";
  fs::remove(h.opencode);
  put_file(h.opencode, contract::to_pretty(remade), 0600);
  ASSERT_TRUE(h.write({Agent::kOpencode}));
  edit_in_place(h.opencode, [](Json& document) {
    document["provider"]["lorq-router"]["options"]["baseURL"] = "https://oc-mine.example.test";
  });
  ASSERT_TRUE(h.write({Agent::kOpencode}));

  EXPECT_EQ(backup_named(h, Agent::kOpencode, h.opencode, "pair_in_backup"), backup_holding(h.opencode, "ocsec-mine"));

  ASSERT_TRUE(h.clean(Agent::kOpencode));
  const Json after = json_of(h.opencode);
  const Json& options = after["provider"]["lorq-router"]["options"];
  EXPECT_EQ(options.value("baseURL", ""), "https://oc-mine.example.test") << after.dump();
  EXPECT_FALSE(options.contains("apiKey")) << after.dump();
  EXPECT_EQ(file_text(h.opencode).value_or("").find("ocsec-mine"), std::string::npos);
}

// The user's own key in our provider: our address beside it does not come back with it.
TEST(PairAfterASecondWrite, OpencodeGivesBackTheUsersKeyWithoutOurAddress) {
  testing::WrittenHome h;
  ASSERT_TRUE(h.write({Agent::kOpencode}));
  edit_in_place(h.opencode,
                [](Json& document) { document["provider"]["lorq-router"]["options"]["apiKey"] = "ocsec-mine"; });
  ASSERT_TRUE(h.write({Agent::kOpencode}));
  ASSERT_TRUE(h.clean(Agent::kOpencode));
  const Json after = json_of(h.opencode);
  const Json& options = after["provider"]["lorq-router"]["options"];
  EXPECT_EQ(options.value("apiKey", ""), "ocsec-mine") << after.dump();
  EXPECT_FALSE(options.contains("baseURL")) << after.dump();
  EXPECT_EQ(mode_of(h.opencode), 0600u);
}

// The router address inside our provider is read with the key beside it: beside the user's
// own key, or none, it goes, with or without a write between, and the user had no address
// there to name.
TEST(PairAfterASecondWrite, OpencodeTakesOurAddressFromBesideTheUsersKeyOrNone) {
  struct Row {
    const char* name;
    bool write_between;
    std::function<void(Json&)> change;
    Json options_left;
  };
  const std::vector<Row> rows = {
      {"the user's key, no write between", false,
       [](Json& document) { document["provider"]["lorq-router"]["options"]["apiKey"] = "ocsec-mine"; },
       Json{{"apiKey", "ocsec-mine"}}},
      {"the user's key, a write between", true,
       [](Json& document) { document["provider"]["lorq-router"]["options"]["apiKey"] = "ocsec-mine"; },
       Json{{"apiKey", "ocsec-mine"}}},
      {"our key and model deleted", false,
       [](Json& document) {
         document["provider"]["lorq-router"]["options"].erase("apiKey");
         document.erase("model");
       },
       Json::object()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::WrittenHome h;
    put_file(h.opencode, R"({"theme":"dark","model":"first/a"})", 0644);
    ASSERT_TRUE(h.write({Agent::kOpencode}));
    edit_in_place(h.opencode, row.change);
    if (row.write_between) {
      ASSERT_TRUE(h.write({Agent::kOpencode}));
    }
    auto shown = h.cleanup_preview(Agent::kOpencode);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_FALSE(listed(shown->kept_paths, "provider.lorq-router.options.baseURL"));
    EXPECT_FALSE(listed(shown->restored_paths, "provider.lorq-router"));
    ASSERT_TRUE(agent_service_cleanup_write(*h.open(), Agent::kOpencode, shown->revision_token,
                                            shown->managed_config_drift, std::nullopt));
    const Json after = json_of(h.opencode);
    EXPECT_EQ(after.value("theme", ""), "dark") << after.dump();
    EXPECT_EQ(file_text(h.opencode).value_or("").find("127.0.0.1"), std::string::npos) << after.dump();
    const Json options = after["provider"]["lorq-router"].value("options", Json::object());
    EXPECT_EQ(options, row.options_left) << after.dump();
  }
}

// A member read with a pair that a write took as it stood beside the user's key, in a file
// the user changed in place or made anew: it does not come back, and the preview names the
// backup that holds the user's value of before, at the next write too.
struct TakenRow {
  const char* name;
  bool made_anew;
  bool third_write;
};
const TakenRow kTakenRows[] = {
    {"InPlace", false, false},
    {"InPlaceThenAThirdWrite", false, true},
    {"MadeAnew", true, false},
    {"MadeAnewThenAThirdWrite", true, true},
};

void change_to(const fs::path& path, const Json& document, bool made_anew) {
  if (made_anew) {
    fs::remove(path);
    put_file(path, contract::to_pretty(document), 0600);
  } else {
    put_file(path, contract::to_pretty(document), mode_of(path));
    chmod_to(path, 0600);
  }
}

class TakenAsItStood : public ::testing::TestWithParam<TakenRow> {};

TEST_P(TakenAsItStood, CodexLoginBesideTheUsersKeyIsNamedInTheFirstWritesBackup) {
  const TakenRow& row = GetParam();
  testing::WrittenHome h;
  put_file(h.codex_auth, R"({"auth_mode":"chatgpt","tokens":{"id_token":"x"}})", 0644);
  ASSERT_TRUE(h.write({Agent::kCodex}));
  const std::string first_backup = backup_holding(h.codex_auth, "id_token");
  ASSERT_FALSE(first_backup.empty());
  Json changed = json_of(h.codex_auth);
  changed["OPENAI_API_KEY"] = "tok-secret";
  change_to(h.codex_auth, changed, row.made_anew);
  ASSERT_TRUE(h.write({Agent::kCodex}));
  if (row.third_write) {
    ASSERT_TRUE(h.write({Agent::kCodex}));
  }

  EXPECT_EQ(backup_named(h, Agent::kCodex, h.codex_auth, "login_in_backup"), first_backup);
  auto shown = h.cleanup_preview(Agent::kCodex);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(std::find(shown->restored_paths.begin(), shown->restored_paths.end(), "auth.tokens"),
            shown->restored_paths.end());

  ASSERT_TRUE(h.clean(Agent::kCodex));
  EXPECT_EQ(contract::sorted_copy(json_of(h.codex_auth)),
            contract::sorted_copy(Json::parse(R"({"OPENAI_API_KEY":"tok-secret","auth_mode":"apikey"})")));
  EXPECT_EQ(mode_of(h.codex_auth), 0600u);
}

TEST_P(TakenAsItStood, OpencodeAddressBesideTheUsersKeyIsNamedInTheBackupOfTheUsersAddress) {
  const TakenRow& row = GetParam();
  testing::WrittenHome h;
  ASSERT_TRUE(h.write({Agent::kOpencode}));
  edit_in_place(h.opencode, [](Json& document) {
    document["provider"]["lorq-router"]["options"]["baseURL"] = "https://mine.example.test/v1";
  });
  ASSERT_TRUE(h.write({Agent::kOpencode}));
  const std::string address_backup = backup_holding(h.opencode, "https://mine.example.test/v1");
  ASSERT_FALSE(address_backup.empty());
  Json changed = json_of(h.opencode);
  changed["provider"]["lorq-router"]["options"]["apiKey"] = "tok-first";
  change_to(h.opencode, changed, row.made_anew);
  ASSERT_TRUE(h.write({Agent::kOpencode}));
  if (row.third_write) {
    ASSERT_TRUE(h.write({Agent::kOpencode}));
  }

  EXPECT_EQ(backup_named(h, Agent::kOpencode, h.opencode, "pair_in_backup"), address_backup);

  ASSERT_TRUE(h.clean(Agent::kOpencode));
  const Json after = json_of(h.opencode);
  const Json& options = after["provider"]["lorq-router"]["options"];
  EXPECT_EQ(options.value("apiKey", ""), "tok-first") << after.dump();
  EXPECT_FALSE(options.contains("baseURL")) << after.dump();
  EXPECT_EQ(mode_of(h.opencode), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Rows, TakenAsItStood, ::testing::ValuesIn(kTakenRows),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The Codex login beside the user's own members ----------------------------------------

TEST(LoginBesideTheUsers, ComesBackAndTheUsersMemberStays) {
  testing::WrittenHome h;
  put_file(h.codex_auth, R"({"auth_mode":"chatgpt","tokens":{"id_token":"x"}})", 0600);
  ASSERT_TRUE(h.write({Agent::kCodex}));
  edit_in_place(h.codex_auth, [](Json& document) { document["user_note"] = "mine"; });
  ASSERT_TRUE(h.write({Agent::kCodex}));

  auto shown = h.cleanup_preview(Agent::kCodex);
  ASSERT_TRUE(shown) << shown.error().message;
  const auto* effect = effect_of(shown->files, h.codex_auth);
  ASSERT_NE(effect, nullptr);
  EXPECT_NE(warning_of(*effect, "login_restored_yours_kept"), nullptr) << effect->warning;
  EXPECT_NE(std::find(shown->restored_paths.begin(), shown->restored_paths.end(), "auth.tokens"),
            shown->restored_paths.end());

  ASSERT_TRUE(h.clean(Agent::kCodex));
  EXPECT_EQ(
      contract::sorted_copy(json_of(h.codex_auth)),
      contract::sorted_copy(Json::parse(R"({"auth_mode":"chatgpt","tokens":{"id_token":"x"},"user_note":"mine"})")));
  EXPECT_EQ(mode_of(h.codex_auth), 0600u);
}

// --- The Codex login as a member of its own -------------------------------------------------

const std::string kChatgptLogin = R"({"auth_mode":"chatgpt","tokens":{"id_token":"x"}})";

// The file saved anew as an editor saves it: a copy, renamed over it (cp f t && mv t f).
void save_anew(const fs::path& path) {
  const fs::path copy = path.parent_path() / "t";
  fs::copy_file(path, copy);
  fs::rename(copy, path);
}

// The user puts their own key in, in place, after a write: the login our first write took
// out comes back with none of it, and the preview names the backup that holds it, whether
// or not the user saved auth.json anew between writes. Without that backup, the preview
// says the login cannot be given back.
struct OwnKeyRow {
  const char* name;
  bool saved_anew;   // cp && mv after the first write, then a write
  bool write_after;  // a write after the user's key
  bool backup_lost;  // every backup deleted before the user's key
};
const OwnKeyRow kOwnKeyRows[] = {
    {"SavedAnewAWriteAfterEach", true, true, false},
    {"InPlace", false, false, false},
    {"InPlaceThenAWrite", false, true, false},
    {"BackupDeleted", false, false, true},
    {"SavedAnewBackupDeletedThenAWrite", true, true, true},
};

class LoginBesideTheUsersOwnKey : public ::testing::TestWithParam<OwnKeyRow> {};

TEST_P(LoginBesideTheUsersOwnKey, IsNamedInItsBackupOrAsLost) {
  const OwnKeyRow& row = GetParam();
  testing::WrittenHome h;
  put_file(h.codex_auth, kChatgptLogin, 0600);
  ASSERT_TRUE(h.write({Agent::kCodex}));
  const std::string login_backup = backup_holding(h.codex_auth, "id_token");
  ASSERT_FALSE(login_backup.empty());
  if (row.saved_anew) {
    save_anew(h.codex_auth);
    ASSERT_TRUE(h.write({Agent::kCodex}));
  }
  if (row.backup_lost) {
    for (const auto& backup : backups_of(h.codex_auth)) fs::remove(backup);
  }
  edit_in_place(h.codex_auth, [](Json& document) { document["OPENAI_API_KEY"] = "sk-mine"; });
  if (row.write_after) {
    ASSERT_TRUE(h.write({Agent::kCodex}));
  }

  auto shown = h.cleanup_preview(Agent::kCodex);
  ASSERT_TRUE(shown) << shown.error().message;
  const auto* effect = effect_of(shown->files, h.codex_auth);
  ASSERT_NE(effect, nullptr);
  EXPECT_FALSE(listed(shown->restored_paths, "auth.tokens"));
  if (row.backup_lost) {
    const auto* lost = warning_of(*effect, "origin_unreadable");
    ASSERT_NE(lost, nullptr) << effect->warning;
    EXPECT_NE(lost->params.at("members").find("auth.tokens"), std::string::npos) << lost->params.at("members");
  } else {
    const auto* kept = warning_of(*effect, "login_in_backup");
    ASSERT_NE(kept, nullptr) << effect->warning;
    EXPECT_EQ(kept->params.at("backup"), login_backup);
  }

  ASSERT_TRUE(agent_service_cleanup_write(*h.open(), Agent::kCodex, shown->revision_token, shown->managed_config_drift,
                                          std::nullopt));
  EXPECT_EQ(contract::sorted_copy(json_of(h.codex_auth)),
            contract::sorted_copy(Json::parse(R"({"OPENAI_API_KEY":"sk-mine","auth_mode":"apikey"})")));
  EXPECT_EQ(mode_of(h.codex_auth), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Rows, LoginBesideTheUsersOwnKey, ::testing::ValuesIn(kOwnKeyRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Tokens of the user's own put in after a write stay, with or without a write between (that
// write takes them out for our key, and its backup holds them): the earlier login never
// replaces them, and the preview lists them as the user's.
TEST(LoginOfTheUsersOwn, StaysWithOrWithoutAWriteBetween) {
  for (const bool write_between : {false, true}) {
    SCOPED_TRACE(write_between ? "a write between" : "no write between");
    testing::WrittenHome h;
    put_file(h.codex_auth, kChatgptLogin, 0600);
    ASSERT_TRUE(h.write({Agent::kCodex}));
    edit_in_place(h.codex_auth, [](Json& document) { document["tokens"] = Json{{"id_token", "y-mine"}}; });
    if (write_between) {
      ASSERT_TRUE(h.write({Agent::kCodex}));
    }

    auto shown = h.cleanup_preview(Agent::kCodex);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_TRUE(listed(write_between ? shown->restored_paths : shown->kept_paths, "auth.tokens"));
    ASSERT_TRUE(agent_service_cleanup_write(*h.open(), Agent::kCodex, shown->revision_token,
                                            shown->managed_config_drift, std::nullopt));
    EXPECT_EQ(contract::sorted_copy(json_of(h.codex_auth)),
              contract::sorted_copy(Json::parse(R"({"auth_mode":"chatgpt","tokens":{"id_token":"y-mine"}})")));
  }
}

// Tokens of the user's own put in after a write took the login beside the user's login mode
// (that write named the first login's backup for it): the next write takes the login anew
// as it finds it, and cleanup gives the user's tokens back, not the earlier login's backup.
TEST(LoginOfTheUsersOwn, ComesBackAfterAWriteTookTheLoginBesideTheirMode) {
  testing::WrittenHome h;
  put_file(h.codex_auth,
           R"({"auth_mode":"chatgpt","tokens":{"id_token":"x","access_token":"at-first"},)"
           R"("last_refresh":"2026-01-02T03:04:05Z"})",
           0640);
  ASSERT_TRUE(h.write({Agent::kCodex}));
  edit_in_place(h.codex_auth, [](Json& document) { document["auth_mode"] = "chatgpt"; });
  ASSERT_TRUE(h.write({Agent::kCodex}));
  edit_in_place(h.codex_auth, [](Json& document) { document["tokens"] = Json{{"id_token", "y-mine"}}; });
  ASSERT_TRUE(h.write({Agent::kCodex}));

  auto shown = h.cleanup_preview(Agent::kCodex);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_TRUE(listed(shown->restored_paths, "auth.tokens"));
  EXPECT_TRUE(listed(shown->restored_paths, "auth.auth_mode"));
  const auto* effect = effect_of(shown->files, h.codex_auth);
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(warning_of(*effect, "login_in_backup"), nullptr) << effect->warning;
  ASSERT_TRUE(agent_service_cleanup_write(*h.open(), Agent::kCodex, shown->revision_token, shown->managed_config_drift,
                                          std::nullopt));
  EXPECT_EQ(contract::sorted_copy(json_of(h.codex_auth)),
            contract::sorted_copy(Json::parse(R"({"auth_mode":"chatgpt","tokens":{"id_token":"y-mine"}})")));
  EXPECT_EQ(mode_of(h.codex_auth), 0600u);
}

// The backup the login comes back from, or is named in, is bound by the preview's token: it
// deleted, changed by a byte, or taken away before the preview and put back after, the
// cleanup write is stale and changes nothing.
TEST(LoginBackupInTheToken, ABackupChangedAfterThePreviewMakesTheWriteStale) {
  enum class Change : std::uint8_t { kDeleted, kOneByte, kPutBack };
  // The login given back; named beside the user's key a write took; named in a file the
  // cleanup leaves as it is (the user's key and nothing of ours left in it).
  enum class Way : std::uint8_t { kGivenBack, kNamed, kNamedFileKept };
  for (const Way way : {Way::kGivenBack, Way::kNamed, Way::kNamedFileKept}) {
    for (const Change change : {Change::kDeleted, Change::kOneByte, Change::kPutBack}) {
      SCOPED_TRACE(std::string(way == Way::kGivenBack ? "given back, "
                               : way == Way::kNamed   ? "named, "
                                                      : "named in a file left as it is, ") +
                   (change == Change::kDeleted   ? "deleted"
                    : change == Change::kOneByte ? "one byte changed"
                                                 : "taken away before the preview, put back after"));
      testing::WrittenHome h;
      put_file(h.codex_auth, kChatgptLogin, 0600);
      ASSERT_TRUE(h.write({Agent::kCodex}));
      const fs::path backup = backup_holding(h.codex_auth, "id_token");
      ASSERT_FALSE(backup.empty());
      if (way != Way::kGivenBack) {
        edit_in_place(h.codex_auth, [](Json& document) { document["OPENAI_API_KEY"] = "sk-mine"; });
      }
      if (way == Way::kNamed) {
        ASSERT_TRUE(h.write({Agent::kCodex}));
      }
      const std::string held = file_text(backup).value_or("");
      const fs::path aside = h.scratch / "aside";
      if (change == Change::kPutBack) fs::rename(backup, aside);

      auto shown = h.cleanup_preview(Agent::kCodex);
      ASSERT_TRUE(shown) << shown.error().message;
      switch (change) {
        case Change::kDeleted:
          fs::remove(backup);
          break;
        case Change::kOneByte:
          put_file(backup, held + " ", 0600);
          break;
        case Change::kPutBack:
          fs::rename(aside, backup);
          break;
      }
      const std::string before = file_text(h.codex_auth).value_or("");
      auto done = agent_service_cleanup_write(*h.open(), Agent::kCodex, shown->revision_token,
                                              shown->managed_config_drift, std::nullopt);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().code, contract::ErrorCode::kPreviewStale);
      EXPECT_EQ(file_text(h.codex_auth), before);
    }
  }
}

// A byte order mark the user saved auth.json with stays when the login comes back.
TEST(LoginBesideTheUsers, KeepsTheByteOrderMark) {
  for (const bool added : {false, true}) {
    SCOPED_TRACE(added ? "a member of the user's added" : "nothing else of the user's");
    testing::WrittenHome h;
    put_file(h.codex_auth, kChatgptLogin, 0600);
    ASSERT_TRUE(h.write({Agent::kCodex}));
    if (added) edit_in_place(h.codex_auth, [](Json& document) { document["user_note"] = "mine"; });
    put_file(h.codex_auth, "\xEF\xBB\xBF" + file_text(h.codex_auth).value_or(""), mode_of(h.codex_auth));
    ASSERT_TRUE(h.clean(Agent::kCodex));
    const std::string after = file_text(h.codex_auth).value_or("");
    EXPECT_TRUE(after.starts_with("\xEF\xBB\xBF")) << after;
    Json want = Json::parse(kChatgptLogin);
    if (added) want["user_note"] = "mine";
    EXPECT_EQ(contract::sorted_copy(json_of(h.codex_auth)), contract::sorted_copy(want));
  }
}

// --- A member a write stops owning whose backup is gone -----------------------------------

TEST(HandBackWithoutABackup, TheWritePreviewNamesTheMemberAndTheBackupLookedFor) {
  testing::WrittenHome h;
  put_file(h.codex_config, "model_reasoning_effort = \"high\"\n", 0644);
  const std::string with_effort = R"({"version":1,"codex":{"model":"m1","reasoning_effort":"low"}})";
  const std::string without = R"({"version":1,"codex":{"model":"m1"}})";
  ASSERT_TRUE(h.write({Agent::kCodex}, with_effort));
  for (const auto& backup : backups_of(h.codex_config)) fs::remove(backup);

  auto shown = h.write_preview({Agent::kCodex}, without);
  ASSERT_TRUE(shown) << shown.error().message;
  const auto* effect = effect_of(shown->files, h.codex_config);
  ASSERT_NE(effect, nullptr);
  const auto* lost = warning_of(*effect, "origin_unreadable");
  ASSERT_NE(lost, nullptr) << effect->warning;
  EXPECT_EQ(lost->params.at("members"), "model_reasoning_effort");
  EXPECT_EQ(lost->params.at("backup"), lorq::agent::backup_pattern_for(h.codex_config.string()));

  // With the backup there the effort comes back and nothing is said.
  testing::WrittenHome kept;
  put_file(kept.codex_config, "model_reasoning_effort = \"high\"\n", 0644);
  ASSERT_TRUE(kept.write({Agent::kCodex}, with_effort));
  auto fine = kept.write_preview({Agent::kCodex}, without);
  ASSERT_TRUE(fine) << fine.error().message;
  const auto* quiet = effect_of(fine->files, kept.codex_config);
  ASSERT_NE(quiet, nullptr);
  EXPECT_EQ(warning_of(*quiet, "origin_unreadable"), nullptr);
}

// A member our write left absent is ours as well: its hand-back names it too.
TEST(HandBackWithoutABackup, NamesAMemberOurWriteLeftAbsent) {
  testing::WrittenHome h;
  const std::string base = R"({"version":1,"claude":{"primary":{"model":"m1"},"haiku":{"inherit_primary":true},)"
                           R"("sonnet":{"inherit_primary":true},"opus":{"model":"m1"})";
  ASSERT_TRUE(h.write({Agent::kClaude}));
  ASSERT_TRUE(h.write({Agent::kClaude}, base + R"(,"fable":{"inherit_primary":true}}})"));
  for (const auto& backup : backups_of(h.claude)) fs::remove(backup);

  auto shown = h.write_preview({Agent::kClaude}, base + "}}");
  ASSERT_TRUE(shown) << shown.error().message;
  const auto* effect = effect_of(shown->files, h.claude);
  ASSERT_NE(effect, nullptr);
  const auto* lost = warning_of(*effect, "origin_unreadable");
  ASSERT_NE(lost, nullptr) << effect->warning;
  EXPECT_NE(lost->params.at("members").find("env.ANTHROPIC_DEFAULT_FABLE_MODEL_NAME"), std::string::npos)
      << lost->params.at("members");
}

// --- What the cleanup preview lists -------------------------------------------------------

// Our key and address taken out of opencode's provider while the provider stays, kept as the
// user's or given back what they set there before a write: both are named as removed.
struct InsideRow {
  const char* name;
  const char* member;  // the member of our provider the user sets, in place
  bool write_between;
  std::vector<std::string> removed;
  std::vector<std::string> restored;
  std::vector<std::string> kept;
};
const InsideRow kInsideRows[] = {
    {"ModelAddedNoWrite",
     "models",
     false,
     {"provider.lorq-router.options.apiKey", "provider.lorq-router.options.baseURL"},
     {"model"},
     {"provider.lorq-router"}},
    {"ModelAddedThenWrite",
     "models",
     true,
     {"provider.lorq-router.options.apiKey", "provider.lorq-router.options.baseURL"},
     {"model", "provider.lorq-router"},
     {}},
    {"UsersKeyThenWrite",
     "apiKey",
     true,
     {"provider.lorq-router.options.baseURL"},
     {"model", "provider.lorq-router.options.apiKey"},
     {}},
};

class RemovedInsideProvider : public ::testing::TestWithParam<InsideRow> {};

TEST_P(RemovedInsideProvider, IsListed) {
  const InsideRow& row = GetParam();
  testing::WrittenHome h;
  put_file(h.opencode, R"({"theme":"dark","model":"first/a"})", 0644);
  ASSERT_TRUE(h.write({Agent::kOpencode}));
  edit_in_place(h.opencode, [&](Json& document) {
    Json& ours = document["provider"]["lorq-router"];
    if (std::string_view(row.member) == "models") {
      ours["models"]["mine"] = Json::object();
    } else {
      ours["options"]["apiKey"] = "ocsec-mine";
    }
  });
  if (row.write_between) {
    ASSERT_TRUE(h.write({Agent::kOpencode}));
  }
  auto shown = h.cleanup_preview(Agent::kOpencode);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->removed_paths, row.removed);
  EXPECT_EQ(shown->restored_paths, row.restored);
  EXPECT_EQ(shown->kept_paths, row.kept);

  ASSERT_TRUE(h.clean(Agent::kOpencode));
  const std::string after = file_text(h.opencode).value_or("");
  EXPECT_EQ(after.find(testing::kHomeApiKey), std::string::npos) << after;
  // What is listed as removed is gone.
  if (std::find(row.removed.begin(), row.removed.end(), "provider.lorq-router.options.baseURL") != row.removed.end()) {
    EXPECT_EQ(after.find("127.0.0.1"), std::string::npos) << after;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RemovedInsideProvider, ::testing::ValuesIn(kInsideRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The drift names only the files changed since our last write, one gone included.
TEST(CleanupDrift, NamesOnlyTheFilesThatChanged) {
  testing::WrittenHome h;
  ASSERT_TRUE(h.write({Agent::kCodex}));
  auto clean = h.cleanup_preview(Agent::kCodex);
  ASSERT_TRUE(clean) << clean.error().message;
  EXPECT_FALSE(clean->managed_config_drift);
  EXPECT_TRUE(clean->drifted_files.empty());

  edit_in_place(h.codex_auth, [](Json& document) { document["note"] = "mine"; });
  auto edited = h.cleanup_preview(Agent::kCodex);
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_TRUE(edited->managed_config_drift);
  EXPECT_EQ(edited->drifted_files, (std::vector<std::string>{h.codex_auth.string()}));

  fs::remove(h.codex_config);
  auto gone = h.cleanup_preview(Agent::kCodex);
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_EQ(gone->drifted_files, (std::vector<std::string>{h.codex_config.string(), h.codex_auth.string()}));
}

// --- Smaller ------------------------------------------------------------------------------

TEST(CleanupKeeps, TheByteOrderMarkOfTheUsersFile) {
  testing::WrittenHome h;
  put_file(h.claude, "\xEF\xBB\xBF{\n  \"theme\": \"dark\"\n}\n", 0644);
  ASSERT_TRUE(h.write({Agent::kClaude}));
  edit_in_place(h.claude, [](Json& document) { document["ratio"] = 2; });
  put_file(h.claude, "\xEF\xBB\xBF" + file_text(h.claude).value_or(""), mode_of(h.claude));
  ASSERT_TRUE(h.clean(Agent::kClaude));
  const std::string after = file_text(h.claude).value_or("");
  EXPECT_TRUE(after.starts_with("\xEF\xBB\xBF")) << after;
  EXPECT_EQ(json_of(h.claude), Json::parse(R"({"theme":"dark","ratio":2})"));
}

// A "$schema" of the user's own choosing is theirs: the file stays with it, named as kept.
TEST(CleanupOfOurOpencodeFile, KeepsASchemaOfTheUsersOwnChoosing) {
  testing::WrittenHome h;
  ASSERT_TRUE(h.write({Agent::kOpencode}));
  edit_in_place(h.opencode, [](Json& document) { document["$schema"] = "https://example.test/my-schema.json"; });

  auto shown = h.cleanup_preview(Agent::kOpencode);
  ASSERT_TRUE(shown) << shown.error().message;
  const auto* effect = effect_of(shown->files, h.opencode);
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(effect->operation, FileOperation::kReplace);
  EXPECT_TRUE(listed(shown->kept_paths, "$schema"));
  EXPECT_EQ(warning_of(*effect, "ours_alone_no_backup"), nullptr) << effect->warning;

  ASSERT_TRUE(agent_service_cleanup_write(*h.open(), Agent::kOpencode, shown->revision_token,
                                          shown->managed_config_drift, std::nullopt));
  EXPECT_EQ(json_of(h.opencode), Json::parse(R"({"$schema":"https://example.test/my-schema.json"})"));
}

TEST(CleanupOfOurOpencodeFile, WithOnlyOpencodesSchemaAddedIsOursAlone) {
  testing::WrittenHome h;
  ASSERT_TRUE(h.write({Agent::kOpencode}));
  ASSERT_TRUE(fs::exists(h.opencode));
  Json document = json_of(h.opencode);
  Json with_schema = Json::object();
  with_schema["$schema"] = "https://opencode.ai/config.json";
  for (auto& [name, value] : document.items()) with_schema[name] = value;
  put_file(h.opencode, contract::to_pretty(with_schema), mode_of(h.opencode));

  auto shown = h.cleanup_preview(Agent::kOpencode);
  ASSERT_TRUE(shown) << shown.error().message;
  const auto* effect = effect_of(shown->files, h.opencode);
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(effect->operation, FileOperation::kDelete);
  EXPECT_NE(warning_of(*effect, "ours_alone_no_backup"), nullptr) << effect->warning;
  EXPECT_FALSE(effect->backup_required);

  ASSERT_TRUE(h.clean(Agent::kOpencode));
  EXPECT_FALSE(fs::exists(h.opencode));
  EXPECT_TRUE(backups_of(h.opencode).empty());
}

// --- What the user put there: an address of their own, the time of a login's refresh ------

constexpr std::string_view kUsersLoopbackUrl = "http://127.0.0.1:19111/v1";

// The user's own loopback address put in our provider in place, beside our key or beside a
// key of theirs: it is theirs, however like the router's it looks, and is never listed as
// removed. Beside our key our key goes. With a write between, the provider comes back
// holding their address, and the preview lists what comes back, not the whole provider.
struct AddressRow {
  const char* name;
  bool own_key;
  bool write_between;
  std::vector<std::string> removed;
  std::vector<std::string> restored;
  std::vector<std::string> kept;
  Json options_left;
};
const AddressRow kAddressRows[] = {
    {"BesideOurKey",
     false,
     false,
     {"provider.lorq-router.options.apiKey"},
     {"model"},
     {"provider.lorq-router"},
     Json{{"baseURL", kUsersLoopbackUrl}}},
    {"BesideOurKeyThenWrite",
     false,
     true,
     {"provider.lorq-router.options.apiKey"},
     {"model", "provider.lorq-router.options.baseURL"},
     {},
     Json{{"baseURL", kUsersLoopbackUrl}}},
    {"BesideTheirKey",
     true,
     false,
     {},
     {"model"},
     {"provider.lorq-router"},
     Json{{"apiKey", "ocsec-mine"}, {"baseURL", kUsersLoopbackUrl}}},
    {"BesideTheirKeyThenWrite",
     true,
     true,
     {},
     {"model", "provider.lorq-router.options.apiKey", "provider.lorq-router.options.baseURL"},
     {},
     Json{{"apiKey", "ocsec-mine"}, {"baseURL", kUsersLoopbackUrl}}},
};

class UsersOwnAddress : public ::testing::TestWithParam<AddressRow> {};

TEST_P(UsersOwnAddress, StaysAndIsListedAsWhatItIs) {
  const AddressRow& row = GetParam();
  testing::WrittenHome h;
  put_file(h.opencode, R"({"theme":"dark","model":"first/a"})", 0644);
  ASSERT_TRUE(h.write({Agent::kOpencode}));
  edit_in_place(h.opencode, [&](Json& document) {
    Json& options = document["provider"]["lorq-router"]["options"];
    options["baseURL"] = kUsersLoopbackUrl;
    if (row.own_key) options["apiKey"] = "ocsec-mine";
  });
  if (row.write_between) {
    ASSERT_TRUE(h.write({Agent::kOpencode}));
  }
  auto shown = h.cleanup_preview(Agent::kOpencode);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->removed_paths, row.removed);
  EXPECT_EQ(shown->restored_paths, row.restored);
  EXPECT_EQ(shown->kept_paths, row.kept);

  ASSERT_TRUE(h.clean(Agent::kOpencode));
  const Json after = json_of(h.opencode);
  EXPECT_EQ(after.value("theme", ""), "dark") << after.dump();
  EXPECT_EQ(after.value("model", ""), "first/a") << after.dump();
  EXPECT_EQ(after["provider"]["lorq-router"].value("options", Json::object()), row.options_left) << after.dump();
  EXPECT_EQ(file_text(h.opencode).value_or("").find(testing::kHomeApiKey), std::string::npos);
  EXPECT_EQ(mode_of(h.opencode), row.own_key ? 0600u : 0644u);
}

INSTANTIATE_TEST_SUITE_P(Rows, UsersOwnAddress, ::testing::ValuesIn(kAddressRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The time of the login's last refresh set by the user alone is no login of theirs: the
// login our write took out comes back, the user's time beside it; after a write between
// (which took that time out with the rest) the login comes back as it was.
TEST(LoginLastRefresh, SetAloneLeavesTheLoginToComeBack) {
  for (const bool write_between : {false, true}) {
    SCOPED_TRACE(write_between ? "a write between" : "no write between");
    testing::WrittenHome h;
    put_file(h.codex_auth, R"({"auth_mode":"chatgpt","tokens":{"id_token":"x"},"last_refresh":"a"})", 0600);
    ASSERT_TRUE(h.write({Agent::kCodex}));
    edit_in_place(h.codex_auth, [](Json& document) { document["last_refresh"] = "b"; });
    if (write_between) {
      ASSERT_TRUE(h.write({Agent::kCodex}));
    }

    auto shown = h.cleanup_preview(Agent::kCodex);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_TRUE(listed(shown->restored_paths, "auth.tokens"));
    EXPECT_EQ(listed(shown->restored_paths, "auth.last_refresh"), write_between);
    EXPECT_EQ(listed(shown->kept_paths, "auth.last_refresh"), !write_between);
    const auto* effect = effect_of(shown->files, h.codex_auth);
    ASSERT_NE(effect, nullptr);
    EXPECT_NE(warning_of(*effect, write_between ? "login_restored" : "login_restored_yours_kept"), nullptr)
        << effect->warning;
    EXPECT_EQ(warning_of(*effect, "login_in_backup"), nullptr) << effect->warning;

    ASSERT_TRUE(agent_service_cleanup_write(*h.open(), Agent::kCodex, shown->revision_token,
                                            shown->managed_config_drift, std::nullopt));
    EXPECT_EQ(
        contract::sorted_copy(json_of(h.codex_auth)),
        contract::sorted_copy(Json{
            {"auth_mode", "chatgpt"}, {"tokens", {{"id_token", "x"}}}, {"last_refresh", write_between ? "a" : "b"}}));
    EXPECT_EQ(mode_of(h.codex_auth), 0600u);
  }
}

// Beside the user's own key, a login whose earlier value no backup holds any longer is named
// as not given back, under a record of the version before the login's origin was kept too.
TEST(LoginUnderAnEarlierRecord, WhoseBackupIsGoneIsNamedBesideTheUsersKey) {
  testing::WrittenHome h;
  put_file(h.codex_auth, kChatgptLogin, 0600);
  ASSERT_TRUE(h.write({Agent::kCodex}));
  ASSERT_TRUE(testing::rewrite_as_earlier_record(h.state_dir));
  for (const auto& backup : backups_of(h.codex_auth)) fs::remove(backup);
  edit_in_place(h.codex_auth, [](Json& document) { document["OPENAI_API_KEY"] = "sk-mine"; });

  auto shown = h.cleanup_preview(Agent::kCodex);
  ASSERT_TRUE(shown) << shown.error().message;
  const auto* effect = effect_of(shown->files, h.codex_auth);
  ASSERT_NE(effect, nullptr);
  const auto* lost = warning_of(*effect, "origin_unreadable");
  ASSERT_NE(lost, nullptr) << effect->warning;
  EXPECT_NE(lost->params.at("members").find("auth.tokens"), std::string::npos) << lost->params.at("members");
  ASSERT_TRUE(agent_service_cleanup_write(*h.open(), Agent::kCodex, shown->revision_token, shown->managed_config_drift,
                                          std::nullopt));
  EXPECT_EQ(contract::sorted_copy(json_of(h.codex_auth)),
            contract::sorted_copy(Json::parse(R"({"OPENAI_API_KEY":"sk-mine","auth_mode":"apikey"})")));
  EXPECT_EQ(mode_of(h.codex_auth), 0600u);
}

// The ChatGPT mode the user set after a write, which the next write took with our key
// beside it: once the user puts in their own key, the mode stays with that key, and the
// preview names the backup that holds the mode they had set.
TEST(LoginModeTakenByAWrite, IsNamedInItsBackupOnceTheUserPutsInTheirKey) {
  testing::WrittenHome h;
  put_file(h.codex_auth, kChatgptLogin, 0600);
  ASSERT_TRUE(h.write({Agent::kCodex}));
  edit_in_place(h.codex_auth, [](Json& document) { document["auth_mode"] = "chatgpt"; });
  ASSERT_TRUE(h.write({Agent::kCodex}));
  const std::string mode_backup = [&] {
    for (const auto& backup : backups_of(h.codex_auth)) {
      const Json held = json_of(backup);
      if (held.value("auth_mode", "") == "chatgpt" && !held.contains("tokens")) return backup.string();
    }
    return std::string();
  }();
  ASSERT_FALSE(mode_backup.empty());
  edit_in_place(h.codex_auth, [](Json& document) { document["OPENAI_API_KEY"] = "sk-mine"; });

  auto shown = h.cleanup_preview(Agent::kCodex);
  ASSERT_TRUE(shown) << shown.error().message;
  const auto* effect = effect_of(shown->files, h.codex_auth);
  ASSERT_NE(effect, nullptr);
  EXPECT_NE(effect->warning.find(mode_backup), std::string::npos) << effect->warning;
  ASSERT_TRUE(agent_service_cleanup_write(*h.open(), Agent::kCodex, shown->revision_token, shown->managed_config_drift,
                                          std::nullopt));
  EXPECT_EQ(contract::sorted_copy(json_of(h.codex_auth)),
            contract::sorted_copy(Json::parse(R"({"OPENAI_API_KEY":"sk-mine","auth_mode":"apikey"})")));
}

// Our provider given back where the user had given it only an address: the preview lists the
// address that comes back, not a whole provider restored to the values they last gave it.
TEST(ProviderGivenBack, WithOnlyTheUsersAddressListsTheAddress) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "the user changed the model since" : "unchanged since the write");
    testing::WrittenHome h;
    put_file(h.opencode,
             R"({"theme":"dark","provider":{"lorq-router":{"options":{"baseURL":"http://127.0.0.1:19111/v1"}}}})",
             0644);
    ASSERT_TRUE(h.write({Agent::kOpencode}));
    if (changed) edit_in_place(h.opencode, [](Json& document) { document["model"] = "other/mine"; });
    auto shown = h.cleanup_preview(Agent::kOpencode);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_FALSE(listed(shown->restored_paths, "provider.lorq-router"));
    EXPECT_TRUE(listed(shown->restored_paths, "provider.lorq-router.options.baseURL"));
    ASSERT_TRUE(h.clean(Agent::kOpencode));
    const Json after = json_of(h.opencode);
    EXPECT_EQ(after["provider"], Json::parse(R"({"lorq-router":{"options":{"baseURL":"http://127.0.0.1:19111/v1"}}})"))
        << after.dump();
  }
}

}  // namespace
}  // namespace lorq::agent_engine::decisions
