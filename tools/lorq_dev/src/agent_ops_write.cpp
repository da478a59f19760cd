// lorq-dev agent ops of the Agent write road: `preview` (the service's preview with its
// revision token) and `write` (the engine's one write, its catalog check offering
// `available_models`), on a service opened as agent_ops_service.cpp opens it.
#include <map>

#include <lorq/agent/preview_records.hpp>
#include <lorq/agent/write_records.hpp>
#include "plan/request_checks.hpp"
#include "service/cleanup_operations.hpp"
#include "service/service_operations.hpp"

#include "agent_ops.hpp"
#include "agent_ops_files.hpp"
#include "agent_ops_service.hpp"

namespace lorq_dev {
namespace {

using lorq::contract::Json;
namespace engine = lorq::agent_engine;
using lorq::agent::Agent;
using lorq::agent::WriteMode;

// "modes"?: {name: "merge" | "rebuild"}; empty when absent.
std::expected<std::map<Agent, WriteMode>, AgentOpError> modes_arg(const Json& args) {
  std::map<Agent, WriteMode> modes;
  auto found = args.find("modes");
  if (found == args.end()) return modes;
  if (!found->is_object()) return std::unexpected(invalid_args("argument `modes` must be an object"));
  // The first unknown name or mode ends the whole call, so modes read before it are not returned.
  for (const auto& [name, mode] : found->items()) {
    auto parsed = lorq::agent::agent_from_name(name);
    if (!parsed) return std::unexpected(invalid_args("unknown Agent `" + name + "`"));
    // The comparison is between JSON values, so a mode that is not a string, such as 1 or null,
    // equals neither word and ends in the error below, as "Merge" does.
    if (mode == "merge") {
      modes[*parsed] = WriteMode::kMerge;
    } else if (mode == "rebuild") {
      modes[*parsed] = WriteMode::kRebuild;
    } else {
      return std::unexpected(invalid_args("a mode must be merge or rebuild"));
    }
  }
  return modes;
}

// The members agent.preview and agent.write have in common.
template <class Request>
std::optional<AgentOpError> read_config_request(const Json& args, Request& request) {
  // All four members are parsed into locals before the first assignment, so a refused request
  // leaves `request` as it was. The template fits any type with these four fields, here the
  // preview's AgentConfigRequest and the write's AgentWriteRequest; a field renamed in one of them
  // stops this from compiling.
  auto agents = agent_list(args, "agents");
  if (!agents) return agents.error();
  auto modes = modes_arg(args);
  if (!modes) return modes.error();
  auto token = string_arg(args, "catalog_token");
  if (!token) return token.error();
  auto config = model_config_arg(args);
  if (!config) return config.error();
  request.agents = std::move(*agents);
  request.modes = std::move(*modes);
  request.catalog_token = std::move(*token);
  request.model_config = std::move(*config);
  return std::nullopt;
}

// {..., agents, modes?, catalog_token, model_config}: the preview as agent.preview answers it.
AgentOpResult op_preview(const Json& args) {
  if (auto refused = refuse_unknown_service_args(args, {"agents", "modes", "catalog_token", "model_config"})) {
    return std::unexpected(*refused);
  }
  engine::AgentConfigRequest request;
  // The arguments are read before the service is opened, so a bad request cannot set off a journal
  // recovery.
  if (auto refused = read_config_request(args, request)) return std::unexpected(*refused);
  auto service = service_from(args);
  if (!service) return std::unexpected(service.error());
  auto preview = engine::agent_service_preview(**service, request, std::nullopt);
  if (!preview) return std::unexpected(op_error(preview.error()));
  return lorq::agent::agent_preview_value(*preview);
}

// {..., agents, modes?, approve_rebuild?, catalog_token, model_config, revision_token,
// approve_managed_overwrite?, approve_codex_auth_change?, api_key, available_models?}: the
// write result. The catalog check offers `available_models` (the router's catalog now; the
// certified one when absent).
AgentOpResult op_write(const Json& args) {
  if (auto refused = refuse_unknown_service_args(
          args, {"agents", "modes", "approve_rebuild", "catalog_token", "model_config", "revision_token",
                 "approve_managed_overwrite", "approve_codex_auth_change", "api_key", "available_models"})) {
    return std::unexpected(*refused);
  }
  engine::AgentWriteRequest request;
  if (auto refused = read_config_request(args, request)) return std::unexpected(*refused);
  // The rebuild approval is a list of Agents, unlike the two yes-or-no approvals below. When it is
  // absent, the request keeps its default.
  if (args.contains("approve_rebuild")) {
    auto approved = agent_list(args, "approve_rebuild");
    if (!approved) return std::unexpected(approved.error());
    request.approve_rebuild = std::move(*approved);
  }
  // Required, with no default: a write must name the revision it was prepared against, in the form
  // of the token that a preview hands out.
  auto revision = string_arg(args, "revision_token");
  if (!revision) return std::unexpected(revision.error());
  request.revision_token = std::move(*revision);
  auto key = string_arg(args, "api_key");
  if (!key) return std::unexpected(key.error());
  // The copy into the SecureBuffer has to come before the wipe of the local string; in the other
  // order the request would carry the wiped bytes instead of the key.
  request.api_key = lorq::contract::SecureBuffer(*key);
  lorq::contract::secure_wipe(*key);
  // Both approvals default to false, so leaving one out never grants it.
  request.approve_managed_overwrite = args.value("approve_managed_overwrite", false);
  request.approve_codex_auth_change = args.value("approve_codex_auth_change", false);

  auto service = service_from(args);
  if (!service) return std::unexpected(service.error());
  // The optional keeps an absent list apart from an empty one. With certified models a and b,
  // leaving the member out offers both, ["a"] offers only a, and [] offers none.
  std::optional<std::vector<std::string>> given;
  if (args.contains("available_models")) {
    auto models = string_list(args, "available_models");
    if (!models) return std::unexpected(models.error());
    given = std::move(*models);
  }
  // `given` is captured by reference and copied on each call, so the engine may ask more than
  // once; it stays valid because the write below finishes before this function returns. This
  // lambda never produces an error itself; the expected return type is there for the engine's
  // callback.
  const auto offered = [&given](const engine::CertifiedCatalog& certified)
      -> std::expected<std::vector<std::string>, engine::OperationError> { return given ? *given : certified.models; };
  // Failures inside the write, including those of the catalog check, arrive as a single error and
  // pass through op_error like those of the preview.
  auto written = engine::agent_engine_write(**service, request, offered, std::nullopt);
  if (!written) return std::unexpected(op_error(written.error()));
  return lorq::agent::write_result_value(*written);
}

// The strings are the names that callers use to pick an op, so changing one breaks existing
// requests even though the code still compiles.
const AgentOpRegistrar kPreview("preview", &op_preview);
const AgentOpRegistrar kWrite("write", &op_write);

}  // namespace
}  // namespace lorq_dev
