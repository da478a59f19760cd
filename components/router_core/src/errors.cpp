/*
 * Turns failure codes and start stages into fixed texts by using the enum's number as an index, so
 * each table must stay in the order of its enum.
 */
#include <lorq/router/errors.hpp>

#include <array>

namespace lorq::router {

std::string_view router_failure_code_text(RouterFailureCode code) {
  static constexpr std::array<std::string_view, 10> kTexts = {
      "arguments_invalid",  "config_invalid",        "backend_start_failed", "log_open_failed", "tls_material_invalid",
      "probe_setup_failed", "upstream_probe_failed", "listen_failed",        "shutdown_failed", "router_failure",
  };
  const auto index = static_cast<std::size_t>(code);
  // A number past the table, 10 or more, gives the same text as the last entry, index 9.
  return index < kTexts.size() ? kTexts[index] : "router_failure";
}

std::string_view router_start_stage_text(RouterStartStage stage) {
  static constexpr std::array<std::string_view, 9> kTexts = {
      "log_directory",     "log_open",        "process_launch", "process_inspect", "readiness",
      "identity_validate", "state_reconcile", "state_persist",  "process_exit",
  };
  const auto index = static_cast<std::size_t>(stage);
  return index < kTexts.size() ? kTexts[index] : "unknown";
}

}  // namespace lorq::router
