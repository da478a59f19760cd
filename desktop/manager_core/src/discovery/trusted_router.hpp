#pragma once
// The trusted router coordinator: the only road by which the user's API key reaches a router.
//
// An operation checks the owner, makes sure a usable router runs (starting it when it is
// absent and a start is allowed), opens one loopback connection to it, verifies its
// "/version" answer, that the recorded router process is still the one recorded and that
// the socket at the other end of this very connection belongs to that process; only then
// does the request with the key go out, on the same connection. The coordinator holds no
// mutable state; each operation has its own channel. Everything blocks the calling thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lorq/contract/protocol_error.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/platform/process_identity.hpp>

#include "discovery/loopback_http.hpp"
#include "discovery/router_discovery.hpp"

namespace lorq::manager {

struct TrustedRouterIdentity {
  std::string router_base_url;
  std::string api_base_url;
  std::string deployment_id;
  std::string management_protocol_version;

  bool operator==(const TrustedRouterIdentity&) const = default;
};

struct StartedRouter {
  std::string owner;
  std::string listen_url;
  std::string deployment_id;
  std::string management_protocol_version;
  std::int32_t pid = 0;
};

struct CoordinatorCallbacks {
  std::function<TrustedRouterView()> current_router;
  std::function<std::pair<StartedRouter, std::optional<contract::ProtocolError>>(bool owner_is_cli, Deadline deadline)>
      start_router;
  std::function<bool()> desktop_session_live;
  // True when the router may be started again without an explicit lifecycle recovery.
  std::function<bool()> restart_allowed;
};

using ProcessCheck = std::function<std::expected<platform::ProcessMatch, platform::ProcessControlError>(
    const platform::ProcessIdentity&, std::string_view expected_executable)>;
// Whether the socket at the other end of `fd` is held by process `pid`.
using PeerProof = std::function<bool(int fd, std::uint32_t pid)>;

struct ChannelSettings {
  // Absent: process_matches_record.
  ProcessCheck process_check;
  // Absent: the /proc check (peer_socket_inode, then that inode among the pid's descriptors).
  PeerProof peer_proof;
  bool exclude_namespaced_ids = true;
  // The wall clock of the usage window; absent: the system clock.
  const contract::Clock* clock = nullptr;
};

// The real peer proof.
bool peer_belongs_to_process(int fd, std::uint32_t pid);

// One connection to the router for at most a "/version" check and one request.
class TrustedChannel {
 public:
  explicit TrustedChannel(std::string listen_addr) : listen_addr_(std::move(listen_addr)) {}

  // Connects on first use (once only, at most 5 s); a response with `close` ends the channel.
  std::expected<HttpResponse, HttpFailure> get(std::string_view path, std::optional<std::string_view> authorization,
                                               Deadline deadline, std::size_t body_limit);
  // The descriptor of the connection, -1 without one.
  [[nodiscard]] int fd() const { return connection_ ? connection_->fd.get() : -1; }
  // The router announced it closes the connection: nothing more can be sent.
  [[nodiscard]] bool closed() const { return closed_; }

 private:
  std::string listen_addr_;
  std::optional<LoopbackConnection> connection_;
  bool attempted_ = false;
  bool closed_ = false;
};

struct CatalogResult {
  std::vector<std::string> model_ids;
  TrustedRouterIdentity identity;
};

struct UsageResult;  // apikeyusage/usage_answer.hpp

// The owner rule at the method's door: a params object whose "owner" is a text other than
// exactly "cli" or "desktop" gets the rule's own refusal, not the record decoder's generic
// one. Anything else (no owner, another kind of value) is left to the decoder.
std::optional<contract::ProtocolError> owner_text_refusal(const contract::Json& params);

class TrustedRouterCoordinator {
 public:
  TrustedRouterCoordinator(std::string listen_addr, std::string deployment_id, std::string protocol_version,
                           ChannelSettings settings, CoordinatorCallbacks callbacks);

  std::expected<CatalogResult, contract::ProtocolError> fetch_model_catalog(std::string_view owner,
                                                                            std::string_view api_key) const;
  std::expected<std::vector<std::string>, contract::ProtocolError> refetch_verified_model_catalog(
      std::string_view owner, std::string_view api_key, const TrustedRouterIdentity& expected) const;

  // The usage of the key over `period` (trimmed; empty means "7d"); defined with the usage
  // client.
  std::expected<UsageResult, contract::ProtocolError> fetch_api_key_usage(std::string_view owner,
                                                                          std::string_view period,
                                                                          std::string_view api_key) const;

  [[nodiscard]] TrustedRouterIdentity trusted_router_identity() const;

  // The steps the catalog and usage clients share. The owner must pass `check_owner`.
  static std::expected<bool, contract::ProtocolError> check_owner(std::string_view owner);
  std::expected<TrustedRouterView, contract::ProtocolError> ensure_router_usable(bool owner_is_cli,
                                                                                 Deadline deadline) const;
  std::expected<std::unique_ptr<TrustedChannel>, contract::ProtocolError> open_trusted_channel(
      const TrustedRouterView& view, Deadline deadline) const;

  [[nodiscard]] const std::string& api_base_url() const { return api_base_url_; }
  [[nodiscard]] const ChannelSettings& settings() const { return settings_; }

 private:
  std::expected<CatalogResult, contract::ProtocolError> fetch_catalog(bool owner_is_cli, std::string_view api_key,
                                                                      Deadline deadline) const;

  std::string listen_addr_;
  std::string base_url_;
  std::string api_base_url_;
  std::string deployment_id_;
  std::string protocol_version_;
  ChannelSettings settings_;
  CoordinatorCallbacks callbacks_;
};

}  // namespace lorq::manager
