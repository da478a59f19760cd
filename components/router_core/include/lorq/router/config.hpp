#pragma once
// The router core's configuration: fixed once when the router thread is created, then
// owned by that thread. Each start derives the settings it runs with from it through
// `merge_router_config`.
//
// Nothing here performs I/O; every function is safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/secure_buffer.hpp>
#include <lorq/identity/store.hpp>
#include <lorq/router/errors.hpp>
#include <lorq/router/observer.hpp>

namespace lorq::router {

// Every duration of the router core: unsigned nanoseconds, so each text that
// `parse_duration_text` accepts (anything below 2^64 ns) is representable.
using Duration = std::chrono::duration<std::uint64_t, std::nano>;

// The instant `limit` after `from`, or nothing when that lies beyond the clock's range
// (the caller then waits without a limit).
std::optional<std::chrono::steady_clock::time_point> deadline_after(
    Duration limit, std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now());

// Base settings of every start.
struct RouterSettings {
  std::string listen_addr = "127.0.0.1:19099";
  std::string upstream_url;
  std::string min_tls_version = "tls1.2";
  std::string reserved_text;
  // Time limit of one upstream probe; zero means 5 s where it is used.
  Duration probe_timeout = std::chrono::seconds(10);
  bool reserved_flag = false;
  // When set every start fails with backend_start_failed right after the merge.
  bool unsupported_backend = false;

  bool operator==(const RouterSettings&) const = default;
};

// The settings one start runs with.
struct EffectiveSettings {
  std::string listen_addr;
  std::string upstream_url;
  std::string min_tls_version;
  std::string reserved_text;
  Duration probe_timeout{};
  bool reserved_flag = false;
  bool unsupported_backend = false;
  bool tls13_only = false;

  bool operator==(const EffectiveSettings&) const = default;
};

// First override layer: a value that is empty or does not parse is ignored.
struct LenientOverrides {
  std::optional<std::string> listen_addr;
  std::optional<std::string> upstream_url;
  std::optional<std::string> min_tls_version;
  std::optional<std::string> probe_timeout;
  std::optional<std::string> reserved_flag;
  std::optional<std::string> unsupported_backend;
  std::optional<std::string> reserved_text;
};

// Second override layer: a present value always applies; a bad duration fails the merge.
struct StrictOverrides {
  std::optional<std::string> listen_addr;
  std::optional<std::string> upstream_url;
  std::optional<std::string> min_tls_version;
  std::optional<std::string> probe_timeout;
  std::optional<std::string> reserved_text;
  std::optional<bool> reserved_flag;
  std::optional<bool> unsupported_backend;
};

// The build facts "/version" reports.
struct RouterBuildIdentity {
  std::string version;
  std::string commit;
  std::string build_date;
  std::string deployment_id;
  // The relay is reached with a per-user client certificate; "/version" then says so.
  bool per_user_identity = false;

  bool operator==(const RouterBuildIdentity&) const = default;
};

// `per_user_identity` starts false; the manager sets it afterwards.
RouterBuildIdentity new_router_build_identity(std::string version, std::string commit, std::string build_date,
                                              std::string deployment_id);

// How the router authenticates to the relay. Either a device identity source is used (the
// manager's configuration) or a fixed client certificate with its key.
struct RelayTlsMaterial {
  std::string client_chain_pem;
  contract::SecureBuffer client_key_pem;
  std::string trust_anchor_pem;
  // When present, each exchange presents the store's active device identity instead.
  std::optional<identity::IdentityStore> identity_store;
};

// The timing block that the handle, the supervisor and every connection carry by value.
struct RouterTimings {
  // Deadline of each command send and of each wait for a command's reply.
  Duration control_timeout = std::chrono::seconds(15);
  // Per-request permit wait and handling deadline.
  Duration request_timeout = std::chrono::seconds(120);
  // How long a stop waits for requests in flight to finish.
  Duration drain_timeout = std::chrono::seconds(5);
  // Limit of every request-head read, the idle wait between keep-alive requests included.
  Duration header_read_timeout = std::chrono::seconds(10);
  // Capacity of the command channel; 0 counts as 1.
  std::uint64_t command_capacity = 8;
  // Permits of each listener's request semaphore; 0 counts as 1.
  std::uint32_t max_concurrent_requests = 32;

  bool operator==(const RouterTimings&) const = default;
};

struct RouterCoreConfig {
  RouterSettings settings;
  RelayTlsMaterial tls_material;
  RouterBuildIdentity build_identity;
  LenientOverrides lenient_overrides;
  StrictOverrides strict_overrides;
  RouterTimings timings;
  // Receives every router event; absent drops them.
  std::shared_ptr<const RouterObserver> observer;
};

// The relay base URL after `parse_upstream_url`: an absolute https URL with a host.
struct UpstreamUrl {
  std::string scheme;                 // lower case
  std::string host;                   // as written; an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;  // only when the URL names one
  std::string path;                   // as written, possibly empty
  std::optional<std::string> query;   // without "?"

  bool operator==(const UpstreamUrl&) const = default;
};

// Durations such as "1h30m", "250ms", "1.5s", ".5s", "1µs"; "0" alone is zero. Refuses a
// sign "-", a number without unit, unknown units and totals of 2^64 ns or more.
std::optional<Duration> parse_duration_text(std::string_view text);

// "1", "t", "T", "true", "TRUE", "True" and the matching false texts; anything else is
// nothing (no trimming).
std::optional<bool> parse_flag_text(std::string_view text);

// An absolute URI whose scheme is https and whose authority names a host; every refusal is
// `failed` config_invalid.
std::expected<UpstreamUrl, RouterCoreError> parse_upstream_url(std::string_view text);

// Base settings, then the lenient layer, then the strict layer, then the URL and TLS
// version checks. Every failure is `failed` config_invalid.
std::expected<EffectiveSettings, RouterCoreError> merge_router_config(const RouterSettings& settings,
                                                                      const LenientOverrides& lenient,
                                                                      const StrictOverrides& strict);

}  // namespace lorq::router
