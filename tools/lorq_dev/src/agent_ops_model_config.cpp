// Agent engine ops of the model configuration document: the manager's validation and
// decoding, the desktop's readers, its check, import and export.
#include <lorq/agent/desktop_model_check.hpp>
#include <lorq/agent/model_config.hpp>
#include <lorq/agent/model_config_validation.hpp>

#include "agent_ops.hpp"

namespace lorq_dev {
namespace {

using lorq::contract::Json;

// Runs model configuration documents through two families of functions: `validate` decodes a text
// and answers its canonical form, while the other ops read, check, import or export with the
// desktop functions. Each op refuses unknown arguments before it reads the known ones, and the
// first failure ends it. The three ops that work against Agents and a catalog read both lists
// through `flow_args`, where an absent list counts as empty. The two that take a parsed document
// share `document_arg`, so bad input is reported alike.
std::expected<std::vector<std::string>, AgentOpError> strings_arg(const Json& args, std::string_view name) {
  auto found = args.find(std::string(name));
  std::vector<std::string> out;
  if (found == args.end()) return out;
  if (!found->is_array())
    return std::unexpected(invalid_args("argument `" + std::string(name) + "` must be a list of strings"));
  for (const auto& item : *found) {
    // One item that is not a string refuses the whole list: ["a", 1] gives an error, not ["a"].
    if (!item.is_string())
      return std::unexpected(invalid_args("argument `" + std::string(name) + "` must be a list of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Path and rule stay empty unless the command error carries details.
AgentOpError command_error(const lorq::contract::CommandError& error) {
  AgentOpError out{error.code, error.message, {}, {}};
  if (error.details) {
    out.path = error.details->path;
    out.rule = error.details->rule;
  }
  return out;
}

// The manager's validation: with `agents` against `catalog`, else the sections present.
AgentOpResult op_validate(const Json& args) {
  if (auto refused = refuse_unknown_args(args, {"text", "agents", "catalog"})) return std::unexpected(*refused);
  auto text = string_arg(args, "text");
  if (!text) return std::unexpected(text.error());
  auto catalog = strings_arg(args, "catalog");
  if (!catalog) return std::unexpected(catalog.error());
  lorq::agent::ModelConfigResult config;
  // Presence alone picks the scoped decoder: an empty `agents` list still takes this branch, and
  // an absent `catalog` then reads as an empty list.
  if (args.contains("agents")) {
    auto names = strings_arg(args, "agents");
    if (!names) return std::unexpected(names.error());
    std::vector<lorq::agent::Agent> agents;
    for (const auto& name : *names) {
      auto agent = lorq::agent::agent_from_name(name);
      if (!agent) return std::unexpected(invalid_args("unknown Agent `" + name + "`"));
      agents.push_back(*agent);
    }
    config = lorq::agent::decode_scoped_model_config(*text, agents, *catalog);
  } else {
    // The unscoped decoder takes no catalog, so a given one is refused rather than silently
    // ignored.
    if (args.contains("catalog")) return std::unexpected(invalid_args("`catalog` needs `agents`"));
    config = lorq::agent::decode_model_config(*text);
  }
  // A failed decode is carried on as a finding of the same type, so it shares the error below with
  // a failure to write the canonical text, and the path and rule come from whichever step failed.
  auto canonical = config ? lorq::agent::canonical_model_config_text(*config)
                          : std::expected<std::string, lorq::agent::JsonFinding>(std::unexpected(config.error()));
  if (!canonical) {
    return std::unexpected(AgentOpError{"MODEL_CONFIG_INVALID", "canonical model configuration is invalid",
                                        canonical.error().path, canonical.error().rule});
  }
  return Json(std::move(*canonical));
}

// The desktop's reader, from `text` or from `value`; answers the document's value form.
AgentOpResult op_decode_config(const Json& args) {
  if (auto refused = refuse_unknown_args(args, {"text", "value"})) return std::unexpected(*refused);
  lorq::contract::Decoded<lorq::agent::desktop::ModelConfig> config;
  // Only the key's presence is tested, so a JSON null under `value` counts as given.
  if (auto value = args.find("value"); value != args.end()) {
    if (args.contains("text")) return std::unexpected(invalid_args("give `text` or `value`, not both"));
    config = lorq::agent::desktop::deserialize_model_config_value(*value);
  } else {
    auto text = string_arg(args, "text");
    if (!text) return std::unexpected(text.error());
    config = lorq::agent::desktop::deserialize_model_config_json(*text);
  }
  if (!config) return std::unexpected(AgentOpError{"DECODE_FAILED", config.error().message, {}, {}});
  return lorq::agent::desktop::serialize_model_config_value(*config);
}

// Agent names stay plain strings here. Unlike `validate`, these ops do not turn them into Agent
// values but hand them to the desktop functions as given.
struct FlowArgs {
  std::vector<std::string> agents;
  std::vector<std::string> catalog;
};

std::expected<FlowArgs, AgentOpError> flow_args(const Json& args) {
  auto agents = strings_arg(args, "agents");
  if (!agents) return std::unexpected(agents.error());
  auto catalog = strings_arg(args, "catalog");
  if (!catalog) return std::unexpected(catalog.error());
  return FlowArgs{std::move(*agents), std::move(*catalog)};
}

// A document that cannot be read is reported as an invalid argument, not as `DECODE_FAILED`,
// because here it is an input to the op and not its subject.
std::expected<lorq::agent::desktop::ModelConfig, AgentOpError> document_arg(const Json& args) {
  auto found = args.find("document");
  if (found == args.end()) return std::unexpected(invalid_args("argument `document` is missing"));
  auto config = lorq::agent::desktop::visit_model_config_ref(*found);
  if (!config) return std::unexpected(invalid_args("invalid `document`: " + config.error().message));
  return std::move(*config);
}

AgentOpResult op_desktop_check(const Json& args) {
  if (auto refused = refuse_unknown_args(args, {"document", "agents", "catalog"})) return std::unexpected(*refused);
  auto flow = flow_args(args);
  if (!flow) return std::unexpected(flow.error());
  auto document = document_arg(args);
  if (!document) return std::unexpected(document.error());
  auto checked = lorq::agent::desktop::validate_model_config_document(*document, flow->agents, flow->catalog);
  if (!checked) return std::unexpected(command_error(checked.error()));
  // A passed check has nothing more to tell, so success is a JSON null.
  return Json(nullptr);
}

// Takes the raw text as `content`, not a parsed `document`, and answers the imported document in
// the same value form as `decode-config`.
AgentOpResult op_import(const Json& args) {
  if (auto refused = refuse_unknown_args(args, {"content", "agents", "catalog"})) return std::unexpected(*refused);
  auto content = string_arg(args, "content");
  if (!content) return std::unexpected(content.error());
  auto flow = flow_args(args);
  if (!flow) return std::unexpected(flow.error());
  auto document = lorq::agent::desktop::import_model_config(*content, flow->agents, flow->catalog);
  if (!document) return std::unexpected(command_error(document.error()));
  return lorq::agent::desktop::serialize_model_config_value(*document);
}

// Goes the other way from `import`: a parsed document comes in and the exported text goes out as
// one JSON string. The lists are read first, so when a list and the document are both bad, the
// list's error is reported.
AgentOpResult op_export(const Json& args) {
  if (auto refused = refuse_unknown_args(args, {"document", "agents", "catalog"})) return std::unexpected(*refused);
  auto flow = flow_args(args);
  if (!flow) return std::unexpected(flow.error());
  auto document = document_arg(args);
  if (!document) return std::unexpected(document.error());
  auto text = lorq::agent::desktop::export_model_config(*document, flow->agents, flow->catalog);
  if (!text) return std::unexpected(command_error(text.error()));
  return Json(std::move(*text));
}

const AgentOpRegistrar kValidate("validate", &op_validate);
const AgentOpRegistrar kDecodeConfig("decode-config", &op_decode_config);
const AgentOpRegistrar kDesktopCheck("desktop-check", &op_desktop_check);
const AgentOpRegistrar kImport("import", &op_import);
const AgentOpRegistrar kExport("export", &op_export);

}  // namespace
}  // namespace lorq_dev
