/*
 * Turns occupant inspections and terminations into JSON and checks JSON that claims to be one.
 * Enum values travel as texts from tables that writing and reading share. Reading an inspection
 * takes two passes: the first fills a WireInspection or fails with one common message, the second
 * applies the rules that tie fields together, each with its own message. The supervisor check also
 * serves the service, which applies it to an observation before answering.
 */
#include <lorq/manager/occupant_records.hpp>

#include <array>
#include <initializer_list>

#include <lorq/contract/codec.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/manager/listen_override.hpp>

#include "discovery/model_catalog.hpp"

#include "json_members.hpp"

namespace lorq::manager {
namespace {

using contract::Json;

// In these three tables an entry's index is its enumerator's value, so the entries must keep the
// order of the enum. Moving one would change both the text written and the value read back.
constexpr std::array<std::string_view, 2> kModes = {"verified_identity", "windows_pid_only"};
constexpr std::array<std::string_view, 3> kActions = {"force_terminate", "manual_stop_required", "unavailable"};
constexpr std::array<std::string_view, 5> kReasons = {"service_managed", "insufficient_privilege", "different_user",
                                                      "protected_process", "identity_unavailable"};

// Finds the exact text and casts its index to the enum: "manual_stop_required" is entry 1 of
// kActions and gives the RecoveryAction of value 1. Unknown text or different letter case gives
// none.
template <class E, std::size_t N>
std::optional<E> from_text(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool windows_service_name(std::string_view name) {
  if (!contract::is_valid_utf8(name) || is_blank_text(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Read as unsigned because UTF-8 bytes from 0x80 up are negative where char is signed, and
    // would then fall below 0x20 and be refused as control characters.
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F || byte == '"' || byte == ',' || byte == '/' || byte == '\\') return false;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  return true;
}

bool systemd_unit_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".service";
  if (name.size() < 9 || name.size() > 255 || !name.ends_with(kSuffix)) return false;
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  bool at_seen = false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    const char c = stem[i];
    if (is_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_') continue;
    // An escape takes four characters, so the one at i + 3 must still lie in the stem. Skipping 3
    // lands on the last hex digit and the loop's own step moves past it.
    if (c == '\\' && i + 3 < stem.size() && stem[i + 1] == 'x' && is_hex(stem[i + 2]) && is_hex(stem[i + 3])) {
      i += 3;
      continue;
    }
    if (c == '@' && !at_seen && i != 0) {
      at_seen = true;
      continue;
    }
    return false;
  }
  return true;
}

// Used both for the answer and for the size limit in is_valid_supervisor, so the limit measures
// the very object that is sent.
Json supervisor_json(const OccupantSupervisor& s) {
  Json out = Json::object();
  out["kind"] = s.kind;
  out["scope"] = s.scope;
  out["identifiers"] = s.identifiers;
  return out;
}

// The shape YYYY-MM-DDTHH:MM:SS[.d+](Z|+HH:MM|-HH:MM).
bool rfc3339_shape(std::string_view t) {
  // 20 is the length of the shortest form, with seconds and "Z". This test must come first, since
  // the fixed positions below, up to index 19, are read without further checks.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return false;
  for (std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 18}) {
    if (!is_digit(t[at])) return false;
  }
  // The tens digit of the seconds is left out of the digit list and tested here, so a seconds
  // field of 60 is refused. Months, days, hours and minutes get no range check.
  if (t[17] < '0' || t[17] > '5') return false;
  std::size_t rest = 19;
  if (t[rest] == '.') {
    // Steps over the dot before noting the start, so a dot without digits is refused. For ".250Z"
    // start is 20 and rest stops at 23, leaving "Z" as the zone. A fraction running to the end
    // leaves an empty zone, which fails below.
    const std::size_t start = ++rest;
    while (rest < t.size() && is_digit(t[rest])) ++rest;
    if (rest == start) return false;
  }
  const std::string_view zone = t.substr(rest);
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && is_digit(zone[1]) &&
                         is_digit(zone[2]) && zone[3] == ':' && is_digit(zone[4]) && is_digit(zone[5]));
}

// An optional text: absent or null is none; anything but a string fails.
bool optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// The value indexes the table unchecked, here and in the two functions below, so it must be a
// declared enumerator.
std::string_view verification_mode_text(OccupantVerificationMode mode) {
  return kModes[static_cast<std::size_t>(mode)];
}
std::string_view recovery_action_text(RecoveryAction action) { return kActions[static_cast<std::size_t>(action)]; }
std::string_view recovery_reason_text(RecoveryReason reason) { return kReasons[static_cast<std::size_t>(reason)]; }

// Requires 1 to 16 identifiers, a kind paired with its scope, valid names in strictly ascending
// order, and a bounded JSON size.
bool is_valid_supervisor(const OccupantSupervisor& supervisor) {
  const auto& ids = supervisor.identifiers;
  if (ids.empty() || ids.size() > 16) return false;
  const bool windows = supervisor.kind == "windows_service";
  const bool paired = (windows && supervisor.scope == "system") ||
                      (supervisor.kind == "systemd_user" && supervisor.scope == "user") ||
                      (supervisor.kind == "systemd_system" && supervisor.scope == "system");
  if (!paired) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (windows && (ids[i].empty() || ids[i].size() > 256)) return false;
    // Strict order rules out duplicates as well as disorder: both {"b", "a"} and {"a", "a"} fail.
    // Whoever builds the list has to sort it first.
    if (i > 0 && !(ids[i - 1] < ids[i])) return false;
    if (!(windows ? windows_service_name(ids[i]) : systemd_unit_name(ids[i]))) return false;
  }
  // The count and length limits do not imply this one: 16 Windows names of 256 bytes already make
  // 4096 before keys and quotes are added.
  return contract::to_compact(supervisor_json(supervisor)).size() <= 4096;
}

// Members without a value are left out, not written as null. The validator depends on that: it
// refuses a null supervisor, and a null reason beside force_terminate.
Json serialize_occupant_inspection(const WireInspection& inspection) {
  Json out = Json::object();
  out["pid"] = inspection.pid;
  out["verification_mode"] = verification_mode_text(inspection.verification_mode);
  if (inspection.process_name) out["process_name"] = *inspection.process_name;
  if (inspection.executable) out["executable"] = *inspection.executable;
  out["listen_addr"] = inspection.listen_addr;
  Json recovery = Json::object();
  recovery["action"] = recovery_action_text(inspection.recovery.action);
  if (inspection.recovery.reason) recovery["reason"] = recovery_reason_text(*inspection.recovery.reason);
  out["recovery"] = std::move(recovery);
  if (inspection.supervisor) out["supervisor"] = supervisor_json(*inspection.supervisor);
  if (inspection.confirmation_token) out["confirmation_token"] = *inspection.confirmation_token;
  if (inspection.expires_at) out["expires_at"] = *inspection.expires_at;
  return out;
}

Json serialize_occupant_termination() {
  Json out = Json::object();
  out["termination"] = "process_terminated";
  out["port_state"] = "released";
  return out;
}

std::string occupant_inspection_window_text(const WireInspection& inspection) {
  return contract::to_compact(serialize_occupant_inspection(inspection));
}

// With exactly two members and both names present, there is no room for an extra one. The names
// are tested before their values are read.
bool deserialize_occupant_termination_value(const Json& value) {
  return value.is_object() && value.size() == 2 && value.contains("termination") && value.contains("port_state") &&
         value["termination"] == "process_terminated" && value["port_state"] == "released";
}

std::expected<WireInspection, std::string> validate_wire_inspection(const Json& value) {
  using Refusal = std::unexpected<std::string>;
  if (!value.is_object()) return Refusal("occupant inspection must be an object");
  auto has = [&](const char* key) { return value.contains(key); };
  // These flags record that a key is present, even with a null value. The fields of out cannot
  // tell null from absent, and some rules below must.
  const bool has_name = has("process_name");
  const bool has_executable = has("executable");
  const bool has_supervisor = has("supervisor");
  const bool has_token = has("confirmation_token");
  const bool has_expiry = has("expires_at");

  // The strict reading.
  const Refusal unreadable("occupant inspection does not match its record");
  if (!has_only_keys(value, {"pid", "verification_mode", "process_name", "executable", "listen_addr", "recovery",
                             "supervisor", "confirmation_token", "expires_at"})) {
    return unreadable;
  }
  WireInspection out;
  const Json* pid = value.contains("pid") ? &value["pid"] : nullptr;
  // Compared at 64 bits before narrowing, so 4294967296 is refused instead of wrapping to 0.
  // Negative and fractional numbers fail the unsigned test. Zero passes here and gets its own
  // message later.
  if (!pid || !pid->is_number_unsigned() || pid->get<std::uint64_t>() > 0xFFFFFFFFu) return unreadable;
  out.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
  const Json* mode = value.contains("verification_mode") ? &value["verification_mode"] : nullptr;
  if (!mode || !mode->is_string()) return unreadable;
  auto parsed_mode = from_text<OccupantVerificationMode>(kModes, mode->get<std::string>());
  if (!parsed_mode) return unreadable;
  out.verification_mode = *parsed_mode;
  if (!optional_text(value, "process_name", out.process_name) || !optional_text(value, "executable", out.executable) ||
      !optional_text(value, "confirmation_token", out.confirmation_token) ||
      !optional_text(value, "expires_at", out.expires_at)) {
    return unreadable;
  }
  if (!has("listen_addr") || !value["listen_addr"].is_string()) return unreadable;
  out.listen_addr = value["listen_addr"].get<std::string>();
  if (!has("recovery") || !value["recovery"].is_object()) return unreadable;
  const Json& recovery = value["recovery"];
  if (!has_only_keys(recovery, {"action", "reason"}) || !recovery.contains("action") ||
      !recovery["action"].is_string()) {
    return unreadable;
  }
  auto action = from_text<RecoveryAction>(kActions, recovery["action"].get<std::string>());
  if (!action) return unreadable;
  out.recovery.action = *action;
  const bool reason_key = recovery.contains("reason");
  if (reason_key && !recovery["reason"].is_null()) {
    if (!recovery["reason"].is_string()) return unreadable;
    auto reason = from_text<RecoveryReason>(kReasons, recovery["reason"].get<std::string>());
    if (!reason) return unreadable;
    out.recovery.reason = reason;
  }
  // A null supervisor is passed over here and refused near the end, so a breach of an earlier rule
  // is reported first.
  if (has_supervisor && !value["supervisor"].is_null()) {
    const Json& s = value["supervisor"];
    if (!s.is_object() || !has_only_keys(s, {"kind", "scope", "identifiers"}) || !s.contains("kind") ||
        !s.contains("scope") || !s.contains("identifiers") || !s["kind"].is_string() || !s["scope"].is_string() ||
        !s["identifiers"].is_array()) {
      return unreadable;
    }
    OccupantSupervisor supervisor{s["kind"].get<std::string>(), s["scope"].get<std::string>(), {}};
    const auto& kind = supervisor.kind;
    const auto& scope = supervisor.scope;
    // Kind and scope are tested separately here. A pair that does not belong together, such as
    // windows_service with user, is read and then refused by is_valid_supervisor.
    if ((kind != "windows_service" && kind != "systemd_user" && kind != "systemd_system") ||
        (scope != "user" && scope != "system" && scope != "unknown")) {
      return unreadable;
    }
    for (const auto& id : s["identifiers"]) {
      if (!id.is_string()) return unreadable;
      supervisor.identifiers.push_back(id.get<std::string>());
    }
    out.supervisor = std::move(supervisor);
  }

  if (out.pid == 0) return Refusal("occupant inspection PID must be positive");
  if (!validate_override_listen_addr(out.listen_addr)) {
    return Refusal("occupant inspection listen address must be 127.0.0.1:<port>");
  }
  const auto reason = out.recovery.reason;
  // Starts false, so an action that no case covers is refused. force_terminate tests the key
  // itself: even a null reason beside it is inconsistent.
  bool consistent = false;
  switch (out.recovery.action) {
    case RecoveryAction::kForceTerminate:
      consistent = !reason_key;
      break;
    case RecoveryAction::kManualStopRequired:
      consistent =
          reason && (*reason == RecoveryReason::kServiceManaged || *reason == RecoveryReason::kInsufficientPrivilege ||
                     *reason == RecoveryReason::kDifferentUser);
      break;
    case RecoveryAction::kUnavailable:
      consistent =
          reason && (*reason == RecoveryReason::kProtectedProcess || *reason == RecoveryReason::kIdentityUnavailable);
      break;
  }
  if (!consistent) return Refusal("occupant inspection recovery action and reason are inconsistent");
  const bool forceable = out.recovery.action == RecoveryAction::kForceTerminate;

  if (out.verification_mode == OccupantVerificationMode::kPidOnly) {
    // Tests the keys, so null process fields are refused here too.
    if (has_name || has_executable) return Refusal("Windows PID-only inspection cannot include process metadata");
  } else {
    const bool both =
        out.process_name && out.executable && !is_blank_text(*out.process_name) && !is_blank_text(*out.executable);
    // The redacted form needs both keys absent. Null or blank fields satisfy neither form, not
    // even for a different user.
    const bool redacted = !has_name && !has_executable && out.recovery.action == RecoveryAction::kManualStopRequired &&
                          reason == RecoveryReason::kDifferentUser;
    if (!both && !redacted) {
      return Refusal("verified identity requires both process fields unless redacted for a different user");
    }
  }

  if (forceable) {
    if (!out.confirmation_token) return Refusal("forceable occupant inspection requires a confirmation token");
    if (!out.expires_at) return Refusal("forceable occupant inspection requires an expiry");
    if (is_blank_text(*out.confirmation_token))
      return Refusal("occupant inspection confirmation token must not be blank");
    // The shape alone lets "2024-99-01T00:00:00Z" through, as it only wants digits there, so the
    // parse has to succeed as well.
    if (!rfc3339_shape(*out.expires_at) || !contract::parse_rfc3339(*out.expires_at)) {
      return Refusal("occupant inspection expiry must be RFC3339");
    }
  } else if (has_token || has_expiry) {
    // A null token or expiry counts as included, because the test is on the keys.
    return Refusal("blocked occupant inspection cannot include confirmation fields");
  }

  if (has_supervisor && value["supervisor"].is_null())
    return Refusal("occupant inspection supervisor must be an object");
  // A supervisor may appear only with service_managed. The reverse is not required:
  // service_managed without a supervisor is accepted.
  if (out.supervisor && (reason != RecoveryReason::kServiceManaged || !is_valid_supervisor(*out.supervisor))) {
    return Refusal("occupant inspection supervisor metadata is invalid");
  }
  return out;
}

}  // namespace lorq::manager
