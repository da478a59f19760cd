/*
 * Runs plan_agent_changes over real files in a scratch home folder and checks the WritePlan or the
 * OperationError it returns. The fixture makes the Agents' folders, runs detection over them and
 * passes the resulting states to planning with minimal model sections. Files put in place before
 * plan() are seen by detection and planning alike. Tests that need the two to disagree call
 * detect() first, change the disk, and then call plan_agent_changes with the older states.
 * Table-driven tests share one home folder, so they clear it before each case.
 */
#include "plan/planning.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "detect/detection.hpp"
#include "render/render.hpp"
#include "tokens/token.hpp"

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::ErrorCode;
using contract::testing::put_file;
using contract::testing::ScratchDir;
using lorq::agent::Agent;
using lorq::agent::AgentState;
using lorq::agent::FileOperation;
using lorq::agent::Format;
using lorq::agent::WriteMode;

constexpr WriteMode kMerge = WriteMode::kMerge;
constexpr WriteMode kRebuild = WriteMode::kRebuild;

// The key is fixed, so a revision MAC that a test computes for itself equals the one planning
// computes for the same path and text. DriftAfterAnApply depends on this.
TokenSigningKey planning_key() {
  std::vector<std::uint8_t> bytes(32, 7);
  return *make_token_signing_key(bytes, "g1");
}

lorq::agent::desktop::ClaudeConfig claude_section() {
  lorq::agent::desktop::ClaudeConfig config;
  config.primary.model = "m";
  return config;
}

lorq::agent::desktop::CodexConfig codex_section() {
  lorq::agent::desktop::CodexConfig config;
  config.model = "m";
  return config;
}

// The default model has to name an entry of the models map, so "m" is set in both places.
lorq::agent::desktop::OpenCodeConfig opencode_section() {
  lorq::agent::desktop::OpenCodeConfig config;
  config.default_model = "m";
  config.models["m"] = {};
  return config;
}

// A home folder with the Agents' default locations, detected as the service would.
class Planning : public ::testing::Test {
 protected:
  fs::path claude() const { return home_ / ".claude" / "settings.json"; }
  fs::path opencode_dir() const { return home_ / ".config" / "opencode"; }
  fs::path codex_config() const { return home_ / ".codex" / "config.toml"; }
  fs::path codex_auth() const { return home_ / ".codex" / "auth.json"; }

  // Makes only folders, never a configuration file, so a test starts with nothing configured.
  // create_directories accepts a folder that exists already, which lets the table-driven tests
  // call this again after removing some of the folders.
  void SetUp() override {
    fs::create_directories(home_.path() / ".claude");
    fs::create_directories(opencode_dir());
    fs::create_directories(home_.path() / ".codex");
  }

  // Detects over the scratch home with a controlled environment: OPENCODE_CONFIG gives the
  // argument and any other variable reads as empty, so settings of the machine running the tests
  // cannot leak in. If detection fails, the test is marked failed and goes on with an empty list.
  std::vector<AgentState> detect(std::string opencode_config = "") {
    DetectionEnvironment environment;
    environment.home = home_.path();
    environment.get_env = [opencode_config](std::string_view name) {
      return name == "OPENCODE_CONFIG" ? opencode_config : std::string();
    };
    auto states = detect_agents(environment);
    EXPECT_TRUE(states.has_value());
    return states.value_or(std::vector<AgentState>{});
  }

  // Fills in all three sections, so a test selects Agents through its mode pairs and not through
  // what is configured. The key is the redaction placeholder. replace_opencode_model is on, so
  // tests about keeping the user's model must turn it off.
  static AgentRenderInputs inputs() {
    AgentRenderInputs in;
    in.claude = claude_section();
    in.opencode = opencode_section();
    in.codex = codex_section();
    in.router_base_url = "http://127.0.0.1:19099";
    in.api_base_url = "http://127.0.0.1:19099/v1";
    in.api_key = std::string(kRedactedApiKey);
    in.replace_opencode_model = true;
    return in;
  }

  // Detects afresh on each call, so a file changed between two calls is seen by both steps of the
  // second one. The default state is empty: nothing is recorded as written or owned before.
  std::expected<WritePlan, OperationError> plan(std::vector<AgentModePair> modes, ModelStateSnapshot state = {},
                                                AgentRenderInputs in = inputs(), std::string opencode_config = "") {
    return plan_agent_changes(key_, detect(std::move(opencode_config)), std::move(state), std::move(modes),
                              std::move(in), {}, "{\"version\":1}");
  }

  // Keeps the plan's order, so comparing the result checks the order of the Agents as well as
  // their names.
  static std::vector<std::string> drifted(const WritePlan& plan) {
    std::vector<std::string> out;
    for (Agent a : plan.drifted_agents) out.emplace_back(lorq::agent::agent_name(a));
    return out;
  }
  // Joins Agent and member path with a space, as in "claude /env/ANTHROPIC_MODEL". The path's
  // spelling is the plan's own: a slash-led one for JSON files, a dotted one for Codex's TOML.
  static std::vector<std::string> collisions(const WritePlan& plan) {
    std::vector<std::string> out;
    for (const auto& c : plan.managed_collisions)
      out.push_back(std::string(lorq::agent::agent_name(c.agent)) + " " + c.path);
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so tests never see each other's files;
  // only the cases inside one test do.
  ScratchDir home_;
  TokenSigningKey key_ = planning_key();
};

// Checks which refusal wins when several could apply: missing sections come before an undetected
// Agent, and an undetected Agent is refused before eligibility for a rebuild matters.
TEST_F(Planning, RequestLevelRefusals) {
  AgentRenderInputs empty = inputs();
  empty.claude.reset();
  empty.opencode.reset();
  empty.codex.reset();
  auto states = detect();
  // The third record is Codex's, as the refusal below confirms by naming it.
  states[2].detected = false;
  // No section at all fails before any Agent is looked at, the undetected one included.
  EXPECT_EQ(plan_agent_changes(key_, states, {}, {{kMerge, Agent::kCodex}}, empty, {}, "{}").error(),
            operation_error(ErrorCode::kInvalidParams, "canonical model configuration is required"));
  EXPECT_EQ(plan_agent_changes(key_, states, {}, {{kRebuild, Agent::kCodex}}, inputs(), {}, "{}").error(),
            operation_error(ErrorCode::kAgentNotFound, "Codex is not detected"));
  // The JSON stops after the colon. A merge has to read the existing object, so it refuses this;
  // only a rebuild may replace such a file.
  put_file(claude(), "{\"env\": ");
  EXPECT_EQ(plan({{kMerge, Agent::kClaude}}).error(),
            operation_error(ErrorCode::kConfigInvalid, "Claude Code configuration is invalid"));
}

// Detection for a plan reads Claude Code's and opencode's files whole and hands each
// object on; its records are the ones detection gives without (which builds the few
// members it looks at alone), and it hands on nothing it did not read as an object.
TEST_F(Planning, DetectionForAPlanGivesTheSameRecordsAndHandsOnWhatItRead) {
  // Holds every env member with the planned model "m", beside unrelated values such as -0 and
  // 1e16, whose spelling an ordinary parse and print could change. The last check compares against
  // a parse that keeps values as written.
  const std::string configured =
      R"({"z":[1,-0,1e16],"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19099","ANTHROPIC_AUTH_TOKEN":"t",)"
      R"("ANTHROPIC_MODEL":"m","ANTHROPIC_DEFAULT_HAIKU_MODEL":"m","ANTHROPIC_DEFAULT_SONNET_MODEL":"m",)"
      R"("ANTHROPIC_DEFAULT_OPUS_MODEL":"m"},"a":{"b":[{}]}})";
  struct Case {
    const char* name;
    const char* file;  // under the home folder
    std::string text;
    // Depends only on whether the text parses with an object at its root. An "env" or "provider"
    // of the wrong type is still handed on, while cut-off text and a root array are not.
    bool handed_on;
  };
  const Case cases[] = {
      {"settings, configured", ".claude/settings.json", configured, true},
      {"settings, ours and a repeated name", ".claude/settings.json", R"({"env":{"A":"1"},"env":{"B":"2"}})", true},
      {"settings, env not an object", ".claude/settings.json", R"({"env":[1]})", true},
      {"settings, not JSON", ".claude/settings.json", "{\"env\": ", false},
      {"settings, an array", ".claude/settings.json", "[1]", false},
      {"opencode JSONC with comments", ".config/opencode/opencode.jsonc",
       "{\n  // mine\n  \"model\": \"a/b\",\n  \"provider\": {\"x\": {},},\n}\n", true},
      {"opencode provider not an object", ".config/opencode/opencode.json", R"({"provider":"x"})", true},
      {"opencode JSONC left open", ".config/opencode/opencode.jsonc", "{\"model\": \"a\" /* open", false},
  };
  DetectionEnvironment environment;
  environment.home = home_.path();
  environment.get_env = [](std::string_view) { return std::string(); };
  // Limits the second detection to two Agents, which is why it must return exactly two records.
  // They are compared with the first two of the full detection.
  const std::vector<Agent> claude_and_opencode = {Agent::kClaude, Agent::kOpencode};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three candidate files go, not just the one the last case wrote, since a leftover
    // opencode.jsonc beside a new opencode.json would change what detection finds.
    for (const char* file :
         {".claude/settings.json", ".config/opencode/opencode.jsonc", ".config/opencode/opencode.json"}) {
      fs::remove(home_ / file);
    }
    put_file(home_ / c.file, c.text);
    // This run gets no handoff and serves as the reference; the run below differs from it in the
    // Agents selected and the handoff passed.
    auto alone = detect_agents(environment);
    JsonHandoff handoff;
    auto for_plan = detect_agents(environment, nullptr, &claude_and_opencode, &handoff);
    ASSERT_TRUE(alone && for_plan);
    ASSERT_EQ(for_plan->size(), 2u);
    const auto all = lorq::agent::agent_detect_value(*alone);
    const auto planned = lorq::agent::agent_detect_value(*for_plan);
    EXPECT_EQ(planned["agents"][0], all["agents"][0]);
    EXPECT_EQ(planned["agents"][1], all["agents"][1]);
    const bool jsonc = std::string_view(c.file).ends_with(".jsonc");
    // The handed-on object is looked up by the file's exact text and by whether that text is
    // JSONC, so the flag has to agree with the file's extension.
    auto handed = handoff.take(c.text, jsonc);
    EXPECT_EQ(handed.has_value(), c.handed_on);
    if (handed) {
      // A JSONC file is compared through its stripped text: the handed-on object must equal what a
      // strict parse gives once the comments are gone.
      const auto text = jsonc ? strip_jsonc(c.text).value_or("") : c.text;
      EXPECT_EQ(*handed, *parse_json_object_as_written(text));
    }
  }
}

// Each case detects while no configuration file exists, then changes the disk, then plans with the
// old states. The expected error can therefore come only from planning's own look at the files.
TEST_F(Planning, MergeReadsAndJudgesTheFilesAgain) {
  struct Case {
    const char* name;
    Agent agent;
    std::function<void()> change;  // after detection
    // Empty means that the merge must succeed despite the change.
    std::optional<OperationError> error;
  };
  auto invalid = [](std::string message) { return operation_error(ErrorCode::kConfigInvalid, std::move(message)); };
  const auto not_writable = operation_error(ErrorCode::kConfigNotWritable, "Agent configuration path is not writable");
  auto unsafe = [](std::string name) {
    return operation_error(ErrorCode::kConfigInvalid, name + " managed configuration path is unsafe");
  };
  auto protected_file = [](std::string name) {
    return operation_error(ErrorCode::kConfigNotWritable, name + " managed configuration is not writable");
  };
  // Leaves mode 0444 on a valid empty object, so the content gives no ground for refusal and only
  // the missing write permission does.
  auto read_only = [](const fs::path& path) {
    put_file(path, "{}");
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  };
  // The cases separate three grounds: content that does not parse or has the wrong root, a path
  // that is not a regular file, and a file or folder that cannot be written. A byte-order mark is
  // accepted, but a comment after the object is not, as settings.json is read as strict JSON.
  const std::vector<Case> cases = {
      {"array", Agent::kClaude, [&] { put_file(claude(), "[1]"); },
       invalid("Claude Code configuration is not a JSON object")},
      {"object and a comment", Agent::kClaude, [&] { put_file(claude(), "{} // mine"); },
       invalid("Claude Code configuration is not a JSON object")},
      {"byte-order mark", Agent::kClaude, [&] { put_file(claude(), "\xEF\xBB\xBF{}"); }, std::nullopt},
      {"a link", Agent::kClaude,
       [&] {
         // The link leads to a valid, writable object, so the link itself is what gets refused.
         put_file(home_.path() / "real.json", "{}");
         fs::create_symlink(home_.path() / "real.json", claude());
       },
       unsafe("Claude Code")},
      {"a folder", Agent::kClaude, [&] { fs::create_directory(claude()); }, unsafe("Claude Code")},
      {"a fifo", Agent::kClaude, [&] { ASSERT_EQ(::mkfifo(claude().c_str(), 0600), 0); }, unsafe("Claude Code")},
      {"read-only", Agent::kClaude, [&] { read_only(claude()); }, protected_file("Claude Code")},
      {"auth read-only", Agent::kCodex, [&] { read_only(codex_auth()); }, protected_file("Codex")},
      {"opencode read-only", Agent::kOpencode, [&] { read_only(opencode_dir() / "opencode.json"); },
       protected_file("opencode")},
      {"broken toml", Agent::kCodex, [&] { put_file(codex_config(), "model = "); },
       invalid("Codex configuration is invalid TOML")},
      {"auth array", Agent::kCodex, [&] { put_file(codex_auth(), "[]"); },
       invalid("Codex auth configuration is invalid JSON")},
      {"auth link", Agent::kCodex,
       [&] {
         // As with Claude Code, the target is sound, which shows that the companion auth.json is
         // held to the same rule as the main file.
         put_file(home_.path() / "real.json", "{}");
         fs::create_symlink(home_.path() / "real.json", codex_auth());
       },
       unsafe("Codex")},
      {"auth below a file", Agent::kCodex,
       [&] {
         // Turns .codex from a folder into an ordinary file, so nothing can exist or be created
         // below it. That counts as a path that cannot be written, not as an unsafe one.
         fs::remove_all(home_.path() / ".codex");
         put_file(home_.path() / ".codex", "");
       },
       not_writable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases leave links, fifos, folders and even a file named .codex behind. remove_all
    // deletes a link without touching its target, so real.json needs its own removal; SetUp then
    // brings the folders back.
    fs::remove_all(home_.path() / ".claude");
    fs::remove_all(home_.path() / ".codex");
    fs::remove_all(opencode_dir());
    fs::remove(home_.path() / "real.json");
    SetUp();
    // Must run before the change: detecting afterwards would put the new problem into the states
    // and hide whether planning looks again.
    const auto states = detect();
    c.change();
    auto made = plan_agent_changes(key_, states, {}, {{kMerge, c.agent}}, inputs(), {}, "{}");
    if (!c.error) {
      EXPECT_TRUE(made.has_value()) << made.error().message;
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), *c.error) << made.error().message;
    }
  }
}

// A socket made at `path` (bound from its folder, as a socket's path is short), left there.
bool make_socket_at(const fs::path& path) {
  // Keeps a descriptor on the current folder so the process can return to it. The working folder
  // belongs to the whole process, and leaving it changed would affect later tests.
  const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool made = false;
  // sun_path is a short fixed array, and a scratch folder's full path may not fit. Changing into
  // the parent lets the bind use the bare file name, such as "opencode.json".
  if (here >= 0 && sock >= 0 && ::chdir(path.parent_path().c_str()) == 0) {
    // The zeroed structure, with at most one byte less than the array copied in, keeps the name
    // terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.filename().string();
    name.copy(address.sun_path, sizeof(address.sun_path) - 1);
    made = ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    // The fchdir stands on the left of && so that it runs even when the bind failed. With the
    // operands swapped, a failed bind would leave the process in the other folder.
    made = ::fchdir(here) == 0 && made;
  }
  // Closing the socket does not remove its name from the file system, so the path stays a socket
  // for detection to find.
  if (sock >= 0) ::close(sock);
  if (here >= 0) ::close(here);
  return made;
}

// What is not a regular file when detection looks is refused as an unsafe path, as it is
// when it turns so later; the card already says why, and the path stays as it is.
TEST_F(Planning, WhatIsNoRegularFileAtDetectionIsAnUnsafePath) {
  struct Case {
    const char* name;
    Agent agent;
    fs::path path;
    // Returns false where the object could not be made, which skips the case instead of failing
    // it.
    std::function<bool(const fs::path&)> make;
  };
  const auto fifo = [](const fs::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; };
  const auto folder = [](const fs::path& path) { return fs::create_directory(path); };
  const std::vector<Case> cases = {
      {"Claude Code, a fifo", Agent::kClaude, claude(), fifo},
      {"Claude Code, a folder", Agent::kClaude, claude(), folder},
      {"opencode, a socket", Agent::kOpencode, opencode_dir() / "opencode.json", make_socket_at},
      {"Codex config.toml, a fifo", Agent::kCodex, codex_config(), fifo},
      {"Codex auth.json, a folder", Agent::kCodex, codex_auth(), folder},
      {"Claude Code, a device", Agent::kClaude, claude(),
       [](const fs::path& path) { return ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path() / ".claude");
    fs::remove_all(home_.path() / ".codex");
    fs::remove_all(opencode_dir());
    SetUp();
    if (!c.make(c.path)) {
      // Only a process allowed to make devices can try that case.
      std::printf("%s: not made here (%s)\n", c.name, std::strerror(errno));
      continue;
    }
    // Taken before detection and planning so the last check can show that neither replaced or
    // removed the object. symlink_status looks at the path itself without opening it, so it does
    // not wait on a fifo or follow a link.
    const auto kind = fs::symlink_status(c.path).type();
    const auto states = detect();
    // Finds the record by Agent, so the test does not depend on the order of the detected list.
    const auto state = std::find_if(states.begin(), states.end(), [&](const auto& s) { return s.agent == c.agent; });
    ASSERT_NE(state, states.end());
    EXPECT_TRUE(state->invalid);
    auto made = plan_agent_changes(key_, states, {}, {{kMerge, c.agent}}, inputs(), {}, "{}");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(),
              operation_error(ErrorCode::kConfigInvalid, std::string(lorq::agent::agent_display_name(c.agent)) +
                                                             " managed configuration path is unsafe"));
    EXPECT_EQ(fs::symlink_status(c.path).type(), kind);
  }
}

// With an empty state no env member is recorded as ours, so a managed name already in the file
// collides. The collision alone puts Claude Code among the drifted Agents, while the list of
// drifted files stays empty because there is no earlier write to compare with.
TEST_F(Planning, FirstClaudePlanMeetsAnEnvKeyWeDoNotOwn) {
  put_file(claude(), R"({"env":{"ANTHROPIC_BASE_URL":"x"}})", 0644);
  auto made = plan({{kMerge, Agent::kClaude}});
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(collisions(*made), (std::vector<std::string>{"claude /env/ANTHROPIC_BASE_URL"}));
  EXPECT_EQ(drifted(*made), (std::vector<std::string>{"claude"}));
  EXPECT_TRUE(made->drifted_files.empty()) << "the collision names the member, and no file changed since a write";
  ASSERT_EQ(made->files.size(), 1u);
  // The file exists and is merged in place: source and target are the same path, the operation is
  // a replace, and a backup is needed. The 0644 given to put_file must come back as the source
  // mode, and the source content must be the exact text on disk.
  const FilePlan& file = made->files[0];
  EXPECT_EQ(file.source_path, claude());
  EXPECT_EQ(file.target_path, claude());
  EXPECT_EQ(file.operation, FileOperation::kReplace);
  EXPECT_TRUE(file.backup_required);
  EXPECT_EQ(file.source_mode, 0644u);
  EXPECT_EQ(file.preserves, (std::vector<lorq::agent::AgentWarning>{{"keeps_non_env_fields", {}}}));
  EXPECT_EQ(file.source_content.view(), R"({"env":{"ANTHROPIC_BASE_URL":"x"}})");
  EXPECT_EQ(file.scope, JournalScope::kAgent);
  EXPECT_EQ(file.mode, kMerge);
}

// Codex is requested before Claude Code, the reverse of the canonical order, so the two orders can
// be told apart. Files, Agents and collisions follow the request; only the drifted Agents are
// listed canonically.
TEST_F(Planning, PlansFollowTheRequestDriftTheCanonicalOrder) {
  put_file(claude(), R"({"env":{"ANTHROPIC_MODEL":"x"}})");
  // A lorq-router provider that is not ours collides too.
  put_file(codex_config(), "[model_providers.lorq-router]\nbase_url = \"https://elsewhere.example/v1\"\n");
  auto made = plan({{kMerge, Agent::kCodex}, {kMerge, Agent::kClaude}});
  ASSERT_TRUE(made.has_value()) << made.error().message;
  // Codex adds two files, config.toml and then auth.json, and Claude Code adds one.
  ASSERT_EQ(made->files.size(), 3u);
  EXPECT_EQ(made->files[0].target_path, codex_config());
  EXPECT_EQ(made->files[0].role, "config");
  // Each Codex file records whether the other one exists: config.toml has no auth.json beside it
  // yet, while auth.json below does have a config.toml.
  EXPECT_FALSE(made->files[0].companion_exists);
  EXPECT_EQ(lorq::agent::warning_english(made->files[0].warnings), std::string(kCodexCommentsWarning));
  EXPECT_EQ(made->files[1].target_path, codex_auth());
  EXPECT_EQ(made->files[1].role, "auth");
  EXPECT_EQ(made->files[1].operation, FileOperation::kCreate);
  EXPECT_TRUE(made->files[1].companion_exists);
  EXPECT_EQ(made->files[2].target_path, claude());
  EXPECT_EQ(made->agents, (std::vector<Agent>{Agent::kCodex, Agent::kClaude}));
  EXPECT_EQ(drifted(*made), (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(collisions(*made),
            (std::vector<std::string>{"codex model_providers.lorq-router", "claude /env/ANTHROPIC_MODEL"}));
  // A missing auth.json is no plain API-key login: the change needs its approval.
  EXPECT_TRUE(made->requires_codex_auth_approval);
}

// The policy is read from config.toml in both modes. A rebuild would otherwise throw away the very
// file that holds it, so being eligible for recovery does not lift the refusal.
TEST_F(Planning, CodexPolicyForcingChatgptIsRefusedInBothModes) {
  put_file(codex_config(), "forced_login_method = \"chatgpt\"\n");
  EXPECT_EQ(plan({{kMerge, Agent::kCodex}}).error(),
            operation_error(ErrorCode::kCodexAuthUnsupported, "Codex policy requires ChatGPT authentication"));
  // A broken auth.json makes Codex eligible for a rebuild, which would drop the policy.
  put_file(codex_auth(), "{\"tokens\": ");
  auto states = detect();
  // Makes sure that the refusal below comes from the policy and not from Codex being ineligible
  // for a rebuild.
  ASSERT_TRUE(states[2].recovery.eligible);
  EXPECT_EQ(plan({{kRebuild, Agent::kCodex}}).error(),
            operation_error(ErrorCode::kCodexAuthUnsupported, "Codex policy requires ChatGPT authentication"));
  // auth.json is still broken, so the rebuild stays eligible and only the policy's value has
  // changed. Forcing the API login is compatible with the write.
  put_file(codex_config(), "forced_login_method = \"api\"\n");
  EXPECT_TRUE(plan({{kRebuild, Agent::kCodex}}).has_value());
}

// Reduces warnings to their codes in order, leaving out the other fields they carry.
std::vector<std::string> planned_codes(const std::vector<lorq::agent::AgentWarning>& warnings) {
  std::vector<std::string> out;
  for (const auto& warning : warnings) out.push_back(warning.code);
  return out;
}

// The auth file's warning names the separate approval only on a write that asks for it.
TEST_F(Planning, CodexAuthWarningOnlyWhereTheWriteAsksForItsApproval) {
  struct Case {
    const char* name;
    const char* auth;    // nullptr: no auth.json
    const char* config;  // nullptr: no config.toml
    WriteMode mode;
    bool approval;
  };
  // Each plan starts from an empty state, so the need for approval comes from the files alone. An
  // API-key login in a file store needs none, whether the store is named or left unset. A missing
  // or broken auth.json, a ChatGPT login or a keyring store does, the last even though auth.json
  // itself looks right.
  const std::vector<Case> cases = {
      {"no auth.json", nullptr, nullptr, kMerge, true},
      {"our key and mode already", R"({"OPENAI_API_KEY":"sk-first","auth_mode":"apikey"})", nullptr, kMerge, false},
      {"the same beside a file store", R"({"OPENAI_API_KEY":"sk-first","auth_mode":"apikey"})",
       "cli_auth_credentials_store = \"file\"\n", kMerge, false},
      {"a keyring store", R"({"OPENAI_API_KEY":"sk-first","auth_mode":"apikey"})",
       "cli_auth_credentials_store = \"keyring\"\n", kMerge, true},
      {"a ChatGPT login", R"({"auth_mode":"chatgpt","tokens":{"id_token":"x"}})", nullptr, kMerge, true},
      {"a broken auth.json rebuilt", "{\"tokens\": ", nullptr, kRebuild, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the folder clears both files, so a case whose pointer is null really starts without
    // that file.
    fs::remove_all(home_.path() / ".codex");
    SetUp();
    if (c.auth != nullptr) put_file(codex_auth(), c.auth, 0600);
    if (c.config != nullptr) put_file(codex_config(), c.config);
    auto made = plan({{c.mode, Agent::kCodex}});
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(made->requires_codex_auth_approval, c.approval);
    // Points into made->files, so the loop below can skip this entry by comparing addresses.
    const FilePlan* auth = find_file_plan(made->files, Agent::kCodex, "auth");
    ASSERT_NE(auth, nullptr);
    const auto codes = planned_codes(auth->warnings);
    // A count is compared, not mere presence, so a warning repeated on the same file would fail
    // too.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "codex_auth_change"), c.approval ? 1 : 0);
    for (const auto& file : made->files) {
      if (&file == auth) continue;
      const auto others = planned_codes(file.warnings);
      EXPECT_EQ(std::count(others.begin(), others.end(), "codex_auth_change"), 0);
    }
  }
}

// What an opencode write keeps of the root: all but our provider, and the model too when
// the write sets it (replacing the user's or adding one where there is none).
TEST_F(Planning, OpencodeScopeNamesTheModelWhereTheWriteSetsIt) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no opencode.json
    // Matters only where the file already has a model. With false, the user's "first/a" is kept,
    // but a file without a model gets one all the same and the scope must say so.
    bool replace_model;
    const char* root_scope;
  };
  const std::vector<Case> cases = {
      {"the user's model replaced", R"({"theme":"dark","model":"first/a"})", true, "keeps_other_root_fields_not_model"},
      {"the user's model kept", R"({"theme":"dark","model":"first/a"})", false, "keeps_other_root_fields"},
      {"no model yet", R"({"theme":"dark"})", false, "keeps_other_root_fields_not_model"},
      {"no file", nullptr, false, "keeps_other_root_fields_not_model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(opencode_dir());
    SetUp();
    if (c.file != nullptr) put_file(opencode_dir() / "opencode.json", c.file);
    AgentRenderInputs in = inputs();
    in.replace_opencode_model = c.replace_model;
    auto made = plan({{kMerge, Agent::kOpencode}}, {}, std::move(in));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    ASSERT_EQ(made->files.size(), 1u);
    // The order counts: the scope of the root fields comes first, then that of the other
    // providers.
    EXPECT_EQ(planned_codes(made->files[0].preserves),
              (std::vector<std::string>{c.root_scope, "keeps_other_providers"}));
  }
}

TEST_F(Planning, OpencodeJsoncIsMigratedBesideIt) {
  const fs::path jsonc = opencode_dir() / "opencode.jsonc";
  const fs::path json = opencode_dir() / "opencode.json";
  // One comment stands before the object and one directly after the model, so the model is found
  // only if both are stripped correctly.
  put_file(jsonc, "// mine\n{\n  \"model\": \"x/y\", /* picked by hand */\n  \"theme\": \"dark\"\n}\n");
  auto made = plan({{kMerge, Agent::kOpencode}});
  ASSERT_TRUE(made.has_value()) << made.error().message;
  ASSERT_EQ(made->files.size(), 1u);
  const FilePlan& file = made->files[0];
  // Migration reads and backs up opencode.jsonc but writes opencode.json. The operation is a
  // create because the target does not exist, yet a backup is still required for the user's
  // source.
  EXPECT_EQ(file.source_path, jsonc);
  EXPECT_EQ(file.target_path, json);
  EXPECT_EQ(file.backup_source, jsonc);
  EXPECT_EQ(file.operation, FileOperation::kCreate);
  EXPECT_TRUE(file.backup_required);
  EXPECT_EQ(file.format, Format::kJson);
  EXPECT_EQ(lorq::agent::warning_english(file.warnings),
            "opencode.jsonc will be migrated to opencode.json; comments and formatting will not be preserved");
  // The root "model" behind the comments is found.
  EXPECT_EQ(collisions(*made), (std::vector<std::string>{"opencode /model"}));
  EXPECT_EQ(drifted(*made), (std::vector<std::string>{"opencode"}));

  // Both files now exist, and merging into opencode.json would overwrite a file that was not the
  // source. Planning refuses instead of choosing one.
  put_file(json, "{}");
  EXPECT_EQ(plan({{kMerge, Agent::kOpencode}}).error(),
            operation_error(ErrorCode::kConfigInvalid, "opencode JSONC migration target already exists"));
}

// A file named through OPENCODE_CONFIG keeps its path, .jsonc ending included, so unlike the
// default location there is no second file. Only the format changes to strict JSON.
TEST_F(Planning, OpencodeNamedJsoncIsNormalizedInPlace) {
  const fs::path named = home_.path() / "mine.jsonc";
  // A null provider is treated as absent and accepted, while the array further down is refused as
  // not an object.
  put_file(named, "{ /* c */ \"provider\": null }");
  auto made = plan({{kMerge, Agent::kOpencode}}, {}, inputs(), named.string());
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(made->files[0].source_path, named);
  EXPECT_EQ(made->files[0].target_path, named);
  EXPECT_EQ(made->files[0].format, Format::kJson);
  EXPECT_EQ(lorq::agent::warning_english(made->files[0].warnings),
            "OPENCODE_CONFIG JSONC will be normalized to strict JSON in place; comments and formatting will not be "
            "preserved");
  // Changed after detection: planning reads the file again and judges it itself.
  const auto states = detect(named.string());
  put_file(named, "{ \"provider\": [] }");
  EXPECT_EQ(plan_agent_changes(key_, states, {}, {{kMerge, Agent::kOpencode}}, inputs(), {}, "{}").error(),
            operation_error(ErrorCode::kConfigInvalid, "opencode provider field is not an object"));
  // The states still describe the first, valid text. The error changes from a wrong provider type
  // to invalid JSONC purely because the file is read anew.
  put_file(named, "{ /* never closed ");
  EXPECT_EQ(plan_agent_changes(key_, states, {}, {{kMerge, Agent::kOpencode}}, inputs(), {}, "{}").error(),
            operation_error(ErrorCode::kConfigInvalid, "opencode JSONC configuration is invalid"));
}

TEST_F(Planning, RebuildReplacesOnlyASyntaxBrokenConfiguration) {
  // The unusual mode 0640 shows that a rebuild carries the old file's permissions over to the new
  // one, and does not fall back to a default.
  put_file(claude(), "{\"env\": ", 0640);
  auto made = plan({{kRebuild, Agent::kClaude}});
  ASSERT_TRUE(made.has_value()) << made.error().message;
  ASSERT_EQ(made->files.size(), 1u);
  EXPECT_EQ(made->files[0].mode, kRebuild);
  EXPECT_EQ(made->files[0].operation, FileOperation::kReplace);
  EXPECT_EQ(made->files[0].target_mode, 0640u);
  // Nothing of a broken file can be carried over, so no scope may claim to be kept.
  EXPECT_TRUE(made->files[0].preserves.empty());
  EXPECT_EQ(lorq::agent::warning_english(made->files[0].warnings), std::string(kRebuildWarning));
  // Rebuilt Agents are never checked for drift or collisions.
  EXPECT_TRUE(made->drifted_agents.empty());

  // A broken file behind a link is not eligible.
  fs::rename(claude(), home_.path() / "real.json");
  // The content is the same broken JSON as before, so only the link makes the difference between
  // this refusal and the success above.
  fs::create_symlink(home_.path() / "real.json", claude());
  auto linked = plan({{kRebuild, Agent::kClaude}});
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().code, ErrorCode::kConfigInvalid);
  EXPECT_TRUE(linked.error().message.starts_with("Claude Code ")) << linked.error().message;

  // Codex with a missing auth.json: it is created owner-only.
  put_file(codex_config(), "model = ");
  auto codex = plan({{kRebuild, Agent::kCodex}});
  ASSERT_TRUE(codex.has_value()) << codex.error().message;
  // The broken config.toml is replaced and the missing auth.json is planned along with it, in that
  // order. As auth.json has no earlier mode to keep, 0600 applies.
  ASSERT_EQ(codex->files.size(), 2u);
  EXPECT_EQ(codex->files[1].operation, FileOperation::kCreate);
  EXPECT_EQ(codex->files[1].target_mode, 0600u);
  EXPECT_TRUE(codex->files[1].companion_exists);
  EXPECT_FALSE(codex->files[0].companion_exists);
}

// Builds by hand the record a previous write would have left, then plans once against the
// unchanged file and once after an edit.
TEST_F(Planning, DriftAfterAnApply) {
  put_file(claude(), R"({"env":{"ANTHROPIC_MODEL":"m"}})");
  // Uses the fixture's key and the kind for Agent files. A MAC made with another key or kind would
  // not match planning's, and the unchanged file would look drifted.
  const auto mac = revision_mac_for(key_, kRevisionKindAgentFile);
  ModelStateSnapshot state;
  auto& entry = state.state.agents[Agent::kClaude];
  // The revision covers the normalized path together with the text, so the record must repeat
  // exactly what put_file wrote.
  entry.files = {
      {"config", claude().string(), *mac(normalize_path_text(claude()), R"({"env":{"ANTHROPIC_MODEL":"m"}})")}};
  // Owned members are spelled with dots here, whereas a collision reports the same member as
  // "/env/ANTHROPIC_MODEL".
  entry.owned_paths = {"env.ANTHROPIC_MODEL"};
  auto clean = plan({{kMerge, Agent::kClaude}}, state);
  ASSERT_TRUE(clean.has_value());
  EXPECT_TRUE(clean->drifted_agents.empty());
  EXPECT_TRUE(clean->drifted_files.empty());
  EXPECT_TRUE(clean->managed_collisions.empty());

  // The edit adds a field outside env and leaves the owned member alone. Drift is judged on the
  // whole file's text, so this is still reported.
  put_file(claude(), R"({"env":{"ANTHROPIC_MODEL":"m"},"theme":"dark"})");
  auto edited = plan({{kMerge, Agent::kClaude}}, state);
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(drifted(*edited), (std::vector<std::string>{"claude"}));
  // The approval names the file that changed.
  EXPECT_EQ(edited->drifted_files, (std::vector<std::string>{claude().string()}));
  EXPECT_TRUE(edited->managed_collisions.empty()) << "owned keys never collide";
}

}  // namespace
}  // namespace lorq::agent_engine
