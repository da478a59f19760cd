/*
 * Holds the fixed list of command signatures (name, arguments, handles, way of running), finds
 * entries by name, and attaches the bodies to a dispatcher. The two halves meet only through the
 * name strings: a row here describes a command, while the register functions supply its body under
 * the same name, so a new command needs both. The table is built once and never modified, which is
 * what lets find_command hand out pointers into it.
 */
#include <lorq/desktop/command_dispatcher.hpp>

#include "command_modules.hpp"

namespace lorq::desktop {
namespace {

using A = ArgKind;
constexpr CommandRuns kSync = CommandRuns::kSync;
constexpr CommandRuns kAsync = CommandRuns::kAsync;

// Groups the two flags under one name per combination, so a row reads kAppState instead of two
// bare booleans that could be swapped unnoticed.
struct Handles {
  bool app;
  bool state;
};
constexpr Handles kNone{false, false};
constexpr Handles kState{false, true};
constexpr Handles kApp{true, false};
constexpr Handles kAppState{true, true};

// Spreads the handles over two separate flags of CommandSpec. The initialisation is by position,
// so app has to stay before state.
CommandSpec spec(std::string_view name, std::vector<ArgSpec> args, Handles handles, CommandRuns runs) {
  return CommandSpec{name, std::move(args), handles.app, handles.state, runs};
}

// The argument is always called "request"; what varies is the record name. For example,
// request("AgentWriteRequest") refers to the check that register_window_records adds under
// "AgentWriteRequest".
ArgSpec request(std::string_view record) { return ArgSpec{"request", A::kRequest, record}; }

}  // namespace

const std::vector<CommandSpec>& command_table() {
  // Built on the first call, and the language makes that first construction safe across threads.
  // Argument order within a row matters where a body reads by position, as save_credential does
  // with args.at(0). The credential commands are kAsync although their bodies are plain functions,
  // because the store may wait for its lock and then works on files.
  static const std::vector<CommandSpec> table = {
      spec("app_logs", {{"limit", A::kU16}}, kNone, kSync),
      spec("router_listen_config", {}, kState, kSync),
      spec("resolve_app_quit", {request("ResolveAppQuitRequest")}, kAppState, kSync),
      spec("open_log_location", {}, kAppState, kSync),
      spec("open_github_releases", {}, kApp, kSync),
      spec("clipboard_write_text", {{"text", A::kString}}, kApp, kSync),
      spec("diagnostics_snapshot", {}, kState, kSync),
      spec("set_agent_draft_dirty", {request("SetAgentDraftDirtyRequest")}, kState, kSync),
      spec("set_native_language", {{"language", A::kString}}, kAppState, kSync),
      spec("desktop_paths", {}, kState, kSync),
      spec("prepare_for_uninstall", {}, kApp, kSync),
      spec("autostart_get", {}, kApp, kSync),
      spec("autostart_set", {{"enabled", A::kBool}}, kApp, kSync),
      spec("router_status", {}, kState, kAsync),
      spec("router_health", {}, kState, kAsync),
      spec("poll_snapshot", {}, kState, kAsync),
      spec("router_cancel_release_observation", {}, kState, kAsync),
      spec("router_set_listen_override", {{"port", A::kU16}}, kAppState, kAsync),
      spec("router_clear_listen_override", {}, kAppState, kAsync),
      spec("router_start", {{"owner", A::kString}}, kAppState, kAsync),
      spec("router_stop", {}, kAppState, kAsync),
      spec("router_inspect_occupant", {}, kState, kAsync),
      spec("router_force_terminate_occupant", {request("ForceTerminateOccupantRequest")}, kAppState, kAsync),
      spec("router_logs", {{"limit", A::kU16}}, kState, kAsync),
      spec("component_versions", {}, kState, kAsync),
      spec("diagnostics_collect", {}, kState, kAsync),
      spec("export_support_bundle", {}, kState, kAsync),
      spec("agent_detect", {}, kState, kAsync),
      spec("agent_models", {request("AgentModelsRequest")}, kState, kAsync),
      spec("agent_render", {request("AgentConfigRequest")}, kState, kAsync),
      spec("agent_preview", {request("AgentConfigRequest")}, kState, kAsync),
      spec("agent_write", {request("AgentWriteRequest")}, kState, kAsync),
      spec("agent_cleanup_preview", {request("AgentCleanupPreviewRequest")}, kState, kAsync),
      spec("agent_cleanup_write", {request("AgentCleanupWriteRequest")}, kAppState, kAsync),
      spec("agent_recovery_keep", {}, kState, kAsync),
      spec("agent_model_flow_destroy", {{"flowId", A::kString}}, kState, kAsync),
      spec("agent_model_config_import", {{"content", A::kString}, {"agents", A::kAgentList}, {"flowId", A::kString}},
           kState, kAsync),
      spec("agent_model_config_export",
           {{"modelConfig", A::kModelConfig}, {"agents", A::kAgentList}, {"flowId", A::kString}}, kState, kAsync),
      spec("agent_model_config_save", {{"content", A::kString}}, kApp, kAsync),
      spec("agent_model_config_open", {}, kApp, kAsync),
      spec("get_credential", {}, kState, kAsync),
      spec("save_credential", {{"apiKey", A::kString}}, kState, kAsync),
      spec("delete_credential", {}, kState, kAsync),
      spec("apikey_usage", {request("APIKeyUsageRequest")}, kState, kAsync),
      spec("window_visibility", {{"visible", A::kBool}}, kState, kAsync),
      spec("identity_status", {}, kState, kAsync),
      spec("identity_connect", {}, kAppState, kAsync),
      spec("identity_renew", {}, kState, kAsync),
      spec("identity_disconnect", {}, kState, kAsync),
      spec("update_check", {}, kApp, kAsync),
      spec("update_install", {{"version", A::kString}}, kAppState, kAsync),
      spec("workbench_readiness", {}, kState, kAsync),
      spec("workbench_refresh_catalogs", {}, kState, kAsync),
      spec("workbench_list", {}, kState, kAsync),
      spec("workbench_create", {}, kState, kAsync),
      spec("workbench_select", {request("ConversationIdRequest")}, kState, kAsync),
      spec("workbench_delete", {request("ConversationIdRequest")}, kState, kAsync),
      spec("workbench_set_options", {request("SetOptionsRequest")}, kState, kAsync),
      spec("workbench_pick_reference", {}, kState, kAsync),
      spec("workbench_import_bytes", {request("ImportBytesRequest")}, kState, kAsync),
      spec("workbench_quote_asset", {request("QuoteAssetRequest")}, kState, kAsync),
      spec("workbench_send", {request("SendRequest")}, kAppState, kAsync),
      spec("workbench_regenerate", {request("RegenerateRequest")}, kAppState, kAsync),
      spec("workbench_cancel", {}, kState, kAsync),
      spec("workbench_save_asset", {request("AssetIdRequest")}, kState, kAsync),
      spec("workbench_rebuild", {}, kState, kAsync),
  };
  return table;
}

// A linear scan with an exact, case-sensitive comparison: "router_start" is found, "Router_Start"
// gives nullptr. The pointer refers to the static table, so the caller neither frees it nor has to
// copy the entry.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& command : command_table()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Calls one function per group from command_modules.hpp. Leaving a group out would keep its rows
// in the table with no body registered for them.
void register_all_commands(CommandDispatcher& dispatcher) {
  // Covers the records of the agent, usage and occupant commands; those of the quit confirmation
  // and of the workbench are added by their own groups below.
  register_window_records(dispatcher);
  register_lifecycle_commands(dispatcher);
  register_identity_commands(dispatcher);
  register_router_commands(dispatcher);
  register_listen_commands(dispatcher);
  register_occupant_commands(dispatcher);
  register_version_commands(dispatcher);
  register_credential_commands(dispatcher);
  register_window_shell_commands(dispatcher);
  register_diagnostics_commands(dispatcher);
  register_agent_commands(dispatcher);
  register_agent_flow_commands(dispatcher);
  register_usage_commands(dispatcher);
  register_workbench_commands(dispatcher);
  register_shell_commands(dispatcher);
}

}  // namespace lorq::desktop
