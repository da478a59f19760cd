// The preview and the write's steps of the Agent operations service: the revision token's
// claims, the third step's refusals and what a change between the steps does.
#include "service/service_operations.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <lorq/agent/canonical_json.hpp>
#include <lorq/agent/strict_json.hpp>
#include <lorq/contract/codec.hpp>
#include <lorq/contract/digest.hpp>
#include <lorq/contract/json.hpp>
#include "apply/journal.hpp"
#include "desktop_claims.hpp"
#include "models/model_state.hpp"
#include "plan/revision_token.hpp"

#include <lorq/test_support/faulty_file_ops.hpp>
#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::ErrorCode;
using contract::Json;
using contract::testing::file_text;
using contract::testing::put_file;
using contract::testing::ScratchDir;
using contract::testing::SteppedClock;
using lorq::agent::Agent;
using lorq::agent::FileOperation;
using lorq::agent::WriteMode;
using platform::FaultyFileOps;
using platform::FileOp;

// The two raw literals join into one JSON text. It names models for Claude Code and Codex alone,
// the same two Agents that the constructor's catalog token covers.
constexpr std::string_view kWriteConfig =
    R"({"version":1,"claude":{"primary":{"model":"m1"},"haiku":{"inherit_primary":true},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"model":"m1"}},"codex":{"model":"m1"}})";
// Kept as a constant so that nothing_written can compare the settings file byte for byte with what
// the constructor put there.
const std::string kWriteSettings = R"({"theme":"dark"})";

// A home with a Claude Code settings file and a service holding a catalog token for
// Claude Code and Codex.
struct Fixture {
  // Declared first because the three paths below are built from it in member order, and destroyed
  // last, after the service that works inside it.
  ScratchDir scratch;
  fs::path home = scratch / "home";
  fs::path state_dir = scratch / "data" / "agent-transactions";
  fs::path settings = home / ".claude" / "settings.json";
  // The service's lock environment holds a pointer to this clock, so it has to stay declared
  // before the service and be destroyed after it.
  SteppedClock clock;
  std::shared_ptr<AgentService> service;
  std::string catalog_token;

  // The ops object stays the caller's: only its pointer is passed on, so a test that brings its
  // own must keep it alive longer than the fixture.
  explicit Fixture(platform::FileOps* ops = &platform::system_file_ops()) {
    // Makes the home itself too, as the parent of the first folder. The OpenCode folder is there
    // for the migration test; the default token doesn't cover that Agent.
    for (const char* folder : {".claude", ".config/opencode", ".codex"}) fs::create_directories(home / folder);
    put_file(settings, kWriteSettings);
    AgentServiceOptions options;
    options.state_dir = state_dir;
    options.environment.home = home;
    // Answers the same for every name, so a variable set on the machine that runs the tests can't
    // change the result.
    options.environment.get_env = [](std::string_view) { return std::string(); };
    options.lock_env = OperationLockEnv{ops, &clock, clock.sleeper()};
    service = *AgentService::open(std::move(options));
    // Comes after the open because issue_catalog asks the service itself for the token.
    catalog_token = issue_catalog({Agent::kClaude, Agent::kCodex});
  }

  // Gets a token by running the models operation over test claims for these Agents. A failure is
  // recorded with EXPECT, since ASSERT can't be used in a function that returns a value; the test
  // then goes on with an empty token.
  std::string issue_catalog(std::vector<Agent> agents) {
    const CatalogClaims claims = testing::desktop_claims(std::move(agents));
    auto models = agent_service_models(*service, claims.agents, claims.models, claims, std::nullopt);
    EXPECT_TRUE(models) << (models ? "" : models.error().message);
    return models ? models->catalog_token : std::string();
  }

  // The default order, Codex before Claude Code, is the reverse of the canonical one, so a plan
  // that kept the request's order would show in the token's claims. The empty braces are the modes
  // map.
  AgentConfigRequest preview_request(std::vector<Agent> agents = {Agent::kCodex, Agent::kClaude}) const {
    return AgentConfigRequest{std::move(agents), {}, catalog_token, std::string(kWriteConfig)};
  }

  // On failure the test is marked failed and an empty preview comes back, so callers can use the
  // result without a check of their own.
  lorq::agent::AgentPreview preview(const AgentConfigRequest& request) {
    auto made = agent_service_preview(*service, request, std::nullopt);
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? std::move(*made) : lorq::agent::AgentPreview{};
  }

  // Builds the request that the write should accept for the given preview; a refusal test then
  // spoils one thing in it. The Agents are fixed, so it suits only previews made from
  // preview_request with the default token.
  AgentWriteRequest write_request(const lorq::agent::AgentPreview& shown) const {
    AgentWriteRequest request;
    request.agents = {Agent::kCodex, Agent::kClaude};
    request.catalog_token = catalog_token;
    request.model_config = std::string(kWriteConfig);
    request.revision_token = shown.revision_token;
    // Both approvals repeat what the preview reported. Neither can simply be true: the write
    // refuses an approval of drift that isn't there, and a Codex approval that differs from the
    // preview.
    request.approve_managed_overwrite = shown.managed_config_drift;
    request.approve_codex_auth_change = shown.requires_codex_auth_approval;
    request.api_key = contract::SecureBuffer(std::string_view("sk-live-1"));
    return request;
  }

  // Compares with the state the constructor left: the settings bytes unchanged, no model state
  // file and no Codex auth.json. A deleted settings file counts as written, as its missing text
  // doesn't equal the constant. Codex's config.toml isn't looked at.
  [[nodiscard]] bool nothing_written() const {
    return file_text(settings) == kWriteSettings && !fs::exists(state_dir / kModelStateFileName) &&
           !fs::exists(home / ".codex" / "auth.json");
  }
};

// Inheriting the fixture lets test bodies use its members directly, with the system file
// operations. Tests that need a fresh home for each case make further Fixture objects of their
// own.
struct WriteSteps : ::testing::Test, Fixture {};

// The claims of a token, read back from its first part.
Json claims_of(const std::string& token) {
  // Takes the text before the first dot and decodes it as base64url. The rest of the token isn't
  // checked, so this shows what was claimed and not that the signature holds.
  auto bytes = contract::base64url_decode(token.substr(0, token.find('.')));
  EXPECT_TRUE(bytes);
  if (!bytes) return Json();
  return Json::parse(std::string(bytes->begin(), bytes->end()));
}

// An edit made to an Agent's file between a write's preparation and the write itself, and
// what the write must answer.
struct FileEdit {
  // Only labels the case in a failure's trace.
  std::string_view name;
  // The file's whole new content, not a difference, so the test can also expect exactly these
  // bytes after the refused write.
  std::string edited;
  ErrorCode code;
  std::string_view message;
};

TEST_F(WriteSteps, TheRevisionTokenBindsThePlanInCanonicalOrder) {
  const auto shown = preview(preview_request());
  const Json claims = claims_of(shown.revision_token);
  EXPECT_EQ(claims["agent_plans"],
            Json::parse(R"([{"agent":"claude","mode":"merge"},{"agent":"codex","mode":"merge"}])"));
  // Flattens each entry to "agent role", so one comparison covers both the set of files and their
  // order: by Agent first, then by role, which puts auth before config.
  std::vector<std::string> files;
  for (const auto& file : claims["files"]) {
    files.push_back(file["agent"].get<std::string>() + " " + file["role"].get<std::string>());
  }
  EXPECT_EQ(files, (std::vector<std::string>{"claude config", "codex auth", "codex config"}));
  // Entry 0 is the Claude Code settings file. It exists before the write, so its own path is the
  // backup's source.
  EXPECT_EQ(claims["files"][0]["backup_source"], settings.string());
  EXPECT_EQ(claims["sidecar_revision"], Json::parse(R"({"exists":false})"));
  ModelTrustState trust;
  // Asserted, not expected, because the key is dereferenced on the next line.
  ASSERT_TRUE(read_token_signing_key(state_dir, trust));
  auto catalog = check_catalog_claims(*trust.key, catalog_token);
  ASSERT_TRUE(catalog);
  // The expected digest is computed from the claims inside the catalog token, checked with the
  // service's own key, which ties the revision token to that very catalog.
  EXPECT_EQ(claims["catalog_identity"], catalog_identity_digest(*catalog));
  EXPECT_EQ(claims["router_base_url"], "http://127.0.0.1:19099");
  // The digest covers the canonical bytes of the configuration the preview returned, not the text
  // that was sent, so spacing and key order in the request don't count.
  auto config = lorq::agent::canonical_json_bytes(lorq::agent::strict_value_from_json(shown.model_config));
  ASSERT_TRUE(config);
  EXPECT_EQ(claims["canonical_config_digest"], contract::sha256_hex(*config));

  // Naming merge for each Agent is the empty modes map; the request's order plays no part.
  auto named = preview_request({Agent::kClaude, Agent::kCodex});
  // Here the Agent is the key and the mode the value. The token must come out identical although
  // the Agents are also listed the other way round.
  named.modes = {{Agent::kClaude, WriteMode::kMerge}, {Agent::kCodex, WriteMode::kMerge}};
  EXPECT_EQ(preview(named).revision_token, shown.revision_token);
}

TEST_F(WriteSteps, AClaimTheSignerRefusesFailsTheToken) {
  ModelTrustState trust;
  ASSERT_TRUE(read_token_signing_key(state_dir, trust));
  WritePlan plan;
  // The mode stands first and the Agent second in a plan, the reverse of a request's modes.
  plan.modes = {{WriteMode::kMerge, Agent::kClaude}};
  plan.agents = {Agent::kClaude};
  // Written by hand in canonical form: no spaces, and "claude" sorted before "version".
  plan.canonical_config = R"({"claude":{"primary":{"model":"m1"}},"version":1})";
  plan.catalog_claims = *check_catalog_claims(*trust.key, catalog_token);
  FilePlan file;
  file.agent = Agent::kClaude;
  // One deliberately untidy path for all three fields. The claims must carry it normalized: the
  // double slash and the "/./" go, leaving "/home/u/.claude/settings.json".
  file.source_path = file.target_path = file.backup_source = "/home/u//.claude/./settings.json";
  plan.files.push_back(file);
  // Shows that the plan can be signed as it stands, so the refusal below comes from the changed
  // operation alone.
  ASSERT_TRUE(create_revision_token(*trust.key, plan));
  EXPECT_EQ(file_plan_claims(plan.files)[0].source_path, "/home/u/.claude/settings.json");
  // A replace of a file that is not there.
  plan.files[0].operation = FileOperation::kReplace;
  // The file plan never got a record of an existing file, which contradicts a replace. The caller
  // sees one general error and not which claim was refused.
  auto refused = create_revision_token(*trust.key, plan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::kModelStateInvalid);
  EXPECT_EQ(refused.error().message, "Agent revision token could not be created");
}

TEST_F(WriteSteps, AnEditBetweenTheFirstAndTheThirdStepIsStale) {
  const auto request = write_request(preview(preview_request()));
  // The second step succeeds on the unedited file, so the refusal that follows can only come from
  // the edit made after it.
  ASSERT_TRUE(agent_service_prepare_write(*service, request, std::nullopt));
  put_file(settings, R"({"theme":"light"})");
  auto written = agent_service_write(*service, request, std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ErrorCode::kPreviewStale);
  EXPECT_EQ(written.error().message, "Agent configuration changed after preview");
  // The user's edit must survive the refusal; putting back the previewed content would lose it.
  EXPECT_EQ(file_text(settings), R"({"theme":"light"})");
  EXPECT_FALSE(fs::exists(state_dir / kModelStateFileName));
}

// config.toml as the first step's plan read it goes to the third step, which takes it only
// for the bytes it reads itself: the written file is the one a write that parses anew
// gives, and an edit between the steps (even one of the same data) is still stale.
TEST_F(WriteSteps, TheFirstStepsReadingOfConfigTomlServesTheThirdForTheSameBytesAlone) {
  // Mixes notations that a reader could lose by keeping values only: a hexadecimal integer, a
  // trailing zero, an exponent and a date-time. A difference between the two ways of writing would
  // show in the bytes.
  const std::string user_toml =
      "model = \"o3\"\n\n[profiles.work]\nmodel = \"gpt-5\"\nlimits = [1, 0x1F, 2.50, 1e3]\n"
      "when = 1979-05-27T07:32:00Z\n\n[model_providers.other]\nname = \"Other\"\n";
  const fs::path config = home / ".codex" / "config.toml";

  // A second home gives the expected bytes by a write without a handoff. It has to be separate,
  // since a write changes the file it reads. The comparison relies on the written config.toml
  // holding nothing that depends on the home's path.
  Fixture parsed_anew;
  put_file(parsed_anew.home / ".codex" / "config.toml", user_toml);
  const auto anew = parsed_anew.write_request(parsed_anew.preview(parsed_anew.preview_request()));
  ASSERT_TRUE(agent_service_prepare_write(*parsed_anew.service, anew, std::nullopt));
  ASSERT_TRUE(agent_service_write(*parsed_anew.service, anew, std::nullopt));
  const auto expected = file_text(parsed_anew.home / ".codex" / "config.toml");
  ASSERT_TRUE(expected);

  // Must come before the preview, because the revision token binds the file's content at that
  // moment.
  put_file(config, user_toml);
  const auto request = write_request(preview(preview_request()));
  // One object goes to both calls: the preparation fills it and the write may take the parsed
  // document from it.
  TomlHandoff kept;
  ASSERT_TRUE(agent_service_prepare_write(*service, request, std::nullopt, &kept));
  ASSERT_TRUE(agent_service_write(*service, request, std::nullopt, &kept));
  EXPECT_EQ(file_text(config), expected);

  std::string same_data = user_toml;
  // 0x1F is 31, 2.50 is 2.5 and 1e3 is 1000.0. Both texts are 15 characters long, so the file's
  // size stays the same and only its bytes tell of the edit.
  same_data.replace(same_data.find("0x1F, 2.50, 1e3"), 15, "31, 2.5, 1000.0");
  // The last edit defines the table profiles.work twice, which TOML forbids. Its answer is an
  // invalid configuration and not a stale preview, which shows that the write parses the new bytes
  // before it compares revisions.
  const FileEdit edits[] = {
      {"the same data", same_data, ErrorCode::kPreviewStale, "Agent configuration changed after preview"},
      {"one byte more", user_toml + "\n", ErrorCode::kPreviewStale, "Agent configuration changed after preview"},
      {"invalid TOML", user_toml + "[profiles.work]\n", ErrorCode::kConfigInvalid, "Codex configuration is invalid"},
  };
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    Fixture t;
    const fs::path path = t.home / ".codex" / "config.toml";
    put_file(path, user_toml);
    const auto asked = t.write_request(t.preview(t.preview_request()));
    TomlHandoff first;
    ASSERT_TRUE(agent_service_prepare_write(*t.service, asked, std::nullopt, &first));
    // Placed between the two calls, so the handoff holds a reading of bytes that are no longer in
    // the file.
    put_file(path, edit.edited);
    auto written = agent_service_write(*t.service, asked, std::nullopt, &first);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, edit.code);
    EXPECT_EQ(written.error().message, edit.message);
    EXPECT_EQ(file_text(path), edit.edited);
    EXPECT_FALSE(fs::exists(t.state_dir / kModelStateFileName));
  }
}
// settings.json as the first step's plan parsed it goes to the third step, which takes it
// only for the bytes it reads itself: the written file is the one a write that parses anew
// gives, and an edit between the steps (even one of the same data) is still stale.
TEST_F(WriteSteps, TheFirstStepsReadingOfSettingsJsonServesTheThirdForTheSameBytesAlone) {
  // Holds values that are easily changed by a parse and a rewrite: negative zero, 1e16, the
  // largest unsigned 64-bit integer, a trailing zero and an escaped letter. The doubled backslash
  // puts the escape itself into the file.
  const std::string user_settings =
      "{\n  \"theme\": \"dark\",\n  \"limits\": [1, -0, 1e16, 18446744073709551615, 2.50],\n"
      "  \"env\": {\"KEEP\": \"caf\\u00e9\"}\n}\n";

  // As with config.toml, a write without a handoff in a home of its own supplies the expected
  // bytes.
  Fixture parsed_anew;
  put_file(parsed_anew.settings, user_settings);
  const auto anew = parsed_anew.write_request(parsed_anew.preview(parsed_anew.preview_request()));
  ASSERT_TRUE(agent_service_prepare_write(*parsed_anew.service, anew, std::nullopt));
  ASSERT_TRUE(agent_service_write(*parsed_anew.service, anew, std::nullopt));
  const auto expected = file_text(parsed_anew.settings);
  ASSERT_TRUE(expected);

  put_file(settings, user_settings);
  const auto request = write_request(preview(preview_request()));
  JsonHandoff kept;
  // The null pointer stands in the TOML handoff's place, so only the settings file's reading is
  // passed on here.
  ASSERT_TRUE(agent_service_prepare_write(*service, request, std::nullopt, nullptr, &kept));
  ASSERT_TRUE(agent_service_write(*service, request, std::nullopt, nullptr, &kept));
  EXPECT_EQ(file_text(settings), expected);
  // Taken once: nothing is left for the same bytes.
  EXPECT_FALSE(kept.take(user_settings, false).has_value());

  std::string same_data = user_settings;
  // The space after 2.5 keeps the length at four characters, and JSON allows it before the
  // bracket. Size and data stay equal while the bytes differ.
  same_data.replace(same_data.find("2.50"), 4, "2.5 ");
  // The added newline is still valid JSON and so only stale, while a second closing brace after
  // the document makes it invalid.
  const FileEdit edits[] = {
      {"the same data", same_data, ErrorCode::kPreviewStale, "Agent configuration changed after preview"},
      {"one byte more", user_settings + "\n", ErrorCode::kPreviewStale, "Agent configuration changed after preview"},
      {"invalid JSON", user_settings + "}", ErrorCode::kConfigInvalid, "Claude Code configuration is invalid"},
  };
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    Fixture t;
    put_file(t.settings, user_settings);
    const auto asked = t.write_request(t.preview(t.preview_request()));
    JsonHandoff first;
    ASSERT_TRUE(agent_service_prepare_write(*t.service, asked, std::nullopt, nullptr, &first));
    put_file(t.settings, edit.edited);
    auto written = agent_service_write(*t.service, asked, std::nullopt, nullptr, &first);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, edit.code);
    EXPECT_EQ(written.error().message, edit.message);
    EXPECT_EQ(file_text(t.settings), edit.edited);
    EXPECT_FALSE(fs::exists(t.state_dir / kModelStateFileName));
  }
}

TEST_F(WriteSteps, TheThirdStepsRefusals) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas can't capture; all they may alter comes in as
    // arguments. It runs after the preview and just before the write.
    void (*change)(Fixture&, AgentWriteRequest&, Deadline&);
    ErrorCode code;
    const char* message;
  };
  // Each message is compared in full. The first case breaks two things at once to fix the order of
  // the checks, and the last sets the deadline to the current instant, which already counts as
  // passed.
  const Case cases[] = {
      {"another process's journal, before anything else",
       [](Fixture& t, AgentWriteRequest& request, Deadline&) {
         // The journal appears after the service was opened, so the write itself has to notice it.
         // The key is cleared as well: getting the recovery error and not the missing-key one
         // proves that the journal is looked at first.
         put_file(t.state_dir / kJournalFileName, "{}");
         request.api_key.clear();
       },
       ErrorCode::kRollbackFailed, "Agent writes are disabled because transaction recovery failed"},
      {"no API key", [](Fixture&, AgentWriteRequest& request, Deadline&) { request.api_key.clear(); },
       ErrorCode::kInvalidParams, "API key and revision token are required"},
      {"no revision token", [](Fixture&, AgentWriteRequest& request, Deadline&) { request.revision_token.clear(); },
       ErrorCode::kInvalidParams, "API key and revision token are required"},
      {"drift approved without drift",
       [](Fixture&, AgentWriteRequest& request, Deadline&) { request.approve_managed_overwrite = true; },
       ErrorCode::kManagedConfigDrift, "managed Agent configuration drift requires approval"},
      {"Codex approval flipped",
       [](Fixture&, AgentWriteRequest& request, Deadline&) {
         // Flipped and not set, so it disagrees with the preview whichever answer the preview
         // gave.
         request.approve_codex_auth_change = !request.approve_codex_auth_change;
       },
       ErrorCode::kInvalidParams, "Codex authentication approval does not match preview"},
      {"a passed deadline, after every check",
       [](Fixture& t, AgentWriteRequest&, Deadline& deadline) { deadline = t.clock.monotonic_now(); },
       ErrorCode::kOperationTimeout, "Agent operation deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, or the first case's journal would block all the later ones.
    Fixture t;
    auto request = t.write_request(t.preview(t.preview_request()));
    // Empty means no time limit; only the last case fills it in.
    Deadline deadline;
    c.change(t, request, deadline);
    auto written = agent_service_write(*t.service, request, deadline);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, c.code);
    EXPECT_EQ(written.error().message, c.message);
    EXPECT_TRUE(t.nothing_written());
  }
}

TEST_F(WriteSteps, TheIsolatedServiceNeverWrites) {
  // Opened with a busy error, yet the write below must answer kRollbackFailed: the reason for the
  // isolation doesn't become the write's error code.
  auto isolated = AgentService::open_isolated(operation_error(ErrorCode::kAgentOperationBusy, "busy"),
                                              IsolatedServiceOptions{scratch.path(), {}});
  // The request is a good one, previewed by the fixture's normal service, so the refusal is due to
  // the isolation and not to the request.
  auto written = agent_service_write(*isolated, write_request(preview(preview_request())), std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ErrorCode::kRollbackFailed);
}

TEST_F(WriteSteps, APreviewChecksItsDeadlineAndKey) {
  // A deadline equal to the present moment is already over; no time has to pass.
  auto late = agent_service_preview(*service, preview_request(), clock.monotonic_now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Agent operation deadline exceeded");
  // The key existed when the catalog token was issued. The preview must fail once the file is
  // gone, so the key may be neither remembered from earlier nor quietly made anew.
  fs::remove(state_dir / "token-signing-key.json");
  auto keyless = agent_service_preview(*service, preview_request(), std::nullopt);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().code, ErrorCode::kModelStateInvalid);
}

// The removal of a migrated opencode.jsonc is part of the transaction: whichever removal
// fails, the home is either as it was (the .jsonc alone) or as the write leaves it
// (opencode.json alone, holding the key).
TEST(WriteStepsMigration, EveryFailedRemovalLeavesTheOldOrTheNewHome) {
  const std::string jsonc_text = "// mine\n{}\n";
  // Runs one whole migration in a new home and returns the fixture, whether the write succeeded
  // and how many removals it tried. A fail_unlink of 0 fails none; n fails the write's nth. The
  // fixture lives on the heap because the service points at its clock, whose address must not
  // change on return.
  auto write_with = [&](FaultyFileOps& ops, std::size_t fail_unlink) {
    auto t = std::make_unique<Fixture>(&ops);
    put_file(t->home / ".config" / "opencode" / "opencode.jsonc", jsonc_text);
    AgentWriteRequest request;
    request.agents = {Agent::kOpencode};
    // The constructor's token covers only Claude Code and Codex, so this Agent needs one of its
    // own.
    request.catalog_token = t->issue_catalog({Agent::kOpencode});
    request.model_config = R"({"version":1,"opencode":{"default_model":"m1","models":{"m1":{}}}})";
    auto shown = agent_service_preview(
        *t->service, AgentConfigRequest{request.agents, {}, request.catalog_token, request.model_config}, std::nullopt);
    EXPECT_TRUE(shown);
    if (shown) request.revision_token = shown->revision_token;
    request.api_key = contract::SecureBuffer(std::string_view("sk-live-1"));
    // Taken after the preview, so removals made during setup aren't counted. The nth call is
    // counted from the start of ops: with 3 calls before, a fail_unlink of 2 fails the fifth.
    const std::size_t before = ops.calls(FileOp::kUnlink);
    if (fail_unlink > 0) ops.fail_nth(FileOp::kUnlink, before + fail_unlink);
    const bool ok = agent_service_write(*t->service, request, std::nullopt).has_value();
    return std::tuple{std::move(t), ok, ops.calls(FileOp::kUnlink) - before};
  };
  // A run without failures comes first, to learn how many removals there are to fail one by one.
  FaultyFileOps clean_ops;
  auto [clean, clean_ok, unlinks] = write_with(clean_ops, 0);
  ASSERT_TRUE(clean_ok);
  // With no removal the loop below would never run and the test would pass without testing
  // anything.
  ASSERT_GE(unlinks, 1u);
  int failed = 0;
  for (std::size_t n = 1; n <= unlinks; ++n) {
    SCOPED_TRACE(n);
    // Declared before the fixture that uses it, so it is destroyed after it.
    FaultyFileOps ops;
    // The count of a run with a failure isn't used; the loop's bound comes from the clean run
    // alone.
    auto [t, ok, ignored] = write_with(ops, n);
    const fs::path folder = t->home / ".config" / "opencode";
    // A committed journal that could not be removed is the next start's to delete.
    if (ok) {
      EXPECT_FALSE(fs::exists(folder / "opencode.jsonc"));
      // A missing opencode.json reads as empty text here, so it fails the expectation instead of
      // dereferencing nothing.
      EXPECT_NE(file_text(folder / "opencode.json").value_or("").find("sk-live-1"), std::string::npos);
    } else {
      ++failed;
      // A failed write must have finished its rollback: a journal left behind would make later
      // writes refuse.
      EXPECT_FALSE(fs::exists(t->state_dir / kJournalFileName));
      EXPECT_EQ(file_text(folder / "opencode.jsonc"), jsonc_text);
      EXPECT_FALSE(fs::exists(folder / "opencode.json"));
      EXPECT_FALSE(fs::exists(t->state_dir / kModelStateFileName));
    }
  }
  // At least one removal has to make the write fail; otherwise the checks of the restored home
  // were never reached.
  EXPECT_GE(failed, 1);
}

}  // namespace
}  // namespace lorq::agent_engine
