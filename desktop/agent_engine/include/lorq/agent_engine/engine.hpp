#pragma once
// The Agent engine's face: the service the Agent management methods share, and its
// operations. Open the service once per state folder; then detect, models, render,
// preview, write, and the cleanup's preview and write each run in the service's frame
// (its mutex, then the cross-process operation lock) and never leave a file half written.
// Everything else of the engine is internal to it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/change_records.hpp>
#include <lorq/agent/detection_records.hpp>
#include <lorq/agent/model_config.hpp>
#include <lorq/agent/model_config_validation.hpp>
#include <lorq/agent/models_records.hpp>
#include <lorq/agent/preview_records.hpp>
#include <lorq/agent/write_records.hpp>
#include <lorq/agent_engine/error.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/platform/file_lock.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::agent_engine {

// No deadline when empty.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// What the operation lock calls and waits with; tests give faulty file operations and their
// own clock and sleeper.
struct OperationLockEnv {
  platform::FileOps* ops = &platform::system_file_ops();
  const contract::Clock* clock = &contract::system_clock();
  platform::Sleeper sleep = platform::real_sleeper();
};

struct DetectionEnvironment {
  // When absent, the current user's home folder from the password database.
  std::optional<std::filesystem::path> home;
  // A variable's value; "" means not set.
  std::function<std::string(std::string_view)> get_env;
};

// A getter of the process environment.
std::function<std::string(std::string_view)> process_environment();

// Empty text: no preset. Otherwise one unbroken run of padded standard base64 of at most
// 2 MiB of a model configuration that passes validation; anything else is invalid
// (std::monostate), whatever the reason.
std::expected<std::optional<lorq::agent::ModelConfig>, std::monostate> decode_embedded_model_preset(
    std::string_view text);

// "http://" host ":" port, optionally one trailing "/": the API base address
// "http://host:port/v1" (an IPv6 host in brackets), or nullopt. The host must be an IPv4
// literal in 127.0.0.0/8 (bare or bracketed) or ::1 in brackets; the port 1 to 5 ASCII
// digits with a value from 1 to 65535.
std::optional<std::string> parse_router_base_url(std::string_view text);

// ---- the service ------------------------------------------------------------------------

struct AgentServiceOptions {
  std::optional<lorq::agent::ModelConfig> preset;
  std::filesystem::path state_dir;
  DetectionEnvironment environment;
  bool simplify = false;
  // The lock's file operations, clock and sleeper (tests give their own); the clock also
  // judges deadlines.
  OperationLockEnv lock_env;
  // How long the open waits for the operation lock (a retry of the normal service runs
  // inside an operation's own deadline); none: the lock's five seconds.
  Deadline open_deadline;
  // A manager session's open: when the operation lock cannot be taken (another process
  // holds it, or its file is unusable), the open still gives the service, unfinished.
  // Each operation then answers the lock's failure as an opened service does, and the
  // first one that gets the lock finishes the open (sweep, recovery) under it first.
  bool open_at_first_lock = false;
};

// What the isolated service is made from. `runtime_dir` empty: $XDG_RUNTIME_DIR when it is
// an absolute path, else the system temporary folder.
struct IsolatedServiceOptions {
  std::filesystem::path runtime_dir;
  OperationLockEnv lock_env;
};

class AgentService;

// Opens the service of `options.state_dir`, recovering a pending journal.
std::expected<std::shared_ptr<AgentService>, OperationError> open_agent_service(AgentServiceOptions options);
// The fallback when the open failed with `open_failure`; creates nothing yet.
std::shared_ptr<AgentService> open_isolated_agent_service(OperationError open_failure,
                                                          IsolatedServiceOptions options = {});
// A service for one caller: the normal one, or the isolated one holding the normal open's
// failure.
std::shared_ptr<AgentService> open_session_agent_service(AgentServiceOptions options,
                                                         IsolatedServiceOptions isolated = {});

// ---- agent.detect -----------------------------------------------------------------------

// One entry of a journal recovery could not prove: what the interrupted write meant to do
// to a file, and where that file's backup is.
struct StuckJournalEntry {
  // None for the manager's own last-applied record.
  std::optional<lorq::agent::Agent> agent;
  std::string path;
  std::string operation;  // "create", "replace", "delete", "preserve" or "backup"
  std::string backup_path;

  bool operator==(const StuckJournalEntry&) const = default;
};

struct AgentDetectResult {
  std::vector<lorq::agent::AgentState> agents;
  // The code of the failed normal open, answered by the isolated service.
  std::optional<contract::ErrorCode> manager_code;
  // While writes are disabled: the entries of the journal left on disk (none when it
  // cannot be read).
  std::vector<StuckJournalEntry> stuck_journal;
};

std::expected<AgentDetectResult, OperationError> agent_service_detect(AgentService& service, Deadline deadline);

// {"agents": [...]}, from the isolated service "manager_code", and "stuck_journal" when it
// lists entries.
contract::Json agent_detect_result_value(const AgentDetectResult& result);

// ---- agent.recovery.keep ----------------------------------------------------------------

// The way out of a journal recovery could not prove: the Agents' files stay as they are
// now, every backup stays, the journal is removed and writes are allowed again. The
// journal is removed only when it is a regular file of this user (as recovery requires);
// ROLLBACK_FAILED "Agent writes are disabled because transaction recovery failed"
// otherwise, and on the isolated service, which never writes. Nothing to do is success.
std::expected<void, OperationError> agent_engine_keep_current_files(AgentService& service, Deadline deadline);

// ---- agent.models -----------------------------------------------------------------------

// What a catalog token certifies: the models the trusted router offered, the Agents and
// owner that asked, and that router.
struct CatalogClaims {
  std::vector<std::string> models;
  std::vector<lorq::agent::Agent> agents;
  std::string owner;  // "desktop" or "cli"
  std::string router_base_url;
  std::string deployment_id;
  std::string protocol_version;
  std::string canonicalization;  // filled in when signing
  std::string key_generation;    // replaced by the signing key's when signing
  std::uint64_t version = 0;     // 0 becomes 1 when signing
  bool simplify = false;

  bool operator==(const CatalogClaims&) const = default;
};

// The signed catalog token with the preset's and the existing sections. `claims` holds what
// the catalog answer gave (models, agents, owner, router identity); the signer fills the
// rest. May create the token-signing key.
std::expected<lorq::agent::AgentModelsServiceResult, OperationError> agent_engine_models(
    AgentService& service, const std::vector<lorq::agent::Agent>& agents,
    const std::vector<std::string>& catalog_models, CatalogClaims claims, Deadline deadline);

// ---- agent.render, agent.preview and agent.write ----------------------------------------

// What `agent.render` and `agent.preview` are asked; `model_config` is the document's text.
struct AgentConfigRequest {
  std::vector<lorq::agent::Agent> agents;
  std::map<lorq::agent::Agent, lorq::agent::WriteMode> modes;
  std::string catalog_token;
  std::string model_config;
};

struct AgentWriteRequest {
  std::vector<lorq::agent::Agent> agents;
  std::map<lorq::agent::Agent, lorq::agent::WriteMode> modes;
  std::vector<lorq::agent::Agent> approve_rebuild;
  std::string catalog_token;
  std::string model_config;
  std::string revision_token;
  bool approve_managed_overwrite = false;
  bool approve_codex_auth_change = false;
  contract::SecureBuffer api_key;
};

struct AgentRenderOutcome {
  std::string canonical_config;
  std::vector<lorq::agent::AgentFragment> fragments;
};

// Checks the catalog token and the configuration for `agents` and renders the fragments,
// the API key as "<redacted-api-key>". Writes nothing; never creates the key.
std::expected<AgentRenderOutcome, OperationError> agent_service_render(AgentService& service,
                                                                       const std::vector<lorq::agent::Agent>& agents,
                                                                       std::string_view catalog_token,
                                                                       std::string_view model_config,
                                                                       Deadline deadline);

// What a write of `request` would do, with the revision token the write must bring back.
// Writes nothing and never creates the key.
std::expected<lorq::agent::AgentPreview, OperationError> agent_service_preview(AgentService& service,
                                                                               const AgentConfigRequest& request,
                                                                               Deadline deadline);

// What the write's catalog token certifies, for the caller's fresh look at the catalog.
struct CertifiedCatalog {
  std::string owner;
  std::string router_base_url;
  std::string deployment_id;
  std::string protocol_version;
  std::vector<std::string> models;
};

// The caller's look at the catalog between the write's checks and its transaction: the
// models offered now, or the error that stops the write.
using CatalogCheck =
    std::function<std::expected<std::vector<std::string>, OperationError>(const CertifiedCatalog& certified)>;

// The write: the request planned again and compared with its preview, the catalog token
// and configuration checked again, then `check` asked for the models offered now (every
// selected model must be among them: MODEL_NOT_AVAILABLE), then the journaled transaction
// with the request's API key. Each step runs in a frame of its own.
std::expected<lorq::agent::AgentWriteOutcome, OperationError> agent_engine_write(AgentService& service,
                                                                                 const AgentWriteRequest& request,
                                                                                 const CatalogCheck& check,
                                                                                 Deadline deadline);

// ---- agent.cleanup_preview and agent.cleanup_write -------------------------------------

// `api_key` is the key in the desktop's credential store, empty when none is saved; it is
// only compared, never written or shown. A record of an earlier version keeps no digests of
// what its write put in the files: a member holding a key is then ours only when it holds
// this key. The write must be given the key its preview was.
std::expected<lorq::agent::AgentCleanupPreview, OperationError> agent_service_cleanup_preview(
    AgentService& service, lorq::agent::Agent agent, Deadline deadline, std::string_view api_key = {});

std::expected<lorq::agent::AgentWriteOutcome, OperationError> agent_engine_cleanup_write(
    AgentService& service, lorq::agent::Agent agent, std::string_view revision_token, bool approve_managed_overwrite,
    Deadline deadline, std::string_view api_key = {});

}  // namespace lorq::agent_engine
