/*
 * Turns one poll snapshot into a diagnostic snapshot: a classification word, the router's own
 * fields, and a few values picked out of its free text. classify chooses the word;
 * classify_router_status fills in the rest and reads key=value tokens from the last error and the
 * recent logs through find_token_value. Each token passes a check of its own, so a token reaches
 * the result as a listed word, a short code or a number, or not at all. No state is kept between
 * calls, and the caller passes the time in.
 */
#include <lorq/desktop/status_classification.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <lorq/contract/redaction.hpp>

#include "unicode_space.hpp"

namespace lorq::desktop {

namespace {

constexpr std::array<std::string_view, 10> kAcceptedStages = {
    "log_open",     "readiness",      "log_directory",   "state_persist",   "unknown",
    "process_exit", "process_launch", "process_inspect", "state_reconcile", "identity_validate"};
constexpr std::array<std::string_view, 3> kAcceptedRefusals = {"failed", "address_in_use", "access_denied"};
constexpr std::string_view kTruncatedMarker = "[truncated]";

std::optional<std::string> accepted_stage(std::optional<std::string> value) {
  if (value && std::ranges::find(kAcceptedStages, *value) != kAcceptedStages.end()) return value;
  return std::nullopt;
}

// Takes 1 to 64 characters of A-Z, 0-9 and underscore and drops the whole value otherwise, without
// trimming: "BIND_FAILED" passes, "bind_failed" and "BIND_FAILED," do not.
std::optional<std::string> accepted_code(std::optional<std::string> value) {
  if (!value || value->empty() || value->size() > 64) return std::nullopt;
  for (char c : *value) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> accepted_os_error(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  // One leading plus is allowed, so "+98" gives 98, while "-1", "98," and "0" give nothing. A
  // number past the 64-bit range makes from_chars report an error and is dropped as well.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc{} || end != digits.data() + digits.size() || number == 0) return std::nullopt;
  return number;
}

std::optional<std::string> accepted_refusal(std::optional<std::string> value) {
  if (value && std::ranges::find(kAcceptedRefusals, *value) != kAcceptedRefusals.end()) return value;
  return std::nullopt;
}

// Redacted, then cut to the limit at a character boundary with a marker.
std::optional<std::string> bounded_last_error(const std::optional<std::string>& last_error) {
  if (!last_error) return std::nullopt;
  std::string text = contract::redact_text(*last_error);
  if (text.empty()) return std::nullopt;
  if (text.size() <= kLastErrorLimit) return text;
  // text[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut moves
  // back, so a character that straddles the limit goes as a whole: if a three-byte character
  // starts at limit - 1, the cut ends there. The marker is added afterwards, so the result can be
  // up to 11 bytes longer than the limit.
  std::size_t cut = kLastErrorLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += kTruncatedMarker;
  return text;
}

// The last error comes first because find_token_value returns the first match: a stage named there
// wins over one in the logs. The spaces keep the tokens of neighbouring texts apart.
std::string status_text(const contract::RouterStatus& status) {
  std::string text;
  if (status.last_error) {
    text += *status.last_error;
    text += ' ';
  }
  if (status.recent_logs) {
    for (const auto& line : *status.recent_logs) {
      text += line;
      text += ' ';
    }
  }
  return text;
}

std::string classify(const PollSnapshot& snapshot, contract::Timestamp now) {
  // A status error is judged before the status, because record_status_failure leaves the last
  // known status in the snapshot and that one may no longer hold.
  if (snapshot.status_error) {
    const auto& code = snapshot.status_error->code;
    if (code == "SIDECAR_MISSING" || code == "SIDECAR_INVALID") return "sidecar_invalid";
    return "control_plane_unread";
  }
  if (!snapshot.status) return "not_started";
  const std::string& state = snapshot.status->state;
  if (state == "absent") return "not_started";
  if (state == "stale") return "router_state_stale";
  if (state == "starting") return "starting";
  if (state == "stopping") return "stopping";
  if (state == "degraded") return "degraded";
  if (state == "start_failed") return "start_failed";
  if (state == "legacy_managed") return "legacy_managed";
  if (state == "unknown_occupant") return "occupied";
  if (state == "desktop_owned" || state == "external_compatible") {
    // Missing or old health is reported before bad health: a desktop_owned router whose last
    // answer was "ok" but is too old gives "health_stale", not "healthy".
    if (!snapshot.health || health_is_stale(snapshot.health->checked_at, now)) return "health_stale";
    if (snapshot.health->status != "ok") return "upstream_unhealthy";
    return state == "external_compatible" ? "external" : "healthy";
  }
  return "unknown";
}

}  // namespace

std::optional<std::string> find_token_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    while (std::size_t n = leading_space_length(text)) text.remove_prefix(n);
    if (text.empty()) break;
    std::size_t end = 0;
    while (end < text.size() && leading_space_length(text.substr(end)) == 0) ++end;
    std::string_view token = text.substr(0, end);
    text.remove_prefix(end);
    // A token needs at least one character after the equals sign. For the key "code", the text
    // "exit_code=1 code= code=E2" gives "E2": the first token does not start with the key and the
    // second has no value.
    if (token.size() > key.size() + 1 && token.starts_with(key) && token[key.size()] == '=') {
      return std::string(token.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

diagnostics::DiagnosticSnapshot classify_router_status(
    const PollSnapshot& snapshot, const std::optional<contract::ManagerFailure>& manager_diagnostic,
    contract::Timestamp now) {
  diagnostics::DiagnosticSnapshot out = diagnostics::make_diagnostic_snapshot(classify(snapshot, now));
  out.schema_version = 1;
  out.captured_at = contract::format_rfc3339(now, 0);

  std::optional<std::string> token_stage;
  std::optional<std::string> token_code;
  if (snapshot.status) {
    const auto& status = *snapshot.status;
    out.router_state = status.state;
    out.owner = status.owner;
    out.listen_addr = status.listen_addr;
    out.pid = status.pid;
    out.last_error = bounded_last_error(status.last_error);
    // Tokens are looked for in the unredacted texts; only the checked values are kept.
    const std::string text = status_text(status);
    token_stage = accepted_stage(find_token_value(text, "stage"));
    token_code = accepted_code(find_token_value(text, "code"));
    out.os_error = accepted_os_error(find_token_value(text, "os_error"));
    out.listen_refusal = accepted_refusal(find_token_value(text, "listen_refusal"));
  }
  if (snapshot.health) {
    out.health_status = snapshot.health->status;
    out.health_checked_at = snapshot.health->checked_at;
    out.health_stale = health_is_stale(snapshot.health->checked_at, now);
  } else {
    // No health at all counts as stale here, although the scheduler lowers its own flag when it
    // clears the health.
    out.health_stale = true;
  }
  if (snapshot.status_error) {
    out.status_error_code = snapshot.status_error->code;
    out.status_error_stage = snapshot.status_error->stage;
  }
  if (snapshot.health_error) out.health_error_code = snapshot.health_error->code;

  // The manager's last failure is used only when this snapshot holds a poll error itself; after
  // two good polls it would describe some earlier call.
  const bool use_manager_diagnostic =
      manager_diagnostic.has_value() && (snapshot.status_error.has_value() || snapshot.health_error.has_value());
  // Stage and code are each settled on their own: the status field first, then the checked token,
  // then the manager's failure. The stage can thus come from the status and the code from a log
  // line.
  out.manager_stage = snapshot.status ? snapshot.status->manager_stage : std::nullopt;
  if (!out.manager_stage) out.manager_stage = token_stage;
  if (!out.manager_stage && use_manager_diagnostic) out.manager_stage = manager_diagnostic->stage;
  out.manager_code = snapshot.status ? snapshot.status->manager_code : std::nullopt;
  if (!out.manager_code) out.manager_code = token_code;
  if (!out.manager_code && use_manager_diagnostic) out.manager_code = manager_diagnostic->code;
  return out;
}

}  // namespace lorq::desktop
