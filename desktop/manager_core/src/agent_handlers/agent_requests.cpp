/*
 * Checks the parameters of the Agent methods and builds the typed requests for them. Each check
 * function decodes the JSON into its contract record, tests the fields in a fixed order and
 * returns the first refusal, so that order decides which error a caller sees when several things
 * are wrong. Render and preview share config_request, and methods with an API key share the key
 * helpers. Values are moved from the decoded record into the request, and keys stay in a
 * SecureBuffer all the way.
 */
#include "agent_handlers/agent_requests.hpp"

#include <variant>

#include <lorq/contract/unicode_text.hpp>

#include "request_key.hpp"

namespace lorq::manager {
namespace {

using contract::ErrorCode;

std::unexpected<contract::ProtocolError> refuse(ErrorCode code, std::string_view message) {
  return std::unexpected(contract::protocol_error(code, message));
}

// The limit itself is still allowed; an empty key is not.
bool bounded_key(const contract::SecureBuffer& key) { return !key.empty() && key.size() <= kMaxApiKeyBytes; }

// A key holding a control character is refused (and wiped) before any other check of it.
std::optional<std::unexpected<contract::ProtocolError>> refuse_control_key(contract::SecureBuffer& key) {
  // The refusal is worked out before the buffer is cleared, because the check reads the key
  // through a view of it.
  auto refused = control_key_refusal(key.view());
  if (!refused) return std::nullopt;
  key.clear();
  return std::unexpected(std::move(*refused));
}

// A cleanup's key may be absent; one that is given is checked like every other.
ParamCheck<contract::SecureBuffer> optional_key(std::optional<contract::SecureBuffer>& key) {
  // An absent key becomes an empty buffer, while a key that is given but empty is refused below.
  // An empty buffer in the finished request therefore means that no key was sent.
  if (!key) return contract::SecureBuffer();
  if (auto refused = refuse_control_key(*key)) return *refused;
  if (!bounded_key(*key)) return refuse(ErrorCode::kInvalidParams, "api_key must be bounded when given");
  return std::move(*key);
}

// Fills only the Agents and the token. The modes and the model configuration stay untouched in
// params, because the callers still read them afterwards.
ParamCheck<ConfigRequest> config_request(contract::AgentConfigParams& params) {
  auto agents = check_agent_config_params(params.agents, params.catalog_token, params.model_config);
  if (!agents) return std::unexpected(agents.error());
  ConfigRequest request;
  request.agents = std::move(*agents);
  request.catalog_token = std::move(params.catalog_token);
  return request;
}

}  // namespace

// There is nothing to hand on, so success is a monostate and only the decoding can fail.
ParamCheck<std::monostate> check_detect_params(const contract::Json& params) {
  auto decoded = contract::decode_method_params<contract::EmptyParams>(params);
  if (!decoded) return std::unexpected(decoded.error());
  return std::monostate{};
}

ParamCheck<ModelsRequest> check_models_params(const contract::Json& params, bool has_coordinator) {
  auto decoded = contract::decode_method_params<contract::AgentModelsParams>(params);
  if (!decoded) return std::unexpected(decoded.error());
  auto agents = parse_agent_selection(decoded->agents);
  if (!agents) return std::unexpected(agents.error());
  // The control character test must come before the size test, so that such a key is wiped
  // whatever its length.
  if (auto refused = refuse_control_key(decoded->api_key)) return *refused;
  if (!bounded_key(decoded->api_key)) return refuse(ErrorCode::kInvalidParams, "bounded api_key is required");
  // Tested last, so faulty parameters are reported as such even when discovery is unavailable.
  if (!has_coordinator) return refuse(ErrorCode::kModelDiscoveryFailed, "model discovery is unavailable");
  return ModelsRequest{decoded->owner, std::move(*agents), std::move(decoded->api_key)};
}

ParamCheck<ConfigRequest> check_render_params(const contract::Json& params) {
  auto decoded = contract::decode_method_params<contract::AgentConfigParams>(params);
  if (!decoded) return std::unexpected(decoded.error());
  // Modes are refused before anything else is looked at, so a render request with modes gets this
  // message even if its Agents are wrong as well.
  if (!decoded->modes.empty()) {
    return refuse(ErrorCode::kInvalidParams, "modes are supported only by Agent preview and write");
  }
  auto request = config_request(*decoded);
  if (!request) return request;
  auto text = model_config_text(decoded->model_config);
  if (!text) return std::unexpected(text.error());
  // The text is made only after the shared check has accepted the object and its size.
  request->model_config = std::move(*text);
  return request;
}

// Differs from render in accepting modes. An empty map is fine and leaves the request without any.
ParamCheck<ConfigRequest> check_preview_params(const contract::Json& params) {
  auto decoded = contract::decode_method_params<contract::AgentConfigParams>(params);
  if (!decoded) return std::unexpected(decoded.error());
  auto request = config_request(*decoded);
  if (!request) return request;
  auto modes = parse_agent_modes(decoded->modes);
  if (!modes) return std::unexpected(modes.error());
  request->modes = std::move(*modes);
  auto text = model_config_text(decoded->model_config);
  if (!text) return std::unexpected(text.error());
  request->model_config = std::move(*text);
  return request;
}

// The request is put together only after the last check, so a refusal never returns a half-filled
// one. The order of checks is approvals present, common fields, key and revision token,
// coordinator, and then modes and rebuild approvals.
ParamCheck<WriteRequest> check_write_params(const contract::Json& params, bool has_coordinator) {
  auto decoded = contract::decode_method_params<contract::AgentWriteParams>(params);
  if (!decoded) return std::unexpected(decoded.error());
  // This tests whether the two approvals were sent, not what they say: an explicit false passes
  // and is carried in the request.
  if (!decoded->approve_managed_overwrite || !decoded->approve_codex_auth_change) {
    return refuse(ErrorCode::kInvalidParams, "write approval fields are required");
  }
  auto agents = check_agent_config_params(decoded->agents, decoded->catalog_token, decoded->model_config);
  if (!agents) return std::unexpected(agents.error());
  if (auto refused = refuse_control_key(decoded->api_key)) return *refused;
  // Either fault gives the one combined message, so the caller is not told which of the two fields
  // was wrong.
  if (contract::trim_unicode_white_space(decoded->revision_token).empty() || !bounded_key(decoded->api_key)) {
    return refuse(ErrorCode::kInvalidParams, "revision_token and bounded api_key are required");
  }
  // Without a coordinator the call ends here, so wrong modes or rebuild approvals are not reported
  // in that case.
  if (!has_coordinator) return refuse(ErrorCode::kModelCatalogStale, "model catalog validation is unavailable");
  auto modes = parse_agent_modes(decoded->modes);
  if (!modes) return std::unexpected(modes.error());
  auto approvals = parse_rebuild_approvals(decoded->approve_rebuild);
  if (!approvals) return std::unexpected(approvals.error());
  auto text = model_config_text(decoded->model_config);
  if (!text) return std::unexpected(text.error());
  WriteRequest request;
  request.agents = std::move(*agents);
  request.modes = std::move(*modes);
  request.approve_rebuild = std::move(*approvals);
  request.catalog_token = std::move(decoded->catalog_token);
  request.model_config = std::move(*text);
  request.revision_token = std::move(decoded->revision_token);
  // Dereferencing is valid because both approvals were found present at the top.
  request.approve_managed_overwrite = *decoded->approve_managed_overwrite;
  request.approve_codex_auth_change = *decoded->approve_codex_auth_change;
  request.api_key = std::move(decoded->api_key);
  return request;
}

ParamCheck<CleanupPreviewRequest> check_cleanup_preview_params(const contract::Json& params) {
  auto decoded = contract::decode_method_params<contract::AgentCleanupParams>(params);
  if (!decoded) return std::unexpected(decoded.error());
  auto agent = parse_agent_name(decoded->agent);
  if (!agent) return std::unexpected(agent.error());
  auto key = optional_key(decoded->api_key);
  if (!key) return std::unexpected(key.error());
  // The key may be an empty buffer here, which stands for a key that was not given.
  return CleanupPreviewRequest{*agent, std::move(*key)};
}

ParamCheck<CleanupWriteRequest> check_cleanup_write_params(const contract::Json& params) {
  auto decoded = contract::decode_method_params<contract::AgentCleanupWriteParams>(params);
  if (!decoded) return std::unexpected(decoded.error());
  // As in the write check, only presence counts. The value goes on unchanged, since a cleanup
  // without drift needs an explicit false.
  if (!decoded->approve_managed_overwrite) {
    return refuse(ErrorCode::kInvalidParams, "approve_managed_overwrite is required");
  }
  // Here the token is tested before the Agent's name, so a blank token is reported first when both
  // are wrong.
  if (contract::trim_unicode_white_space(decoded->revision_token).empty()) {
    return refuse(ErrorCode::kInvalidParams, "revision_token is required");
  }
  auto agent = parse_agent_name(decoded->agent);
  if (!agent) return std::unexpected(agent.error());
  auto key = optional_key(decoded->api_key);
  if (!key) return std::unexpected(key.error());
  return CleanupWriteRequest{*agent, std::move(decoded->revision_token), *decoded->approve_managed_overwrite,
                             std::move(*key)};
}

}  // namespace lorq::manager
