// The token-signing key, signed tokens and router addresses through `lorq-dev agent`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <lorq/contract/json.hpp>
#include <lorq/test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include "agent_driver.hpp"

namespace {

namespace fs = std::filesystem;
using lorq::contract::Json;
using lorq_dev_test::agent_request;
using lorq_dev_test::run_agent_driver;

using lorq::contract::testing::TempDir;

// Exercises the signing key, the tokens made with it, file backups and the router address rules,
// by sending requests to the driver and reading its JSON answers. Most tests name a key folder
// with dir_args and send one request per driver run through one, so whatever a later run knows of
// the key it has read from disk. A key-load has to come before signing or verifying in the same
// folder. Some requests carry a list of faults that makes the nth call of a system function fail
// with a chosen errno. Key refusals share one code and message, checked by
// expect_trust_state_invalid.
Json dir_args(const fs::path& dir) {
  Json args = Json::object();
  args["dir"] = dir.string();
  return args;
}

// Gives null when the driver printed no answer, so that a caller's contains check fails instead of
// reading past the end.
Json one(const std::string& line) {
  auto run = run_agent_driver({line});
  EXPECT_EQ(run.exit_code, 0);
  return run.answers.empty() ? Json() : run.answers.front();
}

// lstat looks at the path itself and not at a link's target. Its result is not checked, but st
// starts zeroed, so a missing path gives mode 0 and fails the comparison with 0600 or 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Binary mode keeps the bytes unchanged, which the size and equality checks need. A file that
// cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failed ASSERT here returns from this helper only, and the calling test goes on; what names the
// case in the output.
void expect_trust_state_invalid(const Json& answer, const std::string& what) {
  ASSERT_TRUE(answer.contains("error")) << what << ": " << answer.dump();
  EXPECT_EQ(answer["error"]["code"], "MODEL_STATE_INVALID") << what;
  EXPECT_EQ(answer["error"]["message"], "Agent model trust state is invalid") << what;
}

TEST(AgentTrustOps, KeyIsCreatedOnceOwnerOnly) {
  TempDir temp;
  // Neither data nor agent-transactions exists yet, so key-load has to create the whole path.
  const fs::path folder = temp.path() / "data" / "agent-transactions";
  const Json first = one(agent_request("key-load", dir_args(folder)));
  ASSERT_TRUE(first.contains("result")) << first.dump();
  const fs::path key = folder / "token-signing-key.json";
  EXPECT_EQ(mode_of(folder), 0700U);
  EXPECT_EQ(mode_of(key), 0600U);
  const std::string text = read_text(key);
  // The size follows from the compact form with sorted members: 15 bytes up to the generation, 32
  // for it, 9 up to the key, 43 for it, 14 for the rest and 1 for the newline, 114 in all. Any
  // added space or member changes it.
  ASSERT_EQ(text.size(), 114U) << text;
  EXPECT_EQ(text.back(), '\n');
  auto file = lorq::contract::read_json(text);
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->size(), 3U);
  EXPECT_EQ(file->begin().key(), "generation");
  EXPECT_EQ((*file)["generation"], first["result"]["generation"]);
  EXPECT_EQ((*file)["generation"].get<std::string>().size(), 32U);
  EXPECT_EQ((*file)["key"].get<std::string>().size(), 43U);
  EXPECT_EQ((*file)["version"], 1);
  // Nothing used while making the key, such as a temporary file, may remain beside it.
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename(), "token-signing-key.json") << "left behind: " << entry.path();
  }
  // The key never appears in an answer, and a second load finds the same key.
  EXPECT_EQ(first.dump().find((*file)["key"].get<std::string>()), std::string::npos);
  const Json second = one(agent_request("key-load", dir_args(folder)));
  EXPECT_EQ(second["result"]["generation"], first["result"]["generation"]);
  // The second load must leave the bytes alone, not merely report the same generation.
  EXPECT_EQ(read_text(key), text);
}

TEST(AgentTrustOps, NoNewKeyBesideStateAnEarlierKeySigned) {
  // Either file alone blocks a new key, even with nothing but {} in it. A fresh key could not
  // verify what an earlier one had signed.
  for (const char* state : {"last-applied-model-config.json", "agent-write-journal.json"}) {
    TempDir temp;
    std::ofstream(temp.path() / state) << "{}";
    expect_trust_state_invalid(one(agent_request("key-load", dir_args(temp.path()))), state);
    EXPECT_FALSE(fs::exists(temp.path() / "token-signing-key.json")) << state;
  }
  TempDir temp;
  Json read_only = dir_args(temp.path());
  // With create false a missing key is an error even in an empty folder, where the default would
  // make one.
  read_only["create"] = false;
  expect_trust_state_invalid(one(agent_request("key-load", read_only)), "read without a key");
  EXPECT_FALSE(fs::exists(temp.path() / "token-signing-key.json"));
}

TEST(AgentTrustOps, UnsafeOrDamagedKeyFilesAreRefused) {
  // The service makes the good key itself, so that the cases below can each spoil a valid file in
  // one respect.
  TempDir source;
  ASSERT_TRUE(one(agent_request("key-load", dir_args(source.path()))).contains("result"));
  const std::string good = read_text(source.path() / "token-signing-key.json");
  // Replaces the member if the file has it and adds it if not, which is how the "extra member"
  // case is built.
  auto with_member = [&](std::string key, Json value) {
    Json file = *lorq::contract::read_json(good);
    file[key] = value;
    return lorq::contract::to_compact(file);
  };
  // make receives the path where the key belongs, in a folder that exists and is still empty.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  // Each case isolates one rule. Opening a fifo for reading normally waits for a writer, so an
  // answer at all shows that the load does not hang. Trailing spaces leave the JSON valid, so the
  // 4097 bytes are refused for size alone. 1.0 equals 1 as a number but is not the integer asked
  // for. A space and 31 letters make the right length of 32, so there the character is at fault,
  // while 31 letters are simply too short.
  const std::vector<Case> cases = {
      {"symbolic link",
       [&](const fs::path& key) {
         // The link's target is a valid key, so the link itself is the only reason to refuse.
         std::ofstream(key.parent_path() / "real") << good;
         fs::create_symlink(key.parent_path() / "real", key);
       }},
      {"fifo", [](const fs::path& key) { ::mkfifo(key.c_str(), 0600); }},
      {"directory", [](const fs::path& key) { fs::create_directory(key); }},
      {"empty", [](const fs::path& key) { std::ofstream(key).flush(); }},
      {"4097 bytes", [&](const fs::path& key) { std::ofstream(key) << good << std::string(4097 - good.size(), ' '); }},
      {"version 2", [&](const fs::path& key) { std::ofstream(key) << with_member("version", 2); }},
      {"version 1.0", [&](const fs::path& key) { std::ofstream(key) << with_member("version", 1.0); }},
      {"key with fill",
       [&](const fs::path& key) {
         Json file = *lorq::contract::read_json(good);
         // The fill character makes 44 characters of the 43, and the load must not quietly strip
         // it.
         std::ofstream(key) << with_member("key", file["key"].get<std::string>() + "=");
       }},
      {"generation of 31",
       [&](const fs::path& key) { std::ofstream(key) << with_member("generation", std::string(31, 'a')); }},
      {"generation with a space",
       [&](const fs::path& key) { std::ofstream(key) << with_member("generation", " " + std::string(31, 'a')); }},
      {"extra member", [&](const fs::path& key) { std::ofstream(key) << with_member("extra", 1); }},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path key = temp.path() / "token-signing-key.json";
    c.make(key);
    expect_trust_state_invalid(one(agent_request("key-load", dir_args(temp.path()))), c.name);
    // The refused file is left as it was.
    EXPECT_TRUE(fs::exists(fs::symlink_status(key))) << c.name;
  }
  // 4096 bytes are read; a key readable by others is made owner-only and accepted.
  TempDir padded;
  // The good file has 114 bytes, so 3982 spaces bring it to exactly 4096, one byte below the
  // refused case above.
  std::ofstream(padded.path() / "token-signing-key.json") << good << std::string(4096 - good.size(), ' ');
  ::chmod((padded.path() / "token-signing-key.json").c_str(), 0644);
  EXPECT_TRUE(one(agent_request("key-load", dir_args(padded.path()))).contains("result"));
  EXPECT_EQ(mode_of(padded.path() / "token-signing-key.json"), 0600U);
  // A key file another user owns.
  if (::geteuid() == 0) {
    // Only root can give a file away, so this part is skipped for other users. The content is
    // valid, which leaves the owner as the reason for the refusal.
    TempDir foreign;
    const fs::path key = foreign.path() / "token-signing-key.json";
    std::ofstream(key) << good;
    ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
    expect_trust_state_invalid(one(agent_request("key-load", dir_args(foreign.path()))), "another owner");
  }
}

TEST(AgentTrustOps, AFolderThatCannotBeExaminedIsNotAbsent) {
  TempDir temp;
  Json args = dir_args(temp.path());
  // The folder is empty, so without the fault this load would make a key. EACCES leaves open
  // whether something is there, and treating it as absence could put a new key beside state signed
  // by an old one.
  args["faults"] = Json::array({Json{{"op", "lstat"}, {"nth", 1}, {"errno", EACCES}}});
  expect_trust_state_invalid(one(agent_request("key-load", args)), "EACCES");
  EXPECT_FALSE(fs::exists(temp.path() / "token-signing-key.json"));
}

// A file system that cannot sync folders (its fsync of a folder answers EINVAL) makes the
// key and the backups all the same; another failure of that fsync, or EINVAL from the
// file's own fsync, is still refused. The folder's fsync is the second of each.
TEST(AgentTrustOps, AFolderThatCannotBeSyncedStillGetsItsKeyAndBackups) {
  struct Case {
    const char* name;
    int nth;
    int error;
    bool made;
  };
  const Case cases[] = {
      {"folder EINVAL", 2, EINVAL, true}, {"folder EIO", 2, EIO, false}, {"file EINVAL", 1, EINVAL, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same list goes into the key-load and the backup request, so both are tested against the
    // same failing fsync.
    const Json faults = Json::array({Json{{"op", "fsync"}, {"nth", c.nth}, {"errno", c.error}}});
    TempDir temp;
    Json key = dir_args(temp.path() / "agent-transactions");
    key["faults"] = faults;
    const Json loaded = one(agent_request("key-load", key));
    if (c.made) {
      EXPECT_TRUE(loaded.contains("result")) << loaded.dump();
      EXPECT_EQ(mode_of(temp.path() / "agent-transactions" / "token-signing-key.json"), 0600U);
    } else {
      expect_trust_state_invalid(loaded, c.name);
    }

    const fs::path settings = temp.path() / "settings.json";
    std::ofstream(settings) << "{\"theme\":\"dark\"}";
    const Json backup = one(agent_request("backup", Json{{"path", settings.string()}, {"faults", faults}}));
    if (c.made) {
      ASSERT_TRUE(backup.contains("result")) << backup.dump();
      EXPECT_EQ(read_text(backup["result"]["path"].get<std::string>()), "{\"theme\":\"dark\"}");
    } else {
      ASSERT_TRUE(backup.contains("error")) << backup.dump();
      // A failed backup has a code of its own, unlike the trust state error that the key-load
      // gives for the same fault.
      EXPECT_EQ(backup["error"]["code"], "BACKUP_FAILED");
    }
  }
}

TEST(AgentTrustOps, EightProcessesOnAFreshFolderShareOneKey) {
  TempDir temp;
  const fs::path folder = temp.path() / "agent-transactions";
  // Sized before the threads start: each thread writes only its own element and the vector never
  // grows, so no lock is needed.
  std::vector<std::string> generations(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < generations.size(); ++i) {
    // i is captured by value because the loop goes on changing it; what is captured by reference
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto run = run_agent_driver({agent_request("key-load", dir_args(folder))});
      // A failed run leaves its element empty, and the length check after the join reports it.
      if (!run.answers.empty() && run.answers[0].contains("result")) {
        generations[i] = run.answers[0]["result"]["generation"].get<std::string>();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& generation : generations) {
    EXPECT_EQ(generation.size(), 32U);
    EXPECT_EQ(generation, generations[0]);
  }
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    ++entries;
  }
  // Processes that lost the race must have cleared away their own files too, leaving the key
  // alone.
  EXPECT_EQ(entries, 1U);
}

TEST(AgentTrustOps, TokensVerifyOnlyUnderTheirOwnKindAndUnchanged) {
  TempDir temp;
  ASSERT_TRUE(one(agent_request("key-load", dir_args(temp.path()))).contains("result"));
  Json sign = dir_args(temp.path());
  sign["kind"] = "catalog";
  sign["claims"] = Json{{"canonicalization", "jcs-rfc8785-v1"}, {"models", Json::array({"m"})}};
  const Json signed_answer = one(agent_request("token-sign", sign));
  ASSERT_TRUE(signed_answer["result"].is_string()) << signed_answer.dump();
  const std::string token = signed_answer["result"];
  const std::size_t dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  // A token is the claims part, a dot and a signature part of 43 characters; the cases below cut
  // and alter it around that dot.
  EXPECT_EQ(token.size() - dot - 1, 43U);

  // Only builds the request line; the lines are sent together in one driver run.
  auto verify = [&](std::string kind, std::string text) {
    Json args = dir_args(temp.path());
    args["kind"] = std::move(kind);
    args["token"] = std::move(text);
    return agent_request("token-verify", args);
  };
  auto flip = [](std::string text, std::size_t at) {
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
  };
  // Index 0 is the one good token. Then come two wrong kinds, a changed character before the dot
  // and one after it, a missing signature, a third part, a fill character on the claims, empty
  // claims and a signature one character short.
  const std::vector<std::string> lines = {
      verify("catalog", token),
      verify("revision", token),
      verify("cleanup", token),
      verify("catalog", flip(token, 3)),
      verify("catalog", flip(token, token.size() - 5)),
      verify("catalog", token.substr(0, dot)),
      verify("catalog", token + ".x"),
      verify("catalog", token.substr(0, dot) + "=." + token.substr(dot + 1)),
      verify("catalog", "." + token.substr(dot + 1)),
      verify("catalog", token.substr(0, token.size() - 1)),
  };
  auto run = run_agent_driver(lines);
  ASSERT_EQ(run.answers.size(), lines.size());
  // Verifying hands back the claims exactly as they were signed.
  EXPECT_EQ(run.answers[0]["result"], sign["claims"]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // All nine get the same code, so it does not tell a wrong kind from a damaged token.
    EXPECT_EQ(run.answers[i]["error"]["code"], "TOKEN_INVALID") << i;
  }
  // Claims too large to sign.
  Json big = dir_args(temp.path());
  big["kind"] = "revision";
  big["claims"] = Json{{"x", std::string(200000, 'a')}};
  EXPECT_EQ(one(agent_request("token-sign", big))["error"]["code"], "TOKEN_SIGN_FAILED");
}

TEST(AgentTrustOps, RouterAddressRules) {
  struct Row {
    std::string text;
    Json api;  // the API base address, or null
  };
  const std::string b = "http://127.0.0.1:19099";
  const std::vector<Row> rows = {
      {b, b + "/v1"},
      {b + "/", b + "/v1"},
      {"http://[::1]:19099", "http://[::1]:19099/v1"},
      {"http://[0:0:0:0:0:0:0:1]:1", "http://[0:0:0:0:0:0:0:1]:1/v1"},
      {"http://::1:19099", nullptr},
      {"http://[127.0.0.1]:19099", b + "/v1"},
      {"http://127.8.9.10:65535", "http://127.8.9.10:65535/v1"},
      {"http://10.0.0.1:19099", nullptr},
      {"http://localhost:19099", nullptr},
      {"https://127.0.0.1:19099", nullptr},
      {"HTTP://127.0.0.1:19099", nullptr},
      {"http://127.0.0.1", nullptr},
      {b + "/v1", nullptr},
      {b + "//", nullptr},
      {"http://u@127.0.0.1:19099", nullptr},
      {b + "?q", nullptr},
      {b + "#f", nullptr},
      {"http://127.0.0.1:abc", nullptr},
      {"http://127.0.0.1:0", nullptr},
      {"http://127.0.0.1:65536", nullptr},
      {"http://127.0.0.1:+19099", nullptr},
      {"http://127.0.0.1: 19099", nullptr},
      {"http://127.0.0.1:019099", nullptr},
      {"", nullptr},
  };
  std::vector<std::string> lines;
  for (const auto& row : rows) lines.push_back(agent_request("router-url", Json{{"text", row.text}}));
  // These four follow the rows in the same run, and their order fixes the offsets from k used
  // below.
  for (const auto& text : {b + "/v1", b + "/v1/", b + "//v1", b}) {
    lines.push_back(agent_request("router-url", Json{{"text", text}}));
  }
  auto run = run_agent_driver(lines);
  ASSERT_EQ(run.answers.size(), lines.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(run.answers[i]["result"]["api_base_url"], rows[i].api) << rows[i].text;
  // k is the address with /v1, k + 1 has a slash after that, k + 2 has a double slash before it,
  // and k + 3 is the bare base.
  const std::size_t k = rows.size();
  EXPECT_TRUE(run.answers[k]["result"]["is_api_base_url"]);
  EXPECT_FALSE(run.answers[k + 1]["result"]["is_api_base_url"]);
  EXPECT_FALSE(run.answers[k + 2]["result"]["is_api_base_url"]);
  EXPECT_FALSE(run.answers[k + 3]["result"]["is_api_base_url"]);
  // Not strict: the base alone, with a slash, or with /v1; strict only the API base address.
  EXPECT_TRUE(run.answers[k + 3]["result"]["is_base_url"]);
  // Index 1 is the row with the trailing slash.
  EXPECT_TRUE(run.answers[1]["result"]["is_base_url"]);
  EXPECT_TRUE(run.answers[k]["result"]["is_base_url"]);
  EXPECT_TRUE(run.answers[k]["result"]["is_base_url_strict"]);
  EXPECT_FALSE(run.answers[k + 3]["result"]["is_base_url_strict"]);
}

}  // namespace
