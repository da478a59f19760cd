// The libcurl transport of the identity client. Each call uses its own easy handle, so
// every call opens a fresh connection and nothing is shared between calls but settings.
//
// libcurl is loaded when the first transport is made, not with the program: with the
// libraries it brings (two dozen, GnuTLS, Kerberos and LDAP among them, about 3.4 MB of
// resident pages here) it would otherwise weigh on every process that links the identity
// store, the router among them, though only enrollment and renewal use it.

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <lorq/contract/secure_buffer.hpp>
#include <lorq/identity/client.hpp>

namespace lorq::identity {
namespace {

// kNetwork is for a transfer that failed, kService for setup that failed or an answer over the
// limit, kRejected for a renewal credential or root that does not load.
constexpr auto kNetwork = IdentityErrorCode::kIdentityNetworkUnavailable;
constexpr auto kService = IdentityErrorCode::kCertServiceUnavailable;
constexpr auto kRejected = IdentityErrorCode::kClientCertRejected;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
// The libcurl functions the transport calls, from the library loaded at run time.
struct CurlApi {
  // decltype does not evaluate its operand, so these types come from the header without a
  // link-time reference to libcurl.
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// The loaded library's functions, initialised once; null when libcurl cannot be loaded.
const CurlApi* curl_api() {
  // A static local is initialised once even under concurrent first calls. A null result is kept
  // too, so a failed load is not tried again in this process.
  static const CurlApi* const api = []() -> const CurlApi* {
    // The soname of the library whose headers the transport is built with (libcurl 7 and 8
    // share it); the handle is kept for the process's lifetime.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static CurlApi loaded;
    bool complete = true;
    auto bind = [&](auto& function, const char* name) {
      // dlsym gives an untyped address, cast here to the member's own type. One missing symbol
      // clears complete, and the table is then not handed out.
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
      complete = complete && function != nullptr;
    };
    bind(loaded.global_init, "curl_global_init");
    bind(loaded.easy_init, "curl_easy_init");
    bind(loaded.easy_setopt, "curl_easy_setopt");
    bind(loaded.easy_perform, "curl_easy_perform");
    bind(loaded.easy_getinfo, "curl_easy_getinfo");
    bind(loaded.easy_cleanup, "curl_easy_cleanup");
    bind(loaded.slist_append, "curl_slist_append");
    bind(loaded.slist_free_all, "curl_slist_free_all");
    if (!complete) return nullptr;
    // Runs inside the one-time initialiser, so it comes before any handle is made and is not
    // repeated.
    loaded.global_init(CURL_GLOBAL_DEFAULT);
    return &loaded;
  }();
  return api;
}

// The deleter carries the table because the address of the cleanup function is known only at run
// time.
struct CurlFree {
  const CurlApi* api;
  void operator()(CURL* curl) const { api->easy_cleanup(curl); }
};
struct SlistFree {
  const CurlApi* api;
  void operator()(curl_slist* list) const { api->slist_free_all(list); }
};

using Certificates = std::vector<std::unique_ptr<X509, X509Free>>;

// Every certificate of a PEM text; empty when one does not read.
Certificates read_certificates(std::string_view pem) {
  Certificates out;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  // PEM_read_bio_X509 returns null at the end of the text as well as on a failed read, and either
  // ends the loop. The errors this leaves in OpenSSL's queue are cleared below so that later calls
  // do not pick them up.
  while (true) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    out.emplace_back(cert);
  }
  ERR_clear_error();
  return out;
}

// Whether the joined credential holds a certificate and the private key that matches it.
bool credential_loads(const contract::SecureBuffer& joined) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(joined.data(), static_cast<int>(joined.size())));
  if (!bio) return false;
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // A second reader starts from the beginning again, so finding the key does not depend on where
  // the certificate read stopped.
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new_mem_buf(joined.data(), static_cast<int>(joined.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr)
                                                 : nullptr);
  bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

// What the libcurl callbacks see of one call, passed to them as the user pointer. It must stay in
// place until the transfer ends. trust is borrowed, and null leaves libcurl's default roots in
// use.
struct CallState {
  contract::SecureBuffer body;
  std::string answer;
  std::size_t limit = 0;
  bool too_large = false;
  std::stop_token stop;
  const Certificates* trust = nullptr;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* call = static_cast<CallState*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the answer never exceeds the limit: with limit 10 and 8 bytes
  // held, a block of 3 is refused. Returning fewer bytes than offered makes libcurl stop, and
  // too_large tells this apart from a network failure.
  if (call->answer.size() + n > call->limit) {
    call->too_large = true;
    return 0;
  }
  call->answer.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* call = static_cast<CallState*>(user);
  // A nonzero return makes libcurl abort the transfer, which post_identity_json then reports as
  // kNetwork.
  return call->stop.stop_requested() ? 1 : 0;
}

// Replaces the context's trust store with exactly the given roots.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* call = static_cast<CallState*>(user);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return CURLE_SSL_CERTPROBLEM;
  for (const auto& cert : *call->trust) {
    // The store takes its own reference to each certificate, so the same list can serve later
    // calls.
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      X509_STORE_free(store);
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  // The context takes ownership of the store here, which is why it is freed by hand only on the
  // failure path above.
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

class CurlTransport final : public IdentityTransport {
 public:
  CurlTransport(const CurlApi& api, EndpointUrls urls, std::string public_root_pem, IdentityClientSettings settings,
                Certificates shared_trust)
      : api_(api),
        urls_(std::move(urls)),
        public_root_pem_(std::move(public_root_pem)),
        settings_(std::move(settings)),
        shared_trust_(std::move(shared_trust)) {}

  std::expected<HttpAnswer, IdentityErrorCode> post_identity_json(EnrollEndpoint endpoint, contract::SecureBuffer body,
                                                                  const std::optional<ActiveIdentity>& client_identity,
                                                                  std::stop_token stop) override {
    // Declared before the handle and so destroyed after it: the handle keeps pointers into call,
    // and libcurl does not copy the body.
    CallState call;
    call.body = std::move(body);
    call.limit = settings_.max_answer_bytes;
    call.stop = std::move(stop);

    contract::SecureBuffer credential;
    Certificates renew_trust;
    const bool renew = endpoint == EnrollEndpoint::kRenew;
    if (renew) {
      if (!client_identity) return std::unexpected(IdentityErrorCode::kCertReauthRequired);
      credential.append(client_identity->certificate.certificate_pem);
      credential.append(client_identity->certificate.chain_pem);
      credential.append(client_identity->key.private_key_pem);
      // Tested up front so that a certificate and key that do not match give kRejected rather than
      // a failure from libcurl.
      if (!credential_loads(credential)) return std::unexpected(kRejected);
      // Renewal trusts the public root and ignores shared_trust_; the other endpoints use
      // shared_trust_ if it is set and otherwise libcurl's default roots.
      renew_trust = read_certificates(public_root_pem_);
      if (renew_trust.empty()) return std::unexpected(kRejected);
      call.trust = &renew_trust;
    } else if (!shared_trust_.empty()) {
      call.trust = &shared_trust_;
    }

    std::unique_ptr<CURL, CurlFree> curl(api_.easy_init(), CurlFree{&api_});
    if (!curl) return std::unexpected(kService);
    std::unique_ptr<curl_slist, SlistFree> headers(nullptr, SlistFree{&api_});
    // An Expect line without a value removes that header, so libcurl does not wait for a 100
    // Continue answer before sending the body.
    for (const char* line : {"Content-Type: application/json", "Expect:"}) {
      curl_slist* next = api_.slist_append(headers.get(), line);
      if (next == nullptr) return std::unexpected(kService);
      (void)headers.release();
      // After the first line, next is the same head that headers already held, so the old pointer
      // must be released first; reset alone would free the list it is about to keep.
      headers.reset(next);
    }
    const std::string url = urls_.url_of(endpoint);
    CURL* h = curl.get();
    bool ok = true;
    // Later options are still set after a failure, but ok stays false from the first one.
    // easy_setopt is variadic and converts nothing, so values need the exact type libcurl reads,
    // hence 1L and the casts.
    auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(api_.easy_setopt(h, CURLOPT_URL, url.c_str()));
    set(api_.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
    // An empty proxy also overrides the proxy variables of the environment.
    set(api_.easy_setopt(h, CURLOPT_PROXY, ""));
    set(api_.easy_setopt(h, CURLOPT_NOPROXY, "*"));
    set(api_.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    set(api_.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L));
    set(api_.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
    set(api_.easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(api_.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count())));
    set(api_.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count())));
    set(api_.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    set(api_.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    set(api_.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
    set(api_.easy_setopt(h, CURLOPT_POST, 1L));
    set(api_.easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data()));
    set(api_.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size())));
    set(api_.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings_.max_answer_bytes)));
    set(api_.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write));
    set(api_.easy_setopt(h, CURLOPT_WRITEDATA, &call));
    set(api_.easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    set(api_.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress));
    set(api_.easy_setopt(h, CURLOPT_XFERINFODATA, &call));
    if (call.trust != nullptr) {
      // Only the given roots: no bundle file, no folder, then the store is replaced.
      set(api_.easy_setopt(h, CURLOPT_CAINFO, nullptr));
      set(api_.easy_setopt(h, CURLOPT_CAPATH, nullptr));
      set(api_.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context));
      set(api_.easy_setopt(h, CURLOPT_SSL_CTX_DATA, &call));
    }
    if (renew) {
      // NOCOPY makes libcurl read credential in place, so it must live until the transfer is over.
      // One blob serves for both certificate and key, as each is found by its PEM label.
      curl_blob blob{credential.data(), credential.size(), CURL_BLOB_NOCOPY};
      set(api_.easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM"));
      set(api_.easy_setopt(h, CURLOPT_SSLCERT_BLOB, &blob));
      set(api_.easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM"));
      set(api_.easy_setopt(h, CURLOPT_SSLKEY_BLOB, &blob));
    }
    // Nothing is sent unless every option was accepted, the TLS and trust settings among them.
    if (!ok) return std::unexpected(kService);

    const CURLcode result = api_.easy_perform(h);
    // The limit can be hit in two ways: libcurl refuses a declared length above it, or on_write
    // stops a body that grows past it. This test comes first because both also give a result other
    // than CURLE_OK.
    if (result == CURLE_FILESIZE_EXCEEDED || call.too_large) {
      contract::secure_wipe(call.answer);
      return std::unexpected(kService);
    }
    if (result != CURLE_OK) {
      contract::secure_wipe(call.answer);
      return std::unexpected(kNetwork);
    }
    long status = 0;
    api_.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Any HTTP status counts as an answer here; post_identity_request separates success from
    // failure.
    return HttpAnswer{static_cast<std::uint16_t>(status), std::move(call.answer)};
  }

 private:
  const CurlApi& api_;
  EndpointUrls urls_;
  std::string public_root_pem_;
  IdentityClientSettings settings_;
  Certificates shared_trust_;
};

}  // namespace

std::expected<std::shared_ptr<IdentityTransport>, IdentityErrorCode> new_curl_transport(
    EndpointUrls urls, std::string public_root_pem, IdentityClientSettings settings) {
  const CurlApi* api = curl_api();
  if (api == nullptr) return std::unexpected(kService);
  Certificates shared_trust;
  if (settings.shared_trust_pem) {
    shared_trust = read_certificates(*settings.shared_trust_pem);
    // Configured trust that yields no certificate is an error, since an empty list would make the
    // calls fall back to libcurl's default roots.
    if (shared_trust.empty()) return std::unexpected(kService);
  }
  // A handle that cannot be made now will not be made later either.
  std::unique_ptr<CURL, CurlFree> probe(api->easy_init(), CurlFree{api});
  if (!probe) return std::unexpected(kService);
  return std::make_shared<CurlTransport>(*api, std::move(urls), std::move(public_root_pem), std::move(settings),
                                         std::move(shared_trust));
}

}  // namespace lorq::identity
