/*
 * Signs and verifies agent tokens and takes keyed file digests, all through one HMAC-SHA-256
 * routine under sub-keys derived per domain tag, so a MAC made for one purpose does not verify for
 * another. Signing serialises the claims canonically, MACs those bytes and joins both as
 * base64url. Verifying goes the other way and checks the MAC before the claims reach the JSON
 * decoder. The digest functions MAC a path and its content under a sub-key of the revision kind.
 * The cleanup checks at the end use no key and only judge claims that are already decoded.
 */
#include "tokens/token.hpp"

#include <algorithm>
#include <initializer_list>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <lorq/agent/canonical_json.hpp>
#include <lorq/agent/text_rules.hpp>

namespace lorq::agent_engine {
namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of one character, so 'a' gives 26 and '0' gives 52, or -1 when the chosen
// alphabet lacks it. The two alphabets do not mix: with `url` set, '+' and '/' give -1, and '='
// does so in both.
int sextet(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Trimming can only shorten the text, so an equal size means there was nothing to trim. The limit
// counts bytes, not characters.
bool trimmed_text(std::string_view text) {
  return !text.empty() && text.size() <= 4096 && lorq::agent::trim_white_space(text).size() == text.size();
}

Mac mac_with_subkey(const Mac& subkey, std::span<const std::uint8_t> message) { return hmac_sha256(subkey, message); }

// HMAC-SHA-256 of the pieces one after another, the MAC of their concatenation: a file's
// revision is taken over its path and content without copying the content. All zero when
// OpenSSL fails, as the one-shot HMAC left it.
Mac hmac_sha256_of_parts(std::span<const std::uint8_t> key,
                         std::initializer_list<std::span<const std::uint8_t>> parts) {
  // Fetched once: a fetch per MAC costs more than the MAC of a small message.
  static EVP_MAC* const kHmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  Mac out{};
  if (kHmac == nullptr) return out;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(kHmac);
  if (ctx == nullptr) return out;
  // OpenSSL takes the digest name through a non-const pointer, hence the array. The size 0 makes
  // it measure the string itself, and `params` points into the array, which must live until the
  // init call is done.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  static const std::uint8_t kEmpty = 0;
  // A null key pointer tells EVP_MAC_init that no key is being set, so an empty key is passed as a
  // valid pointer with length 0.
  bool made = EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params) == 1;
  for (const auto& part : parts) {
    // After a failed step `made` short-circuits the remaining ones. An empty part adds nothing to
    // the MAC and is skipped, since its pointer may be null.
    made = made && (part.empty() || EVP_MAC_update(ctx, part.data(), part.size()) == 1);
  }
  Mac mac{};
  std::size_t length = 0;
  made = made && EVP_MAC_final(ctx, mac.data(), &length, mac.size()) == 1 && length == mac.size();
  EVP_MAC_CTX_free(ctx);
  if (made) out = mac;
  // The result may itself be a sub-key, so the working copy is wiped before the function returns.
  OPENSSL_cleanse(mac.data(), mac.size());
  return out;
}

// Prefix, NUL, kind: for "journal-entry" that is 16 + 1 + 13 = 30 bytes. The token tags hold no
// NUL, so a file digest's domain cannot equal one of them.
std::string file_revision_domain(std::string_view revision_kind) {
  std::string domain(kFileRevisionPrefix);
  domain.push_back('\0');
  domain.append(revision_kind);
  return domain;
}

// MACs the path, one zero byte and the content. The zero byte marks where the path ends: without
// it, path "/a" with content "bc" and path "/ab" with content "c" would give the same digest.
std::optional<std::string> file_mac_with_subkey(std::span<const std::uint8_t> subkey, std::string_view path_text,
                                                std::span<const std::uint8_t> content) {
  if (!trimmed_text(path_text)) return std::nullopt;
  static const std::uint8_t kSeparator = 0;
  const Mac mac = hmac_sha256_of_parts(subkey, {bytes_of(path_text), {&kSeparator, 1}, content});
  return base64_unpadded(mac, true);
}

}  // namespace

std::optional<TokenSigningKey> make_token_signing_key(std::span<const std::uint8_t> key, std::string_view generation) {
  if (key.size() != 32 || !trimmed_text(generation)) return std::nullopt;
  return TokenSigningKey{std::string(generation), contract::SecureBuffer(key.data(), key.size())};
}

Mac hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  return hmac_sha256_of_parts(key, {message});
}

// The sub-key is the HMAC, under the signing key, of the fixed label followed by the tag; for the
// catalog tag the message is 30 + 16 = 46 bytes. Changing either text changes the sub-key and
// voids what was signed under it.
Mac derive_token_subkey(const TokenSigningKey& key, std::string_view domain_tag) {
  contract::SecureBuffer message;
  message.append(kDerivationLabel);
  message.append(domain_tag);
  return hmac_sha256(key.key.bytes(), message.bytes());
}

std::string base64_unpadded(std::span<const std::uint8_t> bytes, bool url) {
  const std::string_view alphabet = url ? kUrlAlphabet : kStandardAlphabet;
  std::string out;
  // The exact output length: 32 bytes give (128 + 2) / 3 = 43 characters, 40 from ten full groups
  // and 3 from the last two bytes.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte becomes two characters whose last four bits are zero, as the decoder
  // demands. 0xFF gives the values 63 and 48, "_w" in the URL alphabet.
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
  }
  return out;
}

// Collects six bits per character and emits a byte once eight are there. "_w" gives 111111 110000:
// the byte 0xFF, then four zero bits. "_x" would leave 0001 and is refused, so a byte string has
// just one accepted text.
std::optional<std::vector<std::uint8_t>> decode_base64_unpadded(std::string_view text, bool url) {
  // A single character after the full groups of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int value = sextet(c, url);
    if (value < 0) return std::nullopt;
    // Old bits are not masked off; they shift out of the unsigned value. At most 12 low bits are
    // pending at a time, so the overflow loses nothing.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  // The bits left over in the last character must be zero.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::expected<std::string, TokenSignError> sign_agent_token(const TokenSigningKey& key, std::string_view domain_tag,
                                                            const lorq::agent::StrictJsonValue& claims,
                                                            std::size_t max_token_chars) {
  auto canonical = lorq::agent::canonical_json_bytes(claims);
  if (!canonical) return std::unexpected(TokenSignError::kClaimsNotCanonical);
  if (canonical->size() > kMaxClaimBytes) return std::unexpected(TokenSignError::kTooLarge);
  // The MAC covers the canonical bytes themselves, not their base64 text.
  const Mac mac = mac_with_subkey(derive_token_subkey(key, domain_tag), bytes_of(*canonical));
  std::string token = base64_unpadded(bytes_of(*canonical), true);
  token.push_back('.');
  token.append(base64_unpadded(mac, true));
  // This can refuse claims that passed the byte limit: 393216 bytes alone encode to 524288
  // characters, the whole catalog limit, with no room left for the dot and the 43 MAC characters.
  if (token.size() > max_token_chars) return std::unexpected(TokenSignError::kTooLarge);
  return token;
}

std::optional<lorq::agent::StrictJsonValue> verify_agent_token(const TokenSigningKey& key, std::string_view domain_tag,
                                                               std::string_view token, std::size_t max_token_chars) {
  if (token.empty() || token.size() > max_token_chars) return std::nullopt;
  const std::size_t dot = token.find('.');
  // Exactly one dot is allowed, so "a.b.c" is refused before anything is decoded.
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
  auto claims = decode_base64_unpadded(token.substr(0, dot), true);
  if (!claims || claims->empty() || claims->size() > kMaxClaimBytes) return std::nullopt;
  auto given = decode_base64_unpadded(token.substr(dot + 1), true);
  if (!given || given->size() != 32) return std::nullopt;
  const Mac mac = mac_with_subkey(derive_token_subkey(key, domain_tag), *claims);
  // The comparison takes the same time wherever the first difference lies. The size check above
  // guarantees that both sides have 32 bytes.
  if (CRYPTO_memcmp(mac.data(), given->data(), mac.size()) != 0) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(claims->data()), claims->size());
  auto value = lorq::agent::decode_json_value(text);
  if (!value) return std::nullopt;
  // The claims must be the canonical form of their own value. Signed bytes with other spacing or
  // member order are refused, so equal claims have equal token text.
  auto canonical = lorq::agent::canonical_json_bytes(*value);
  if (!canonical || *canonical != text) return std::nullopt;
  return std::move(*value);
}

// Derives the sub-key anew on each call and wipes it afterwards; for many files of one kind,
// revision_mac_for gives the same digests with a single derivation.
std::optional<std::string> file_revision_mac(const TokenSigningKey& key, std::string_view revision_kind,
                                             std::string_view path_text, std::span<const std::uint8_t> content) {
  if (!trimmed_text(revision_kind) || !trimmed_text(path_text)) return std::nullopt;
  Mac subkey = derive_token_subkey(key, file_revision_domain(revision_kind));
  auto mac = file_mac_with_subkey(subkey, path_text, content);
  OPENSSL_cleanse(subkey.data(), subkey.size());
  return mac;
}

RevisionMac revision_mac_for(const TokenSigningKey& key, std::string_view revision_kind) {
  if (!trimmed_text(revision_kind)) {
    // A bad kind still yields a callable function, one that answers nullopt for any file, so
    // callers meet the fault at the digest and not here.
    return [](std::string_view, std::string_view) -> std::optional<std::string> { return std::nullopt; };
  }
  // The kind's sub-key is derived once, not for every file the digest is taken of; it is
  // kept in a wiping buffer like the key it comes from.
  Mac derived = derive_token_subkey(key, file_revision_domain(revision_kind));
  contract::SecureBuffer subkey(derived.data(), derived.size());
  // Wiped only after the buffer has taken the bytes; swapping the two lines would store a zeroed
  // sub-key.
  OPENSSL_cleanse(derived.data(), derived.size());
  return [subkey = std::move(subkey)](std::string_view path_text, std::string_view content) {
    return file_mac_with_subkey(subkey.bytes(), path_text, bytes_of(content));
  };
}

bool is_valid_target_path(std::string_view text) { return trimmed_text(text) && text.front() == '/'; }

bool check_sorted_path_list(const std::vector<std::string>& paths) {
  if (paths.size() > 256) return false;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!trimmed_text(paths[i])) return false;
    // Strict order refuses duplicates along with disorder: "/a", "/b" passes, while "/a", "/a" and
    // "/b", "/a" fail.
    if (i > 0 && !(paths[i - 1] < paths[i])) return false;
  }
  return true;
}

// Accepts two shapes of file claim: an existing file that is deleted or replaced in place with a
// backup of itself, or a file already gone whose deletion is only recorded. The claims are judged
// as a whole, and the first breach refuses them.
bool validate_cleanup_claims(const CleanupClaims& claims) {
  constexpr std::uint64_t kMaxRevisionSize = 1073741824;
  if (claims.files.size() > 16) return false;
  if (claims.state_operation != "delete" && claims.state_operation != "replace") return false;
  if (!claims.removed_backups.empty() &&
      (!check_sorted_path_list(claims.removed_backups) ||
       !std::all_of(claims.removed_backups.begin(), claims.removed_backups.end(),
                    [](const std::string& path) { return is_valid_target_path(path); }))) {
    return false;
  }
  const FileRevision& state = claims.state_revision;
  // The state file must exist even when its operation is "delete".
  if (!state.exists || state.size > kMaxRevisionSize || !trimmed_text(state.digest)) return false;
  if (!claims.named_backups.empty() && !check_sorted_path_list(claims.named_backups)) return false;
  std::vector<std::string> seen;
  for (const auto& file : claims.files) {
    // The NUL keeps role and path apart in the joined key. With at most 16 files a linear search
    // is enough to find a repeated pair.
    std::string pair = file.role;
    pair.push_back('\0');
    pair.append(file.target_path);
    if (std::find(seen.begin(), seen.end(), pair) != seen.end()) return false;
    seen.push_back(std::move(pair));
    // The file is already gone: nothing to back up and no owned paths to change. Such a claim is
    // accepted only when drift is reported as well.
    const bool absent_deletion = !file.source_revision.exists && file.operation == "delete" && !file.backup_required &&
                                 file.backup_source.empty();
    if (absent_deletion && (!file.removed_paths.empty() || !file.restored_paths.empty() ||
                            !file.unreadable_paths.empty() || !claims.managed_config_drift)) {
      return false;
    }
    if (file.role != "auth" && file.role != "config") return false;
    if (file.operation != "delete" && file.operation != "replace") return false;
    if (!is_valid_target_path(file.source_path) || !is_valid_target_path(file.target_path) ||
        file.source_path != file.target_path) {
      return false;
    }
    // Source and target are the same path, so both must describe the same state of the file.
    if (!(file.source_revision == file.target_revision)) return false;
    const FileRevision& source = file.source_revision;
    if (source.exists) {
      if (source.size > kMaxRevisionSize || !trimmed_text(source.digest)) return false;
      if (!file.backup_required || file.backup_source != file.source_path) return false;
      // A replace that changes no member gives the file its mode back.
      for (const auto* list : {&file.removed_paths, &file.restored_paths, &file.unreadable_paths}) {
        if (!list->empty() && !check_sorted_path_list(*list)) return false;
      }
    } else if (source.size != 0 || source.mode != 0 || !source.digest.empty() || !absent_deletion) {
      return false;
    }
  }
  return true;
}

}  // namespace lorq::agent_engine
