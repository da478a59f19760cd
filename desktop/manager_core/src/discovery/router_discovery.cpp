/*
 * Classifies whatever holds the router's port by weighing the desktop and CLI state records, the
 * processes they name and the answers given over HTTP. A record counts as live when the platform
 * confirms its process identity, and a failed lookup is treated as a changed process, not as a
 * match. The probe first tries to connect: without a connection the records and the TCP tables
 * decide, with one the "/version" answer must agree with a record before an owner is named. The
 * outcome starts as an unknown occupant, so an early return claims nothing. The remaining
 * functions judge a single record or flatten a finished probe into a view.
 */
#include "discovery/router_discovery.hpp"

#include <lorq/contract/time.hpp>

#include "discovery/loopback_http.hpp"
#include "discovery/proc_net.hpp"

namespace lorq::manager {
namespace {

using contract::Json;
using platform::ProcessMatch;

constexpr std::size_t kProbeBodyLimit = 65536;

bool present(const std::string& text) { return !text.empty(); }

// Both halves must be filled in, the router's process and the manager's. The installation id and
// package generation are not checked here, so callers test them separately.
bool complete_desktop_record(const RouterState& r) {
  return r.owner == "desktop" && r.pid > 0 && r.manager_pid > 0 && present(r.listen_addr) && present(r.binary_path) &&
         present(r.log_path) && present(r.process_started_at) && present(r.process_executable) &&
         present(r.desktop_session_id) && present(r.manager_process_started_at) &&
         present(r.manager_process_executable) && present(r.manager_version) && present(r.router_version) &&
         present(r.deployment_id) && present(r.management_protocol_version);
}

bool complete_cli_record(const RouterState& r) {
  return r.owner == "cli" && r.pid > 0 && present(r.listen_addr) && present(r.binary_path) &&
         present(r.process_started_at) && present(r.process_executable) && present(r.router_version) &&
         present(r.deployment_id) && present(r.management_protocol_version);
}

// An older record shape, recognised by what it lacks: no installation id and generation 0. It must
// still name both processes fully, because verify_recorded_router goes on to look up each of them.
bool legacy_desktop_record(const RouterState& r) {
  return r.package_generation == 0 && r.installation_id.empty() &&
         (r.management_protocol_version == "1" || r.management_protocol_version == "3") && r.pid > 0 &&
         present(r.process_started_at) && present(r.process_executable) && r.manager_pid > 0 &&
         present(r.manager_process_started_at) && present(r.manager_process_executable);
}

// Generations must be positive as well as equal, so two unset values of 0 do not count as the same
// release.
bool release_match(const RouterState& r, const ExpectedRouterIdentity& e) {
  return r.deployment_id == e.deployment_id && r.management_protocol_version == e.management_protocol_version &&
         r.package_generation > 0 && e.package_generation > 0 && r.package_generation == e.package_generation;
}

// Tells whether the id is too generic to identify a build, ignoring case and surrounding white
// space. For " Dev " begin is 1 and the last kept index is 3, giving "Dev", then "dev", hence
// true. Two unrelated builds could both carry such an id, so equality of ids proves nothing for
// them.
bool placeholder_deployment(std::string_view id) {
  const auto begin = id.find_first_not_of(" \t\n\r\f\v");
  std::string trimmed;
  if (begin != std::string_view::npos)
    trimmed = std::string(id.substr(begin, id.find_last_not_of(" \t\n\r\f\v") - begin + 1));
  for (char& c : trimmed) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return trimmed.empty() || trimmed == "unknown" || trimmed == "dev";
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

bool same_router_url(std::string_view a, std::string_view b) {
  return without_trailing_slashes(a) == without_trailing_slashes(b);
}

// Checks the router's own answer, not a record. An answer without a pid leaves it at 0 and
// therefore fails here.
bool version_match(const RemoteVersion& v, const ExpectedRouterIdentity& e) {
  return v.pid > 0 && v.deployment_id == e.deployment_id &&
         v.management_protocol_version == e.management_protocol_version;
}

// A lookup that fails yields kDifferent, so a process that cannot be inspected is neither accepted
// as the recorded one nor reported as gone.
ProcessMatch match_or_changed(const DiscoveryPlatform& platform, const platform::ProcessIdentity& identity,
                              std::string_view expected) {
  auto match = platform.process_matches_record(identity, expected);
  return match ? *match : ProcessMatch::kDifferent;
}

// The sign is tested before the cast; otherwise a recorded pid of -1 would turn into 4294967295.
platform::ProcessIdentity recorded_router(const RouterState& r) {
  return {.started_at = r.process_started_at,
          .executable = r.process_executable,
          .pid = r.pid > 0 ? static_cast<std::uint32_t>(r.pid) : 0};
}

using RecordRead = std::expected<RouterState, RouterStateError>;

// An unset path reads as a missing record, which later counts as "not running" instead of as
// damage.
RecordRead read_record(const DiscoveryPlatform& platform, const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(RouterStateError::kNotFound);
  return platform.read_router_state(path);
}

// An unreadable or invalid record gives kDifferent, and on a silent port that leads to kStale;
// only a missing one means kNotRunning. kMatches implies that the record holds a value, which the
// probe relies on when it dereferences it.
ProcessMatch router_liveness(const DiscoveryPlatform& platform, const RecordRead& record) {
  if (!record)
    return record.error() == RouterStateError::kNotFound ? ProcessMatch::kNotRunning : ProcessMatch::kDifferent;
  return match_or_changed(platform, recorded_router(*record), record->binary_path);
}

// Unlike router_liveness, a failed read of whatever kind gives kNotRunning, as does a record with
// another owner, since neither names a desktop manager.
ProcessMatch manager_liveness(const DiscoveryPlatform& platform, const RecordRead& record) {
  if (!record || record->owner != "desktop") return ProcessMatch::kNotRunning;
  return match_or_changed(platform, router_start_identity(*record), record->manager_process_executable);
}

// A missing key succeeds and leaves `out` as it was; only a value of the wrong type fails. Callers
// that need the value must therefore check for an empty string themselves.
bool string_member(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::expected<Json, std::monostate> http_get_json(std::string_view addr, std::string_view path,
                                                  std::chrono::milliseconds timeout) {
  // One deadline covers connecting, sending and reading, so a slow connect leaves less time for
  // the answer.
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  auto connection = connect_with_deadline(addr, deadline);
  if (!connection) return std::unexpected(std::monostate{});
  auto response = send_get_request(*connection, addr, path, std::nullopt, deadline, kProbeBodyLimit);
  if (!response || response->status != 200) return std::unexpected(std::monostate{});
  auto value = contract::read_json(response->body);
  if (!value) return std::unexpected(std::monostate{});
  return std::move(*value);
}

std::optional<bool> tcp_listener_present(std::string_view addr) {
  const auto wanted = endpoint_from_text(addr);
  if (!wanted) return std::nullopt;
  auto rows = read_tcp_tables();
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    if (row.state == kTcpListen && row.local.port == wanted->port &&
        (row.local.address == wanted->address || row.local.is_wildcard())) {
      return true;
    }
  }
  return false;
}

DiscoveryPlatform system_discovery_platform() {
  DiscoveryPlatform platform;
  platform.read_router_state = [](const std::filesystem::path& path) { return read_router_state(path); };
  platform.inspect_process = &platform::inspect_process;
  platform.process_matches_record = &platform::process_matches_record;
  platform.tcp_connect_probe = [](std::string_view addr, std::chrono::milliseconds timeout) {
    return connect_with_deadline(addr, std::chrono::steady_clock::now() + timeout).has_value();
  };
  // "Cannot tell" becomes false here, so with unreadable tables the probe reports a silent port as
  // kAbsent.
  platform.port_listening = [](std::string_view addr) { return tcp_listener_present(addr).value_or(false); };
  platform.http_get_json = &http_get_json;
  return platform;
}

// Absent members keep their defaults, but a member of the wrong type rejects the whole answer. An
// empty object is thus accepted with pid 0 and empty strings, and it is left to the later identity
// checks to refuse it.
std::optional<RemoteVersion> read_remote_version(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  RemoteVersion version;
  if (!string_member(answer, "version", version.version) ||
      !string_member(answer, "deployment_id", version.deployment_id) ||
      !string_member(answer, "management_protocol_version", version.management_protocol_version)) {
    return std::nullopt;
  }
  if (auto pid = answer.find("pid"); pid != answer.end()) {
    if (pid->is_number_unsigned()) {
      // The range is checked before narrowing to 32 bits: 2147483647 is kept, 2147483648 rejects
      // the answer. Wrapping instead could produce a pid that happens to equal a recorded one.
      if (pid->get<std::uint64_t>() > 0x7fffffffu) return std::nullopt;
      version.pid = static_cast<std::int32_t>(pid->get<std::uint64_t>());
    } else if (pid->is_number_integer()) {
      const auto value = pid->get<std::int64_t>();
      if (value < -0x80000000LL || value > 0x7fffffffLL) return std::nullopt;
      version.pid = static_cast<std::int32_t>(value);
    } else {
      return std::nullopt;
    }
  }
  return version;
}

// Despite the name, this takes the manager fields of the record, not those of the router;
// recorded_router builds the router's identity.
platform::ProcessIdentity router_start_identity(const RouterState& record) {
  return {.started_at = record.manager_process_started_at,
          .executable = record.manager_process_executable,
          .pid = record.manager_pid > 0 ? static_cast<std::uint32_t>(record.manager_pid) : 0};
}

// Rules run from strongest claim to weakest: current desktop or CLI owner, then legacy desktop,
// then stale, and the first that applies returns. An owner and a record are filled in only when
// the router is tied to that record. With `tolerate_stale_cli` a changed CLI process no longer
// makes a silent port stale.
RemoteRouterProbe probe_remote_router(const RouterProbeTarget& target, const DiscoveryPlatform& platform,
                                      bool check_health, bool tolerate_stale_cli) {
  RemoteRouterProbe result;
  result.listen_url = target.listen_url;
  const auto& expected = target.expected;
  const RecordRead desktop = read_record(platform, target.desktop_state_path);
  const RecordRead cli = read_record(platform, target.cli_state_path);
  if (target.probe_addr.empty()) return result;

  if (!platform.tcp_connect_probe(target.probe_addr, target.connect_timeout)) {
    const ProcessMatch dl = router_liveness(platform, desktop);
    const ProcessMatch dm = manager_liveness(platform, desktop);
    const ProcessMatch cl = router_liveness(platform, cli);
    const bool cli_changed = cl == ProcessMatch::kDifferent && !tolerate_stale_cli;
    if (dl == ProcessMatch::kMatches) {
      // The desktop router's process is alive but refuses connections. If its manager is not
      // confirmed, or the CLI record points at a changed process, the records cannot be relied on
      // together and the port is reported stale.
      if (dm != ProcessMatch::kMatches || cli_changed) {
        result.occupancy = RouterOccupancy::kStale;
        return result;
      }
      // A live router of the expected release that takes no connection is degraded, not absent. If
      // the release differs, control falls through to the CLI record and then to the listener
      // check.
      if (complete_desktop_record(*desktop) && desktop->deployment_id == expected.deployment_id &&
          desktop->management_protocol_version == expected.management_protocol_version) {
        result.occupancy = RouterOccupancy::kDegraded;
        result.owner = "desktop";
        result.recorded = *desktop;
        return result;
      }
    } else if (dl == ProcessMatch::kDifferent || cli_changed) {
      result.occupancy = RouterOccupancy::kStale;
      return result;
    }
    if (cli && cl == ProcessMatch::kMatches && complete_cli_record(*cli) &&
        cli->deployment_id == expected.deployment_id &&
        cli->management_protocol_version == expected.management_protocol_version &&
        !placeholder_deployment(expected.deployment_id)) {
      result.occupancy = RouterOccupancy::kDegraded;
      result.owner = "cli";
      result.recorded = *cli;
      return result;
    }
    // A listener that takes no connection (it never accepts, or its backlog is full) still
    // holds the port.
    const bool listening = platform.port_listening && platform.port_listening(target.probe_addr);
    result.occupancy = listening ? RouterOccupancy::kUnknownOccupant : RouterOccupancy::kAbsent;
    return result;
  }

  auto answer = platform.http_get_json(target.probe_addr, "/version", target.version_timeout);
  // Something accepted the connection but gave no usable JSON with status 200, so the default
  // kUnknownOccupant stands.
  if (!answer) return result;
  auto auth_member = [&](const char* key, const char* value) {
    auto it = answer->is_object() ? answer->find(key) : answer->end();
    return answer->is_object() && it != answer->end() && it->is_string() && it->get<std::string>() == value;
  };
  const bool auth_ok = auth_member("upstream_auth", "per_user_mtls") && auth_member("auth_protocol_version", "1");
  auto version = read_remote_version(*answer);
  if (!version) return result;
  result.version = *version;
  const ProcessMatch dl = router_liveness(platform, desktop);
  const ProcessMatch dm = manager_liveness(platform, desktop);
  const ProcessMatch cl = router_liveness(platform, cli);
  const bool matched_version = version_match(*version, expected);

  if (matched_version) {
    const RouterState* candidate = nullptr;
    std::string owner;
    // Every source has to agree for desktop ownership: both processes live, the answering pid
    // equal to the recorded one, and installation, release and URL as expected. The pid comparison
    // ties the process that answers to the record; without it another program on the port could be
    // credited to a live recorded process.
    if (dm == ProcessMatch::kMatches && dl == ProcessMatch::kMatches && complete_desktop_record(*desktop) &&
        version->pid == desktop->pid && present(expected.installation_id) &&
        expected.installation_id == desktop->installation_id && release_match(*desktop, expected) &&
        same_router_url(desktop->listen_addr, target.listen_url)) {
      candidate = &*desktop;
      owner = "desktop";
    } else if (cli && cl == ProcessMatch::kMatches && !placeholder_deployment(expected.deployment_id) &&
               complete_cli_record(*cli) && version->pid == cli->pid && cli->deployment_id == expected.deployment_id &&
               cli->management_protocol_version == expected.management_protocol_version &&
               same_router_url(cli->listen_addr, target.listen_url)) {
      candidate = &*cli;
      owner = "cli";
    }
    if (candidate) {
      // The identity fits but the authentication members of "/version" do not, so the occupant
      // stays unknown. The version is kept in the result, while owner and record remain empty.
      if (!auth_ok) return result;
      result.recorded = *candidate;
      result.owner = owner;
      const RouterOccupancy good =
          owner == "desktop" ? RouterOccupancy::kDesktopOwned : RouterOccupancy::kExternalCompatible;
      if (!check_health) {
        result.occupancy = good;
        return result;
      }
      // Reached only after the identity is settled, so a failed, slow or non-"ok" health answer
      // lowers the result to kDegraded without losing the owner. A missing "status" leaves the
      // string empty and counts as not ok.
      auto health = platform.http_get_json(target.probe_addr, "/health", target.health_timeout);
      std::string status;
      if (!health || !health->is_object() || !string_member(*health, "status", status) || status != "ok") {
        result.occupancy = RouterOccupancy::kDegraded;
        return result;
      }
      result.health_status = "ok";
      result.occupancy = good;
      return result;
    }
  }

  // Legacy rule.
  if (desktop && desktop->owner == "desktop" && dl == ProcessMatch::kMatches && version->pid > 0 &&
      version->pid == desktop->pid) {
    // Accepts either the old shape without an installation id or a record of this same
    // installation. For example, with answering and recorded pid 4200, equal installation ids and
    // generation 3 against an expected 4, the release check fails, `takeover` is false and the
    // result is kLegacyManaged.
    const bool qualifies = ((desktop->installation_id.empty() && legacy_desktop_record(*desktop)) ||
                            (present(desktop->installation_id) && desktop->package_generation > 0 &&
                             desktop->installation_id == expected.installation_id)) &&
                           present(desktop->process_started_at) && present(desktop->process_executable) &&
                           present(desktop->binary_path);
    if (qualifies) {
      // A complete record of the expected release whose manager is not confirmed is no legacy
      // router. It is passed on to the stale rule below; an empty expected session id matches
      // whichever session was recorded.
      const bool takeover =
          (expected.desktop_session_id.empty() || expected.desktop_session_id == desktop->desktop_session_id) &&
          release_match(*desktop, expected) && complete_desktop_record(*desktop) && dm != ProcessMatch::kMatches;
      if (!takeover) {
        result.occupancy = RouterOccupancy::kLegacyManaged;
        result.owner = "desktop";
        result.recorded = *desktop;
        return result;
      }
    }
  }

  // Stale rule.
  const bool desktop_stale =
      desktop && (dl == ProcessMatch::kDifferent || (dl == ProcessMatch::kMatches && dm != ProcessMatch::kMatches)) &&
      desktop->pid > 0 && version->pid == desktop->pid && matched_version;
  // The process check says the CLI process changed, yet the answering router reports the recorded
  // pid and the expected release. That contradiction makes the record stale; without it the
  // occupant stays unknown.
  const bool cli_stale =
      cli && cl == ProcessMatch::kDifferent && cli->pid > 0 && version->pid == cli->pid && matched_version;
  if (desktop_stale || cli_stale) result.occupancy = RouterOccupancy::kStale;
  return result;
}

// The field checks come first, so processes are looked up only for a record that could qualify.
bool verify_recorded_router(const ExpectedRouterIdentity& expected, const RouterState& record,
                            const DiscoveryPlatform& platform) {
  if (record.owner != "desktop") return false;
  if (record.pid <= 0 || !present(record.process_started_at) || !present(record.process_executable)) return false;
  if (!present(record.binary_path)) return false;
  if (present(record.installation_id)) {
    // A record of the expected release is refused, since this check is meant for a different one:
    // with equal deployment and protocol, generation 3 passes against an expected 4, while 4
    // against 4 does not.
    if (record.package_generation < 1 || record.installation_id != expected.installation_id ||
        release_match(record, expected)) {
      return false;
    }
  } else if (!legacy_desktop_record(record)) {
    return false;
  }
  if (record.manager_pid <= 0 || !present(record.manager_process_started_at) ||
      !present(record.manager_process_executable)) {
    return false;
  }
  auto manager = platform.process_matches_record(router_start_identity(record), record.manager_process_executable);
  // The manager must be positively gone. A failed lookup or a changed process is not enough,
  // because either leaves its state in doubt.
  if (!manager || *manager != ProcessMatch::kNotRunning) return false;
  auto router = platform.process_matches_record(recorded_router(record), record.binary_path);
  return router && *router == ProcessMatch::kMatches;
}

// kDifferent alone does not prove reuse, as it also stands for a failed lookup or an unreadable
// record. The pid is therefore inspected afresh and the start times compared, and a port that
// still answers rules reuse out.
bool recorded_pid_reused(const RouterState& record, ProcessMatch router_match, const DiscoveryPlatform& platform,
                         bool port_silent) {
  if (router_match != ProcessMatch::kDifferent || !port_silent) return false;
  if (record.pid <= 0 || !present(record.process_started_at)) return false;
  auto live = platform.inspect_process(static_cast<std::uint32_t>(record.pid));
  if (!live || live->pid < 1 || live->started_at.empty() || live->executable.empty()) return false;
  return platform::start_times_differ(live->started_at, record.process_started_at);
}

TrustedRouterView trusted_router_view_from_probe(const RemoteRouterProbe& probe) {
  TrustedRouterView view;
  view.owner = probe.owner;
  view.listen_url = probe.listen_url;
  view.deployment_id = probe.version.deployment_id;
  view.management_protocol_version = probe.version.management_protocol_version;
  view.pid = probe.version.pid;
  // Without a record the recorded fields stay empty and recorded_pid stays 0, so the view shows
  // what the router said about itself apart from what was on file.
  if (probe.recorded) {
    const auto& r = *probe.recorded;
    view.recorded_owner = r.owner;
    view.recorded_listen_addr = r.listen_addr;
    view.recorded_binary_path = r.binary_path;
    view.recorded_process_started_at = r.process_started_at;
    view.recorded_process_executable = r.process_executable;
    view.recorded_deployment_id = r.deployment_id;
    view.recorded_management_protocol_version = r.management_protocol_version;
    view.recorded_pid = r.pid;
  }
  view.occupancy = probe.occupancy;
  return view;
}

}  // namespace lorq::manager
