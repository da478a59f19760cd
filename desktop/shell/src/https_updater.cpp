/*
 * Fetches a release manifest over https and downloads the package it names, handing the bytes back
 * once their Ed25519 signature verifies. Both check and download go through configured first and
 * then fetch, which runs a curl transfer for each hop and compares every redirect with the origin
 * it started from. Bodies arrive through on_data, which enforces the size limit while the transfer
 * runs. The manifest goes on to the parser and the caller's filter, the package to verify. The
 * settings are the only state kept between calls, and each request has its own handle and
 * Transfer.
 */
#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>

#include <lorq/shell/plugins.hpp>

#include "update_manifest.hpp"

namespace lorq::shell {

namespace {

// Counts the redirects followed after the first request: hop runs from 0 to 3, so there are at
// most four requests, and a redirect in answer to the fourth ends the fetch.
constexpr int kMaxRedirects = 3;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Standard base64 with padding; nullopt for anything else.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes,
  // so the tail is trimmed below. A 32-byte key is 44 characters with one '=': 33 bytes come out
  // and one is cut. A 64-byte signature is 88 characters with two: 66 become 64.
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  // Memberwise, so two origins match only when scheme, host and port are all the same text.
  bool operator==(const Origin&) const = default;
};

// The scheme, host and port of an absolute URL; nullopt unless it is https.
std::optional<Origin> https_origin(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // curl_url_get allocates the string it returns; it is copied and freed here, so no caller of the
  // lambda has to release anything.
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  // Fills in the scheme's default port when the address has none, so an address without a port
  // equals the same one with 443 spelled out.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || *scheme != "https") return std::nullopt;
  return Origin{*scheme, *host, *port};
}

// State of a single request, shared between fetch and on_data. It lives on fetch's stack and must
// outlast curl_easy_perform; a new one is made for each hop, so nothing carries over from a
// redirect.
struct Transfer {
  std::vector<std::uint8_t> body;
  std::uint64_t limit = 0;
  CURL* curl = nullptr;
  const DownloadProgress* progress = nullptr;
  bool too_large = false;
  long status = 0;
};

// curl's write callback, called for each piece of a body. Returning anything other than the
// piece's length makes curl abort the transfer, which is how the size limit stops a download
// midway.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Only a success's body is kept; a redirect's is dropped.
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return length;
  curl_off_t declared = -1;
  curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  // Checked before the insert, so the body never grows past the limit. With a limit of 100, a
  // declared length of 250 fails on the first piece; with no declared length (-1), 90 bytes held
  // plus a piece of 20 fails.
  if ((declared > 0 && static_cast<std::uint64_t>(declared) > transfer->limit) ||
      transfer->body.size() + length > transfer->limit) {
    transfer->too_large = true;
    return 0;
  }
  transfer->body.insert(transfer->body.end(), data, data + length);
  // The callback gets the size of this piece, not a running total, along with the declared length
  // when there is one.
  if (transfer->progress != nullptr && *transfer->progress) {
    (*transfer->progress)(length, declared >= 0 ? std::optional<std::uint64_t>(declared) : std::nullopt);
  }
  return length;
}

class HttpsUpdater final : public Updater {
 public:
  explicit HttpsUpdater(HttpsUpdaterSettings settings) : settings_(std::move(settings)) {
    static std::once_flag initialised;
    // Global set-up has to come before any curl handle and runs once per process, however many
    // updaters are made.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::expected<void, UpdaterError> configured() override {
    if (!https_origin(settings_.endpoint)) return not_configured("the update endpoint is not an https address");
    auto key = decode_base64(settings_.public_key);
    if (!key || key->size() != kPublicKeyBytes) return not_configured("the update public key is not usable");
    return {};
  }

  std::expected<std::optional<UpdateRelease>, UpdaterError> check(std::chrono::seconds timeout,
                                                                  const ReleaseFilter& filter) override {
    if (auto ok = configured(); !ok) return std::unexpected(ok.error());
    auto body = fetch(settings_.endpoint, timeout, settings_.manifest_limit, nullptr);
    if (!body) return std::unexpected(UpdaterError{UpdaterErrorKind::kCheck, body.error()});
    auto release = parse_manifest(*body);
    if (!release) return std::unexpected(UpdaterError{UpdaterErrorKind::kCheck, release.error()});
    // A release the filter turns down is a success without a value, not an error. With no filter
    // set, whatever the manifest offers is returned.
    if (filter && !filter(settings_.running_version, *release)) return std::nullopt;
    return std::optional<UpdateRelease>(std::move(*release));
  }

  std::expected<std::vector<std::uint8_t>, UpdaterError> download(const UpdateRelease& release,
                                                                  std::chrono::seconds timeout,
                                                                  const DownloadProgress& progress) override {
    if (auto ok = configured(); !ok) return std::unexpected(ok.error());
    auto package = fetch(release.url, timeout, settings_.package_limit, &progress);
    if (!package) return std::unexpected(UpdaterError{UpdaterErrorKind::kDownload, package.error()});
    // The check needs the whole package in memory, so the bytes reach the caller only after it
    // passes; progress, however, has been reported by then.
    if (!verify(*package, release.signature)) {
      return std::unexpected(UpdaterError{UpdaterErrorKind::kSignature, "the package's signature does not verify"});
    }
    return std::move(*package);
  }

 private:
  static std::unexpected<UpdaterError> not_configured(std::string message) {
    return std::unexpected(UpdaterError{UpdaterErrorKind::kNotConfigured, std::move(message)});
  }

  // GET `url`; a redirect is followed only to the same https host and port.
  std::expected<std::vector<std::uint8_t>, std::string> fetch(std::string url, std::chrono::seconds timeout,
                                                              std::uint64_t limit,
                                                              const DownloadProgress* progress) const {
    // Taken from the first address and not updated in the loop, so every redirect is measured
    // against where the fetch began rather than the previous hop.
    const auto origin = https_origin(url);
    if (!origin) return std::unexpected(std::string("not an https address"));
    // One deadline covers all hops: with a 30 s timeout and a first request that takes 12 s, the
    // next gets about 18 s.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // This must catch zero as well, because curl reads a timeout of 0 as no timeout at all.
      if (left.count() <= 0) return std::unexpected(std::string("timed out"));
      std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
      if (!curl) return std::unexpected(std::string("no transfer handle"));
      Transfer transfer{.limit = limit, .curl = curl.get(), .progress = progress};
      CURL* h = curl.get();
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
      // curl must not follow redirects itself, or the origin check at the end of the loop would be
      // skipped.
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
      // Keeps curl from using signals for its timeouts, which would be unsound in a process with
      // several threads.
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
      curl_blob ca{};
      if (settings_.ca_pem) {
        ca.data = const_cast<char*>(settings_.ca_pem->data());
        ca.len = settings_.ca_pem->size();
        // curl takes its own copy, so the blob need not outlive this block. The const_cast is
        // there only because curl_blob's pointer is not const.
        ca.flags = CURL_BLOB_COPY;
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
      }
      const CURLcode code = curl_easy_perform(h);
      // Looked at before the code: the abort from on_data also shows up as a generic write error,
      // which would hide the real reason.
      if (transfer.too_large) return std::unexpected(std::string("the answer is too large"));
      if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && status <= 299) return std::move(transfer.body);
      if (status < 300 || status > 399) return std::unexpected("status " + std::to_string(status));
      char* location = nullptr;
      // curl resolves a relative location against the current address. The string belongs to the
      // handle, so it is copied before the handle goes at the end of this iteration.
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) return std::unexpected(std::string("a redirect without a location"));
      std::string next(location);
      // An address that is not https gives nullopt, which never equals the stored origin, so a
      // step down to http ends here too.
      if (https_origin(next) != origin) return std::unexpected(std::string("a redirect to another host"));
      url = std::move(next);
    }
    return std::unexpected(std::string("too many redirects"));
  }

  std::expected<UpdateRelease, std::string> parse_manifest(const std::vector<std::uint8_t>& body) const {
    return detail::parse_update_manifest(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                                         settings_.platform);
  }

  // False covers every failure alike: undecodable text, a wrong length, an OpenSSL error or a
  // signature that does not match.
  bool verify(const std::vector<std::uint8_t>& package, const std::string& signature_text) const {
    auto key = decode_base64(settings_.public_key);
    auto signature = decode_base64(signature_text);
    if (!key || key->size() != kPublicKeyBytes || !signature || signature->size() != kSignatureBytes) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 hashes internally, so the digest argument must be null, and the message is verified
    // in one call instead of in updates.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means a match; OpenSSL reports a mismatch or an error with other values, so a plain
    // truth test would not do.
    return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(), package.data(), package.size()) == 1;
  }

  HttpsUpdaterSettings settings_;
};

}  // namespace

std::shared_ptr<Updater> make_https_updater(HttpsUpdaterSettings settings) {
  return std::make_shared<HttpsUpdater>(std::move(settings));
}

}  // namespace lorq::shell
