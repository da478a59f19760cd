/*
 * Runs a fake HTTP service for release tests and makes the signed data that goes with it. start()
 * builds a fresh test PKI and two Ed25519 key pairs, hands the PKI root and its key to
 * FakeService, and keeps the same root in ca_pem_. sign() rebuilds a key from the stored raw bytes
 * on each call, and its base64 result has the form that manifest() takes as its signature text.
 */
#include <lorq/test_support/release_host.hpp>

#include <openssl/evp.h>

#include <lorq/contract/json.hpp>
#include <lorq/test_support/test_pki.hpp>

namespace lorq::testsupport {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string base64(const std::uint8_t* data, std::size_t size) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. A 32-byte key needs 4 *
  // 11 + 1 = 45 bytes here, and the resize below cuts the text to 44 characters.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A fresh key's raw private and public halves.
std::optional<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> new_ed25519_key() {
  // Must start as null: EVP_PKEY_keygen then allocates the key itself, and KeyPtr takes ownership
  // right after.
  EVP_PKEY* generated = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &generated) != 1) return std::nullopt;
  KeyPtr key(generated, &EVP_PKEY_free);
  std::vector<std::uint8_t> priv(32), pub(32);
  std::size_t priv_len = priv.size(), pub_len = pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), priv.data(), &priv_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pub_len) != 1) {
    return std::nullopt;
  }
  return std::pair{priv, pub};
}

}  // namespace

std::expected<std::unique_ptr<ReleaseHost>, std::string> ReleaseHost::start() {
  auto pki = TestPki::create();
  if (!pki) return std::unexpected(pki.error());
  auto key = new_ed25519_key();
  // An unrelated second key. Only its private half is kept, so its signatures fail against
  // public_key_.
  auto other = new_ed25519_key();
  if (!key || !other) return std::unexpected(std::string("cannot make an Ed25519 key"));
  FakeServiceOptions options;
  options.server_root_pem = pki->root_pem();
  options.server_root_key_pem = pki->root_key_pem();
  auto service = FakeService::start(options);
  if (!service) return std::unexpected(service.error());
  std::unique_ptr<ReleaseHost> host(new ReleaseHost());
  host->service_ = std::move(*service);
  host->ca_pem_ = pki->root_pem();
  host->private_key_ = key->first;
  host->public_key_ = base64(key->second.data(), key->second.size());
  host->other_private_key_ = other->first;
  return host;
}

ReleaseHost::~ReleaseHost() = default;

std::string ReleaseHost::manifest_url() const { return url("/latest.json"); }

std::string ReleaseHost::url(std::string_view path) const { return service_->base_url() + std::string(path); }

// Returns base64 of the raw 64-byte signature, 88 characters, or an empty string when any OpenSSL
// step fails.
std::string ReleaseHost::sign(std::string_view bytes, bool with_other_key) const {
  const auto& raw = with_other_key ? other_private_key_ : private_key_;
  KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::vector<std::uint8_t> signature(64);
  std::size_t length = signature.size();
  // The digest argument stays null because Ed25519 hashes internally, and OpenSSL offers it only
  // through the one-shot EVP_DigestSign, not through update calls.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    return {};
  }
  return base64(signature.data(), length);
}

// Puts the arguments in unchecked, so a test can pair any signature with any URL. An absent notes
// or pub_date leaves its member out instead of writing null.
std::string ReleaseHost::manifest(std::string_view version, std::string_view url, std::string_view signature,
                                  std::optional<std::string_view> notes, std::optional<std::string_view> pub_date,
                                  std::string_view platform) {
  contract::Json out = contract::Json::object();
  out["version"] = std::string(version);
  if (notes) out["notes"] = std::string(*notes);
  if (pub_date) out["pub_date"] = std::string(*pub_date);
  contract::Json entry = contract::Json::object();
  entry["url"] = std::string(url);
  entry["signature"] = std::string(signature);
  out["platforms"] = contract::Json::object();
  out["platforms"][std::string(platform)] = std::move(entry);
  return contract::to_compact(out);
}

}  // namespace lorq::testsupport
