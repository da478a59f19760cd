#include "tls.hpp"

#include "socket_connect.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>

namespace lorq::router {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

Bio memory_bio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// Every certificate section in order; sections of other kinds are skipped, a malformed
// certificate section fails.
std::optional<std::vector<Cert>> parse_pem_certificates(std::string_view text) {
  auto bio = memory_bio(text);
  if (!bio) return std::nullopt;
  std::vector<Cert> certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    const bool is_cert = std::string_view(name) == "CERTIFICATE";
    std::optional<Cert> cert;
    if (is_cert) {
      const unsigned char* cursor = data;
      cert.emplace(d2i_X509(nullptr, &cursor, length));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (is_cert) {
      if (!*cert) return std::nullopt;
      certs.push_back(std::move(*cert));
    }
  }
  ERR_clear_error();
  return certs;
}

std::optional<Key> parse_pem_private_key(std::string_view text) {
  auto bio = memory_bio(text);
  if (!bio) return std::nullopt;
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) return std::nullopt;
  return key;
}

constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// The slot of an SSL connection that names the session cache its new sessions go to;
// empty on connections that keep none (the probe's).
int session_cache_slot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

SessionSlot* session_slot_of(const SSL* ssl) {
  return static_cast<SessionSlot*>(SSL_get_ex_data(ssl, session_cache_slot()));
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* slot = session_slot_of(ssl);
  if (slot == nullptr) return 0;
  slot->cache->keep(slot->relay, session);
  return 1;
}

// The configurations offer TLS 1.3; only a connection set to offer 1.2 alone stops there.
bool offers_tls12_alone(const SSL* ssl) { return SSL_get_max_proto_version(const_cast<SSL*>(ssl)) == TLS1_2_VERSION; }

void on_tls_event(const SSL* ssl, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  auto* slot = session_slot_of(ssl);
  if (slot == nullptr) return;
  slot->cache->note_handshake(slot->relay, SSL_version(ssl), SSL_session_reused(ssl) == 1, !offers_tls12_alone(ssl));
}

TlsClientConfig build_client_config(std::string_view trust_anchor_pem, std::string_view chain_pem,
                                    std::string_view key_pem, bool with_certificate, bool tls13_only) {
  if (trust_anchor_pem.empty()) return nullptr;
  auto anchors = parse_pem_certificates(trust_anchor_pem);
  if (!anchors || anchors->empty()) return nullptr;
  auto config = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = config->native_handle();
  SSL_CTX_set_min_proto_version(ctx, tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // Only the material's anchors: the system store is never consulted.
  X509_STORE* store = X509_STORE_new();
  for (auto& anchor : *anchors) {
    if (X509_STORE_add_cert(store, anchor.get()) != 1) {
      X509_STORE_free(store);
      return nullptr;
    }
  }
  SSL_CTX_set_cert_store(ctx, store);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A resumed TLS 1.3 connection always makes a fresh key exchange (psk_dhe_ke), so that it
  // keeps forward secrecy; never the ticket's key alone.
  SSL_CTX_clear_options(ctx, SSL_OP_ALLOW_NO_DHE_KEX);
  // The library's own TLS 1.3 suites in the order browsers offer them: AES-128 first, the
  // suite every TLS 1.3 peer must speak, whose SHA-256 key schedule costs both ends of each
  // handshake less than the library's first choice, SHA-384.
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) return nullptr;
  if (with_certificate) {
    auto chain = parse_pem_certificates(chain_pem);
    auto key = parse_pem_private_key(key_pem);
    if (!chain || chain->empty() || !key) return nullptr;
    if (SSL_CTX_use_certificate(ctx, (*chain)[0].get()) != 1) return nullptr;
    for (std::size_t i = 1; i < chain->size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) != 1) return nullptr;
    }
    if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      return nullptr;
    }
  }
  // Sessions are kept per connection by on_new_session, never in the context's own store.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &on_new_session);
  SSL_CTX_set_info_callback(ctx, &on_tls_event);
  return config;
}

ProxyFailure map_identity_error(identity::IdentityErrorCode code) {
  using identity::IdentityErrorCode;
  switch (code) {
    case IdentityErrorCode::kClientCertRejected:
    case IdentityErrorCode::kClientCertRefused:
      return ProxyFailure::kClientCertRejected;
    case IdentityErrorCode::kCertReauthRequired:
      return ProxyFailure::kClientCertExpired;
    default:
      return ProxyFailure::kCertServiceUnavailable;
  }
}

// Runs `work` on the blocking pool and resumes the caller on its own executor with the
// result. A started task runs to its end even when its caller is abandoned.
template <typename Work>
asio::awaitable<std::invoke_result_t<Work>> on_blocking_pool(asio::thread_pool& pool, Work work) {
  using Result = std::invoke_result_t<Work>;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [&pool](auto handler, Work task) {
        auto home = asio::get_associated_executor(handler);
        // Keeps the caller's runtime alive while the task runs elsewhere.
        auto guard = asio::make_work_guard(home);
        asio::post(pool, [handler = std::move(handler), task = std::move(task), guard = std::move(guard)]() mutable {
          Result result = task();
          auto target = guard.get_executor();
          asio::dispatch(target, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
          guard.reset();
        });
      },
      asio::use_awaitable, std::move(work));
}

// Forgets the identity configuration (and its sessions): every one when `key` is empty,
// else only the one of that identity.
void drop_identity_config(RelayIdentitySource& source, const std::optional<IdentityKey>& key) {
  std::lock_guard lock(source.cache_mutex);
  if (!source.cache) return;
  if (key && (source.cache->generation != key->generation || source.cache->serial != key->serial)) return;
  source.cache.reset();
}

}  // namespace

TlsSessionCache::~TlsSessionCache() {
  for (auto& relay : relays_) release(relay);
}

void TlsSessionCache::release(Relay& relay) {
  for (SSL_SESSION* ticket : relay.tickets) SSL_SESSION_free(ticket);
  relay.tickets.clear();
  if (relay.tls12 != nullptr) SSL_SESSION_free(relay.tls12);
  relay.tls12 = nullptr;
}

TlsSessionCache::Relay* TlsSessionCache::find_locked(const RelayKey& relay, bool add) {
  for (auto& held : relays_) {
    if (held.key == relay) return &held;
  }
  if (!add) return nullptr;
  if (relays_.size() >= kRelays) {
    release(relays_.front());
    relays_.erase(relays_.begin());
  }
  relays_.push_back(Relay{.key = relay});
  return &relays_.back();
}

TlsSessionCache::Taken TlsSessionCache::take(const RelayKey& relay) {
  std::lock_guard lock(mutex_);
  Relay* held = find_locked(relay, false);
  if (held == nullptr) return {};
  while (!held->tickets.empty()) {
    SSL_SESSION* ticket = held->tickets.back();
    held->tickets.pop_back();
    if (SSL_SESSION_is_resumable(ticket) == 1) return {.session = ticket, .tls12_alone = false};
    SSL_SESSION_free(ticket);
  }
  if (held->tls12 == nullptr || SSL_SESSION_is_resumable(held->tls12) != 1) return {};
  SSL_SESSION_up_ref(held->tls12);
  bool alone = held->relay_chose_tls12;
  if (alone && ++held->tls12_alone_run >= kTls12AloneRun) alone = false;
  if (!alone) held->tls12_alone_run = 0;
  return {.session = held->tls12, .tls12_alone = alone};
}

void TlsSessionCache::note_handshake(const RelayKey& relay, int version, bool resumed, bool offered_tls13) {
  std::lock_guard lock(mutex_);
  Relay* held = find_locked(relay, false);
  if (held == nullptr) return;
  if (offered_tls13) {
    held->relay_chose_tls12 = version == TLS1_2_VERSION;
    // A relay that chose 1.2 over 1.3 takes none of its TLS 1.3 tickets: each would cost a
    // hello that offers it and then a full handshake.
    if (held->relay_chose_tls12) {
      for (SSL_SESSION* ticket : held->tickets) SSL_SESSION_free(ticket);
      held->tickets.clear();
    }
  } else if (!resumed) {
    held->relay_chose_tls12 = false;
  }
  // A relay that speaks TLS 1.3 again resumes its tickets; its TLS 1.2 session is spent.
  if (version == TLS1_3_VERSION && held->tls12 != nullptr) {
    SSL_SESSION_free(held->tls12);
    held->tls12 = nullptr;
  }
}

void TlsSessionCache::forget_tls12_choice(const RelayKey& relay) {
  std::lock_guard lock(mutex_);
  if (Relay* held = find_locked(relay, false)) held->relay_chose_tls12 = false;
}

void TlsSessionCache::keep(const RelayKey& relay, SSL_SESSION* session) {
  std::lock_guard lock(mutex_);
  Relay* held = find_locked(relay, true);
  if (SSL_SESSION_get_protocol_version(session) == TLS1_3_VERSION) {
    if (held->tickets.size() >= kTicketsPerRelay) {
      SSL_SESSION_free(held->tickets.front());
      held->tickets.pop_front();
    }
    held->tickets.push_back(session);
    return;
  }
  if (held->tls12 != nullptr) SSL_SESSION_free(held->tls12);
  held->tls12 = session;
}

std::expected<std::shared_ptr<RelayTlsContext>, RouterFailureCode> build_upstream_tls_config(
    const RelayTlsMaterial& material, bool tls13_only) {
  const auto invalid = std::unexpected(RouterFailureCode::kTlsMaterialInvalid);
  if (material.trust_anchor_pem.empty()) return invalid;
  const bool with_store = material.identity_store.has_value();
  if (!with_store && (material.client_chain_pem.empty() || material.client_key_pem.size() == 0)) return invalid;
  auto fixed = build_client_config(material.trust_anchor_pem, material.client_chain_pem, material.client_key_pem.view(),
                                   !with_store, tls13_only);
  if (!fixed) return invalid;
  auto context = std::make_shared<RelayTlsContext>();
  context->fixed_config = std::move(fixed);
  context->blocking_pool = std::make_shared<asio::thread_pool>(2);
  if (with_store) {
    context->identity_source =
        std::make_shared<RelayIdentitySource>(*material.identity_store, material.trust_anchor_pem, tls13_only);
  }
  return context;
}

namespace {

using LoadedIdentity = std::expected<std::optional<identity::LoadedIdentity>, identity::IdentityErrorCode>;
using Resolved = std::expected<tcp::resolver::results_type, boost::system::error_code>;

// The wall clock in whole seconds since the epoch; nothing before it.
std::optional<std::int64_t> unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

// Blocking: the store's active identity; the router's loads and reports queue on the
// source's mutex.
LoadedIdentity load_identity_blocking(RelayIdentitySource& source, std::int64_t now) {
  std::lock_guard serial(source.store_mutex);
  return source.watch.load(now);
}

// Blocking: the system resolver's addresses of the relay.
Resolved resolve_blocking(const std::string& host, std::uint16_t port) {
  asio::io_context local;
  tcp::resolver resolver(local);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return std::unexpected(ec);
  return results;
}

// The connector of the configuration built for (generation, serial), when it is the cached
// one. The caller holds the source's cache_mutex.
std::optional<RelayConnector> cached_connector_locked(const RelayIdentitySource& source, std::uint64_t generation,
                                                      const std::string& serial) {
  if (!source.cache || source.cache->generation != generation || source.cache->serial != serial) return std::nullopt;
  return RelayConnector{
      .config = source.cache->config, .key = IdentityKey{generation, serial}, .sessions = source.cache->sessions};
}

// The configuration of the loaded identity (built once per generation and serial), or the
// certificate failure the load means. Runs on the router thread; wipes the loaded key.
std::expected<RelayConnector, ProxyFailure> connector_for(RelayIdentitySource& source, LoadedIdentity& loaded) {
  // Without a usable identity (signed out, expired, rejected by the store) no session of
  // the last one may be offered again.
  if (!loaded) {
    drop_identity_config(source, std::nullopt);
    return std::unexpected(map_identity_error(loaded.error()));
  }
  if (!loaded.value()) {
    drop_identity_config(source, std::nullopt);
    return std::unexpected(ProxyFailure::kClientCertRequired);
  }
  auto& active = *loaded.value();
  struct Wipe {
    identity::DeviceKey& key;
    ~Wipe() { identity::wipe_secrets(key); }
  } wipe{active.active.key};

  const auto& certificate = active.active.certificate;
  std::lock_guard lock(source.cache_mutex);
  if (auto cached = cached_connector_locked(source, active.generation, certificate.serial)) return std::move(*cached);
  // Built under the lock, so a burst of requests after an identity change builds once.
  const std::string chain = certificate.certificate_pem + certificate.chain_pem;
  auto config =
      build_client_config(source.trust_anchor_pem, chain, active.active.key.private_key_pem, true, source.tls13_only);
  if (!config) return std::unexpected(ProxyFailure::kClientCertRejected);
  ++source.builds;
  auto sessions = std::make_shared<TlsSessionCache>();
  source.cache = RelayIdentitySource::Cached{active.generation, certificate.serial, config, sessions};
  return RelayConnector{.config = std::move(config),
                        .key = IdentityKey{active.generation, certificate.serial},
                        .sessions = std::move(sessions)};
}

// The connector without the blocking pool, when the watch says the identity last loaded is
// still current and its configuration is built; nullopt when the pool must load it.
std::optional<std::expected<RelayConnector, ProxyFailure>> known_connector(RelayIdentitySource& source,
                                                                           std::int64_t now,
                                                                           std::uint64_t reported_before) {
  auto known = source.watch.current(now);
  if (!known) return std::nullopt;
  if (!*known) {
    drop_identity_config(source, std::nullopt);
    return std::unexpected(ProxyFailure::kClientCertRequired);
  }
  const auto& summary = **known;
  std::lock_guard lock(source.cache_mutex);
  auto connector = cached_connector_locked(source, summary.generation, summary.serial);
  if (!connector) return std::nullopt;
  if (!summary.rejection_mark) connector->unmarked_at = reported_before;
  return std::move(*connector);
}

// What a connection needs from the blocking pool before it opens: the identity and the
// relay's addresses, in one job, so that a request waits for the pool once. The name is
// resolved only when the identity is usable: a request refused for its certificate sends
// nothing to the network, not even a name query.
struct PreparedConnection {
  std::optional<LoadedIdentity> identity;
  bool identity_failed = false;
  bool looked_up = false;
  std::optional<Resolved> addresses;
};

bool identity_is_usable(const LoadedIdentity& loaded) { return loaded && loaded.value(); }

}  // namespace

std::optional<RelayAddresses::Results> RelayAddresses::fresh(const std::string& host, std::uint16_t port,
                                                             std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!results_ || host != host_ || port != port_ || now - resolved_at_ >= kRelayAddressLifetime) return std::nullopt;
  return results_;
}

void RelayAddresses::keep(const std::string& host, std::uint16_t port, Results results,
                          std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  host_ = host;
  port_ = port;
  results_ = std::move(results);
  resolved_at_ = now;
}

void RelayAddresses::forget() {
  std::lock_guard lock(mutex_);
  results_.reset();
}

asio::awaitable<void> report_certificate_status(RelayTlsContext& context, const std::optional<IdentityKey>& key,
                                                bool rejected, std::optional<std::uint64_t> unmarked_at) {
  if (!context.identity_source || !key) co_return;
  auto& source = *context.identity_source;
  if (rejected) {
    source.rejections_reported.fetch_add(1);
    drop_identity_config(source, key);
  } else if (unmarked_at && *unmarked_at == source.rejections_reported.load()) {
    co_return;
  }
  try {
    auto record = [source = context.identity_source, key = *key, rejected]() -> bool {
      std::lock_guard serial(source->store_mutex);
      return identity::record_certificate_rejection(source->store, key.generation, key.serial, rejected).has_value();
    };
    co_await on_blocking_pool(*context.blocking_pool, std::move(record));
  } catch (const std::exception&) {
  }
}

bool offers_tls12_alone(UpstreamConnection& connection) {
  return offers_tls12_alone(connection.stream->native_handle());
}

bool handshake_done(UpstreamConnection& connection) {
  return SSL_is_init_finished(connection.stream->native_handle()) == 1;
}

asio::awaitable<ProxyFailure> handshake_failure(RelayTlsContext& context, const std::optional<IdentityKey>& key,
                                                const beast::error_code& error) {
  if (context.identity_source && is_certificate_rejection_alert(error)) {
    co_await report_certificate_status(context, key, true);
    co_return ProxyFailure::kClientCertRejected;
  }
  co_return ProxyFailure::kUpstreamFailure;
}

asio::awaitable<std::expected<UpstreamConnection, ProxyFailure>> connect_upstream(const UpstreamUrl& relay,
                                                                                  RelayTlsContext& context,
                                                                                  SessionUse use,
                                                                                  HandshakeTiming timing) {
  if (relay.host.empty()) co_return std::unexpected(ProxyFailure::kUpstreamFailure);
  const std::uint16_t port = relay.port.value_or(443);
  std::string host = relay.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto source = context.identity_source;
  std::optional<std::int64_t> now;
  if (source) {
    now = unix_seconds_now();
    if (!now) co_return std::unexpected(ProxyFailure::kCertServiceUnavailable);
  }
  const std::uint64_t reported_before = source ? source->rejections_reported.load() : 0;
  // Forwarded requests of an unchanged identity to a relay looked up shortly before need
  // nothing of the blocking pool; a probe always loads and resolves anew.
  const bool reuse = use != SessionUse::kFresh;
  std::optional<std::expected<RelayConnector, ProxyFailure>> known;
  if (reuse) {
    known = source ? known_connector(*source, *now, reported_before)
                   : RelayConnector{.config = context.fixed_config, .key = std::nullopt};
  }
  std::optional<Resolved> resolved;
  if (reuse && (!known || *known)) {
    if (auto addresses = context.addresses.fresh(host, port, context.clock->monotonic_now())) resolved = *addresses;
  }
  if (!known || (*known && !resolved)) {
    const bool load = !known;
    // Named before the await: g++ 12 mishandles temporaries with captures in a co_await.
    auto prepare = [source, now, host, port, load]() -> PreparedConnection {
      PreparedConnection prepared;
      if (source && load) {
        try {
          prepared.identity = load_identity_blocking(*source, *now);
        } catch (const std::exception&) {
          prepared.identity_failed = true;
          return prepared;
        }
        if (!identity_is_usable(*prepared.identity)) return prepared;
      }
      try {
        prepared.looked_up = true;
        prepared.addresses = resolve_blocking(host, port);
      } catch (const std::exception&) {
        prepared.addresses.reset();
      }
      return prepared;
    };
    PreparedConnection prepared = co_await on_blocking_pool(*context.blocking_pool, std::move(prepare));
    if (prepared.identity_failed) co_return std::unexpected(ProxyFailure::kCertServiceUnavailable);
    if (prepared.looked_up) ++context.resolutions;
    if (load) {
      const bool unmarked =
          source && identity_is_usable(*prepared.identity) && !(*prepared.identity)->value().rejection_mark;
      known = source ? connector_for(*source, *prepared.identity)
                     : RelayConnector{.config = context.fixed_config, .key = std::nullopt};
      if (*known && unmarked) (*known)->unmarked_at = reported_before;
    }
    if (prepared.addresses && *prepared.addresses && !(*prepared.addresses)->empty()) {
      if (reuse) context.addresses.keep(host, port, **prepared.addresses, context.clock->monotonic_now());
      resolved = std::move(*prepared.addresses);
    }
  }
  std::expected<RelayConnector, ProxyFailure> connector = std::move(*known);
  if (!connector) co_return std::unexpected(connector.error());
  if (!resolved || !*resolved || (*resolved)->empty()) co_return std::unexpected(ProxyFailure::kUpstreamFailure);

  auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_unique<UpstreamStream>(executor, *connector->config);
  auto& socket = stream->socket();
  // The addresses in the resolver's order; the first that connects is used.
  boost::system::error_code connect_ec = asio::error::host_not_found;
  for (const auto& entry : **resolved) {
    boost::system::error_code ignored;
    socket.close(ignored);
    connect_ec = co_await connect_socket(socket, entry.endpoint());
    if (!connect_ec || connect_ec == asio::error::operation_aborted) break;
  }
  if (connect_ec) {
    // The relay may have moved: the next request looks it up again.
    if (connect_ec != asio::error::operation_aborted) context.addresses.forget();
    co_return std::unexpected(ProxyFailure::kUpstreamFailure);
  }
  // Small requests and event-stream frames go out at once, not after a delayed ACK.
  boost::system::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);

  SSL* ssl = stream->native_handle();
  if (!stream->set_peer_name(host)) co_return std::unexpected(ProxyFailure::kUpstreamFailure);
  std::unique_ptr<SessionSlot> sessions;
  if (reuse && connector->sessions) {
    sessions = std::make_unique<SessionSlot>(
        SessionSlot{.cache = connector->sessions, .relay = RelayKey{.host = host, .port = port, .server_name = host}});
    SSL_set_ex_data(ssl, session_cache_slot(), sessions.get());
    if (auto taken = sessions->cache->take(sessions->relay); taken.session != nullptr) {
      SSL_set_session(ssl, taken.session);
      SSL_SESSION_free(taken.session);
      if (taken.tls12_alone && use == SessionUse::kResume) SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
    }
  }

  // Otherwise the stream's first write runs the handshake.
  if (timing == HandshakeTiming::kBeforeReturn) {
    auto [handshake_ec] = co_await stream->async_handshake(kAwaitTuple);
    if (handshake_ec) co_return std::unexpected(co_await handshake_failure(context, connector->key, handshake_ec));
  }
  // The connector ends here: its key moves into the connection.
  co_return UpstreamConnection{.sessions = std::move(sessions),
                               .stream = std::move(stream),
                               .key = std::move(connector->key),
                               .unmarked_at = connector->unmarked_at};
}

}  // namespace lorq::router
