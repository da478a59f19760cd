/*
 * Fetches the model catalog over one loopback connection that must first be matched to the
 * recorded router process. Control passes through the owner text, a usable router view, a checked
 * channel and then the request with the key, and the first step that fails ends the fetch with its
 * ProtocolError. The view that ensure_router_usable returns is the yardstick for
 * open_trusted_channel, so the two run in that order. The coordinator's strings and settings are
 * set at construction and only read afterwards, while what changes during a fetch lives in its own
 * channel.
 */
#include "discovery/trusted_router.hpp"

#include <lorq/contract/json.hpp>

#include "discovery/model_catalog.hpp"
#include "discovery/proc_net.hpp"

namespace lorq::manager {
namespace {

using contract::ErrorCode;
using contract::ProtocolError;

// One budget for a whole fetch, turned into a deadline once and handed to each step, so a router
// start that takes 20 s leaves about 10 s for the version check and the catalog.
constexpr std::chrono::seconds kCatalogLimit{30};
constexpr std::chrono::seconds kTrustedConnectLimit{5};
constexpr std::size_t kVersionLimit = 65536;

// The shared answer for a mismatch of any kind; it does not tell the caller which field or check
// differed.
ProtocolError identity_changed() {
  return contract::protocol_error(ErrorCode::kModelCatalogStale, "trusted router identity changed");
}

ProtocolError discovery_failed() {
  return contract::protocol_error(ErrorCode::kModelDiscoveryFailed, "model catalog request failed");
}

// Recorded and live values are each compared with the configured ones, not just with each other,
// so a record and a router that agree on another deployment still fail. A degraded router counts
// as running. Addresses are compared as plain text, so a trailing slash is already a mismatch.
bool usable_view(const TrustedRouterView& view, const std::string& base_url, const std::string& deployment_id,
                 const std::string& protocol_version) {
  const bool running = view.occupancy == RouterOccupancy::kDesktopOwned ||
                       view.occupancy == RouterOccupancy::kExternalCompatible ||
                       view.occupancy == RouterOccupancy::kDegraded;
  return running && (view.recorded_owner == "desktop" || view.recorded_owner == "cli") && view.recorded_pid > 0 &&
         view.recorded_listen_addr == base_url && view.listen_url == base_url &&
         view.recorded_deployment_id == deployment_id && view.deployment_id == deployment_id &&
         view.recorded_management_protocol_version == protocol_version &&
         view.management_protocol_version == protocol_version;
}

// Called only after usable_view said no. The default case therefore also takes the running
// occupancies, where some field and not the occupancy was the reason.
ProtocolError unusable_view_error(RouterOccupancy occupancy) {
  switch (occupancy) {
    case RouterOccupancy::kStale:
      return contract::protocol_error(ErrorCode::kRouterStateStale, "router state is stale");
    case RouterOccupancy::kLegacyManaged:
      return contract::protocol_error(ErrorCode::kRouterLegacyManaged,
                                      "legacy desktop router requires explicit migration");
    case RouterOccupancy::kAbsent:
      return contract::protocol_error(ErrorCode::kRouterNotFound, "router was not found");
    case RouterOccupancy::kUnknownOccupant:
      return contract::protocol_error(ErrorCode::kPortOccupied, "router port is occupied");
    default:
      return identity_changed();
  }
}

// The "/version" fields the channel checks; a wrong type or a repeated key is unreadable.
struct WireVersion {
  // A missing key is no read error: its field keeps the default and the comparisons in
  // open_trusted_channel decide. A missing pid stays 0, which they refuse.
  std::int32_t pid = 0;
  std::string deployment_id;
  std::string management_protocol_version;
  std::string upstream_auth;
  std::string auth_protocol_version;
};

std::optional<WireVersion> read_wire_version(std::string_view body) {
  auto value = contract::read_json(body);
  if (!value || !value->is_object()) return std::nullopt;
  WireVersion out;
  for (const auto& [key, member] : value->items()) {
    if (key == "pid") {
      if (!member.is_number_integer()) return std::nullopt;
      // The range is checked before the cast to 32 bits, which would otherwise turn 4294967297
      // into 1. An unsigned value is compared as such, because one above the signed 64-bit maximum
      // could read as negative. 2147483647 passes and 2147483648 does not; negative pids pass here
      // and are refused by the caller.
      if (member.is_number_unsigned()
              ? member.get<std::uint64_t>() > 0x7fffffffu
              : (member.get<std::int64_t>() < -0x80000000LL || member.get<std::int64_t>() > 0x7fffffffLL)) {
        return std::nullopt;
      }
      out.pid = static_cast<std::int32_t>(member.get<std::int64_t>());
      continue;
    }
    std::string* text = key == "deployment_id"                 ? &out.deployment_id
                        : key == "management_protocol_version" ? &out.management_protocol_version
                        : key == "upstream_auth"               ? &out.upstream_auth
                        : key == "auth_protocol_version"       ? &out.auth_protocol_version
                                                               : nullptr;
    // Unknown keys are skipped whatever their type, so a router may add fields to its answer.
    if (!text) continue;
    if (!member.is_string()) return std::nullopt;
    *text = member.get<std::string>();
  }
  return out;
}

}  // namespace

// A peer whose inode cannot be found counts as not proven, the same as one held by another
// process.
bool peer_belongs_to_process(int fd, std::uint32_t pid) {
  if (fd < 0 || pid == 0) return false;
  auto inode = peer_socket_inode(fd);
  return inode && process_holds_socket(pid, *inode);
}

std::expected<HttpResponse, HttpFailure> TrustedChannel::get(std::string_view path,
                                                             std::optional<std::string_view> authorization,
                                                             Deadline deadline, std::size_t body_limit) {
  if (closed_) return std::unexpected(HttpFailure{});
  if (!connection_) {
    // Never a second connection: the checks of the first one would not hold for it.
    if (attempted_) return std::unexpected(HttpFailure{});
    // Set before the connect, so a failed attempt uses up the channel's single try as well.
    attempted_ = true;
    // The earlier limit wins: with 30 s left the connect gets 5 s, with 3 s left it gets 3 s.
    auto connected = connect_with_deadline(listen_addr_,
                                           std::min(deadline, std::chrono::steady_clock::now() + kTrustedConnectLimit));
    if (!connected) return std::unexpected(HttpFailure{});
    connection_ = std::move(*connected);
  }
  auto response = send_get_request(*connection_, listen_addr_, path, authorization, deadline, body_limit);
  if (!response) return response;
  // The response in hand is still returned; it is the next get that fails, and fd() gives -1 from
  // here on.
  if (response->close) {
    connection_.reset();
    closed_ = true;
  }
  return response;
}

TrustedRouterCoordinator::TrustedRouterCoordinator(std::string listen_addr, std::string deployment_id,
                                                   std::string protocol_version, ChannelSettings settings,
                                                   CoordinatorCallbacks callbacks)
    : listen_addr_(std::move(listen_addr)),
      base_url_("http://" + listen_addr_),
      api_base_url_(base_url_ + "/v1"),
      deployment_id_(std::move(deployment_id)),
      protocol_version_(std::move(protocol_version)),
      settings_(std::move(settings)),
      callbacks_(std::move(callbacks)) {
  // Filled in once here, so the checks can be called later without testing for an empty function.
  if (!settings_.process_check) settings_.process_check = &platform::process_matches_record;
  if (!settings_.peer_proof) settings_.peer_proof = &peer_belongs_to_process;
  if (!settings_.clock) settings_.clock = &contract::system_clock();
}

std::optional<ProtocolError> owner_text_refusal(const contract::Json& params) {
  if (!params.is_object()) return std::nullopt;
  const auto owner = params.find("owner");
  if (owner == params.end() || !owner->is_string()) return std::nullopt;
  auto checked = TrustedRouterCoordinator::check_owner(owner->get_ref<const std::string&>());
  if (checked) return std::nullopt;
  return std::move(checked.error());
}

// The value means "is cli", so a valid desktop owner is a success that holds false. Callers must
// test the expected for an error first and dereference it only afterwards. The match is exact:
// "CLI" is refused.
std::expected<bool, ProtocolError> TrustedRouterCoordinator::check_owner(std::string_view owner) {
  if (owner == "cli") return true;
  if (owner == "desktop") return false;
  return std::unexpected(contract::protocol_error(ErrorCode::kInvalidParams, "owner must be cli or desktop"));
}

// Built from the constructor's values, not from what a router answered.
TrustedRouterIdentity TrustedRouterCoordinator::trusted_router_identity() const {
  return {base_url_, api_base_url_, deployment_id_, protocol_version_};
}

// Only an absent router leads to a start; stale, legacy and foreign occupants are refused as they
// are. The desktop session is checked first, so a refused owner causes neither a probe nor a
// start.
std::expected<TrustedRouterView, ProtocolError> TrustedRouterCoordinator::ensure_router_usable(
    bool owner_is_cli, Deadline deadline) const {
  if (!owner_is_cli && !callbacks_.desktop_session_live()) {
    return std::unexpected(
        contract::protocol_error(ErrorCode::kInvalidParams, "desktop owner requires a verified desktop session"));
  }
  TrustedRouterView view = callbacks_.current_router();
  if (view.occupancy == RouterOccupancy::kAbsent) {
    if (!callbacks_.restart_allowed()) {
      return std::unexpected(contract::protocol_error(ErrorCode::kRouterStateStale,
                                                      "router restart requires explicit lifecycle recovery"));
    }
    auto [started, error] = callbacks_.start_router(owner_is_cli, deadline);
    // A degraded start goes on, since usable_view accepts a degraded router. Other errors keep
    // their code but get a general message.
    if (error && error->code() != ErrorCode::kRouterDegraded) {
      return std::unexpected(contract::protocol_error(error->code(), "router could not be safely started"));
    }
    const bool matches = started.pid > 0 && (started.owner == "desktop" || started.owner == "cli") &&
                         started.listen_url == base_url_ && started.deployment_id == deployment_id_ &&
                         started.management_protocol_version == protocol_version_;
    if (!matches) return std::unexpected(identity_changed());
    // The first view still says absent, so it has to be read again before it can be judged.
    view = callbacks_.current_router();
  }
  if (usable_view(view, base_url_, deployment_id_, protocol_version_)) return view;
  return std::unexpected(unusable_view_error(view.occupancy));
}

std::expected<std::unique_ptr<TrustedChannel>, ProtocolError> TrustedRouterCoordinator::open_trusted_channel(
    const TrustedRouterView& view, Deadline deadline) const {
  auto channel = std::make_unique<TrustedChannel>(listen_addr_);
  // No authorization is sent, because nothing about the peer is proven yet. The limit passed is
  // one byte above the accepted size, leaving room for an oversized body to show: 65536 bytes
  // pass, 65537 are refused.
  auto answer = channel->get("/version", std::nullopt, deadline, kVersionLimit + 1);
  if (!answer || answer->status != 200 || answer->body.size() > kVersionLimit) {
    return std::unexpected(discovery_failed());
  }
  auto version = read_wire_version(answer->body);
  if (!version || version->upstream_auth != "per_user_mtls" || version->auth_protocol_version != "1") {
    return std::unexpected(identity_changed());
  }
  // Once this passes, recorded_pid equals a positive pid, so the cast to unsigned below keeps its
  // value.
  if (version->pid <= 0 || version->pid != view.recorded_pid || version->deployment_id != view.recorded_deployment_id ||
      version->deployment_id != view.deployment_id ||
      version->management_protocol_version != view.recorded_management_protocol_version ||
      version->management_protocol_version != view.management_protocol_version) {
    return std::unexpected(identity_changed());
  }
  const platform::ProcessIdentity recorded{.started_at = view.recorded_process_started_at,
                                           .executable = view.recorded_process_executable,
                                           .pid = static_cast<std::uint32_t>(view.recorded_pid)};
  // A process check that ends in an error counts as no match.
  auto same = [&] {
    auto match = settings_.process_check(recorded, view.recorded_binary_path);
    return match && *match == platform::ProcessMatch::kMatches;
  };
  if (!same()) return std::unexpected(identity_changed());
  // A closed channel carries nothing more, so nothing needs proving; its request fails.
  if (channel->closed()) return channel;
  // The key goes only to a socket that the recorded process holds; the identity is checked
  // again afterwards, so the pid cannot have been reused while its descriptors were read.
  if (channel->fd() < 0 || !settings_.peer_proof(channel->fd(), recorded.pid) || !same()) {
    return std::unexpected(identity_changed());
  }
  return channel;
}

std::expected<CatalogResult, ProtocolError> TrustedRouterCoordinator::fetch_catalog(bool owner_is_cli,
                                                                                    std::string_view api_key,
                                                                                    Deadline deadline) const {
  auto view = ensure_router_usable(owner_is_cli, deadline);
  if (!view) return std::unexpected(std::move(view.error()));
  auto channel = open_trusted_channel(*view, deadline);
  if (!channel) return std::unexpected(std::move(channel.error()));
  // The same channel carries the key, so the proof made for its socket still applies; a new
  // connection would have none.
  auto ids = fetch_catalog_over_channel(api_base_url_ + "/models", api_key, settings_.exclude_namespaced_ids, **channel,
                                        deadline);
  if (!ids) return std::unexpected(std::move(ids.error()));
  // The configured identity describes this router because usable_view tied the view to those
  // values and the version answer was matched to the view.
  return CatalogResult{std::move(*ids), trusted_router_identity()};
}

std::expected<CatalogResult, ProtocolError> TrustedRouterCoordinator::fetch_model_catalog(
    std::string_view owner, std::string_view api_key) const {
  auto is_cli = check_owner(owner);
  if (!is_cli) return std::unexpected(std::move(is_cli.error()));
  return fetch_catalog(*is_cli, api_key, std::chrono::steady_clock::now() + kCatalogLimit);
}

std::expected<std::vector<std::string>, ProtocolError> TrustedRouterCoordinator::refetch_verified_model_catalog(
    std::string_view owner, std::string_view api_key, const TrustedRouterIdentity& expected) const {
  auto is_cli = check_owner(owner);
  if (!is_cli) return std::unexpected(std::move(is_cli.error()));
  const Deadline deadline = std::chrono::steady_clock::now() + kCatalogLimit;
  // Compared before any router is looked at, so an outdated expectation neither starts a router
  // nor sends the key.
  if (expected != trusted_router_identity()) return std::unexpected(identity_changed());
  auto result = fetch_catalog(*is_cli, api_key, deadline);
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->identity != expected) return std::unexpected(identity_changed());
  return std::move(result->model_ids);
}

}  // namespace lorq::manager
