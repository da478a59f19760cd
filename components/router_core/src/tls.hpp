#pragma once
// The router's TLS client toward the relay: the configurations built from the TLS material,
// the device identity chosen per exchange, and the relay's verdict on it written back.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/identity/identity_watch.hpp>
#include <lorq/identity/store.hpp>
#include <lorq/router/config.hpp>
#include <lorq/router/errors.hpp>

#include "asio_types.hpp"
#include "proxy_rules.hpp"
#include "relay_tls_stream.hpp"

namespace lorq::router {

// (generation, certificate serial) of the device identity a connection presented.
struct IdentityKey {
  std::uint64_t generation = 0;
  std::string serial;
  bool operator==(const IdentityKey&) const = default;
};

using TlsClientConfig = std::shared_ptr<asio::ssl::context>;

// Which relay a session was made with: the host dialled, its port and the server name its
// certificate was checked against. A session is offered to that relay alone.
struct RelayKey {
  std::string host;
  std::uint16_t port = 0;
  std::string server_name;
  bool operator==(const RelayKey&) const = default;
};

// The TLS sessions the relays gave connections of one identity's client configuration,
// kept per relay. It lives and dies with that configuration, so a resumed session always
// carries the identity it was made with. Only forwarded requests take from it and add to
// it.
//
// A TLS 1.3 ticket is offered once: a ticket offered on two connections makes them
// linkable. The relay sends new ones on every connection (two after a full handshake, by
// default), and all are kept, up to kTicketsPerRelay. A TLS 1.2 session is offered again
// until a newer one replaces it, as TLS 1.2 resumption works.
//
// The cache also remembers whether the relay, offered TLS 1.2 and 1.3, last chose 1.2; that
// choice drops the relay's TLS 1.3 tickets, which it would no longer resume. A
// hello that offers 1.3 carries a key share, the costliest part of a resumed connection,
// which such a relay never uses; so the hello that resumes one of its TLS 1.2 sessions
// offers TLS 1.2 alone. Nothing is weakened by it: the relay showed its choice of 1.2 in a
// handshake that offered 1.3, where TLS 1.3's downgrade protection holds, and resuming a
// 1.2 session at 1.2 is what such a relay does anyway. Every kTls12AloneRun-th such hello
// offers both again, so a relay that has added 1.3 since is followed; a relay that has
// dropped 1.2 refuses the hello before any of the request has left, and the request asks
// again offering both (see the proxy flow).
class TlsSessionCache {
 public:
  static constexpr std::size_t kTicketsPerRelay = 32;
  static constexpr unsigned kTls12AloneRun = 16;
  static constexpr std::size_t kRelays = 4;

  TlsSessionCache() = default;
  ~TlsSessionCache();
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  struct Taken {
    // A session of the relay that can still be resumed, or null; the caller owns this
    // reference. A TLS 1.3 ticket is no longer held once taken.
    SSL_SESSION* session = nullptr;
    // The hello may offer TLS 1.2 alone: the session is a TLS 1.2 one of a relay that
    // last chose 1.2 over 1.3.
    bool tls12_alone = false;
  };
  Taken take(const RelayKey& relay);
  // Holds `session` (a TLS 1.3 ticket beside the others, a TLS 1.2 session in place of
  // the one held); takes over the caller's reference.
  void keep(const RelayKey& relay, SSL_SESSION* session);
  // A completed handshake at `version`: whether it resumed, and whether its hello offered
  // TLS 1.3. A hello of TLS 1.2 alone that the relay did not resume tells nothing of the
  // relay's choice, so the next hello offers both again.
  void note_handshake(const RelayKey& relay, int version, bool resumed, bool offered_tls13);
  // A hello of TLS 1.2 alone failed: the next offers both.
  void forget_tls12_choice(const RelayKey& relay);

 private:
  struct Relay {
    RelayKey key;
    // TLS 1.3 tickets not yet offered, the newest last.
    std::deque<SSL_SESSION*> tickets;
    SSL_SESSION* tls12 = nullptr;
    bool relay_chose_tls12 = false;
    // Hellos of TLS 1.2 alone since the last that offered both.
    unsigned tls12_alone_run = 0;
  };
  // Null when the relay has none; with `add`, made (the oldest relay forgotten past kRelays).
  Relay* find_locked(const RelayKey& relay, bool add);
  static void release(Relay& relay);

  std::mutex mutex_;
  std::vector<Relay> relays_;
};

// What a connection's session callbacks need: its identity's sessions and its relay.
struct SessionSlot {
  std::shared_ptr<TlsSessionCache> cache;
  RelayKey relay;
};

struct RelayIdentitySource {
  RelayIdentitySource(identity::IdentityStore store_in, std::string anchor_pem, bool tls13)
      : store(std::move(store_in)), watch(store), trust_anchor_pem(std::move(anchor_pem)), tls13_only(tls13) {}

  identity::IdentityStore store;
  // Tells whether the identity last loaded is still current, so that a request whose
  // configuration is built needs no load from the store.
  identity::IdentityWatch watch;
  std::string trust_anchor_pem;
  bool tls13_only = false;

  struct Cached {
    std::uint64_t generation = 0;
    std::string serial;
    TlsClientConfig config;
    std::shared_ptr<TlsSessionCache> sessions;
  };
  // The router's loads and reports queue here instead of on the store's file lock, whose
  // waiters poll every 20 ms and would stall concurrent requests.
  std::mutex store_mutex;
  // Rejections this router has reported. A load that saw no rejection mark, with none
  // reported since, leaves nothing for an accepted certificate's report to clear.
  std::atomic<std::uint64_t> rejections_reported{0};
  std::mutex cache_mutex;
  std::optional<Cached> cache;
  // How many configurations were built for identities; lets tests see the cache work.
  std::uint64_t builds = 0;
};

// How long forwarded requests reuse the addresses the system resolver gave for the relay.
inline constexpr std::chrono::seconds kRelayAddressLifetime{30};

// The relay's addresses as last resolved for forwarded requests. They are dropped when no
// address would connect, so a relay that moved is looked up again at once.
class RelayAddresses {
 public:
  using Results = tcp::resolver::results_type;

  // The addresses of (host, port) resolved less than kRelayAddressLifetime before `now`.
  std::optional<Results> fresh(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point now);
  void keep(const std::string& host, std::uint16_t port, Results results, std::chrono::steady_clock::time_point now);
  void forget();

 private:
  std::mutex mutex_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::optional<Results> results_;
  std::chrono::steady_clock::time_point resolved_at_{};
};

// Shared by every exchange of one router run.
struct RelayTlsContext {
  TlsClientConfig fixed_config;
  std::shared_ptr<RelayIdentitySource> identity_source;
  // Identity store reads and writes and name resolution run here, never on the router thread.
  std::shared_ptr<asio::thread_pool> blocking_pool;
  RelayAddresses addresses;
  // How many times the relay's name went to the system resolver; lets tests see the reuse.
  std::atomic<std::uint64_t> resolutions{0};
  const contract::Clock* clock = &contract::system_clock();
};

struct RelayConnector {
  TlsClientConfig config;
  std::optional<IdentityKey> key;
  // The identity configuration's sessions; null for the fixed configuration.
  std::shared_ptr<TlsSessionCache> sessions;
  // When the load saw no rejection mark: the source's rejection count before it began.
  std::optional<std::uint64_t> unmarked_at;
};

// Refuses (tls_material_invalid) an empty trust anchor, unreadable PEM, or material with
// neither an identity store nor both chain and key.
std::expected<std::shared_ptr<RelayTlsContext>, RouterFailureCode> build_upstream_tls_config(
    const RelayTlsMaterial& material, bool tls13_only);

// Records or clears the relay's rejection mark; does nothing without an identity key. A
// rejection also drops that identity's configuration with its sessions, so the next
// connection shows the certificate in a full handshake. An accepted certificate whose
// connection's load saw no mark (`unmarked_at`), with no rejection reported since, is
// not written: the store would find nothing to clear.
asio::awaitable<void> report_certificate_status(RelayTlsContext& context, const std::optional<IdentityKey>& key,
                                                bool rejected, std::optional<std::uint64_t> unmarked_at = std::nullopt);

// A plain socket below the TLS stream: the router bounds each exchange with its own
// deadline, so the per-operation timers of a timed stream would only cost.
using UpstreamStream = RelayTlsStream;

struct UpstreamConnection {
  // Declared before the stream, so it outlives the stream's last session callback. Null
  // for a connection that keeps no sessions.
  std::unique_ptr<SessionSlot> sessions;
  std::unique_ptr<UpstreamStream> stream;
  std::optional<IdentityKey> key;
  // See RelayConnector.
  std::optional<std::uint64_t> unmarked_at;
};

// Whether a connection may resume a session of its identity and keep the ones it is given.
// kResume lets the hello offer TLS 1.2 alone where the session cache allows it;
// kResumeOfferingBoth always offers TLS 1.2 and 1.3.
enum class SessionUse : std::uint8_t { kResume, kResumeOfferingBoth, kFresh };

// When the TLS handshake runs: before connect_upstream returns, or inside the first write,
// so that the client's last handshake flight and the request leave in one send.
enum class HandshakeTiming : std::uint8_t { kBeforeReturn, kWithFirstWrite };

// A fresh TCP and TLS connection to the relay (port 443 unless the URL names one), with
// SNI and host-name verification against the material's trust anchors only. With kResume
// and a device identity the handshake offers the identity's latest session.
asio::awaitable<std::expected<UpstreamConnection, ProxyFailure>> connect_upstream(
    const UpstreamUrl& relay, RelayTlsContext& context, SessionUse use,
    HandshakeTiming timing = HandshakeTiming::kBeforeReturn);

// True when the connection's hello offers TLS 1.2 alone (see TlsSessionCache).
[[nodiscard]] bool offers_tls12_alone(UpstreamConnection& connection);

// True once the connection's TLS handshake has completed.
[[nodiscard]] bool handshake_done(UpstreamConnection& connection);

// What a failed TLS handshake means: with an identity source, a rejection alert is recorded
// for `key` and answers CLIENT_CERT_REJECTED; anything else is an upstream failure.
asio::awaitable<ProxyFailure> handshake_failure(RelayTlsContext& context, const std::optional<IdentityKey>& key,
                                                const beast::error_code& error);

}  // namespace lorq::router
