#pragma once
// The embedded web interface: a read-only table of Brotli-compressed files and the lookup
// that serves them to window `main` under the application's own origin.
//
// Nothing here touches the disk or the network. All functions are safe to call from any
// thread once the table exists; none of them throw except on memory exhaustion.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorq::webassets {

// One embedded file. The entry does not own its compressed bytes: the generated table points
// at static storage, and whoever builds a table from buffers of its own keeps them alive for
// as long as the table is used.
struct AssetEntry {
  // The file's path inside the built front-end folder, "/" separated with a leading "/".
  std::string key;
  // One Brotli stream (22-bit window).
  std::span<const std::uint8_t> compressed;
  // Size of the file after decompression.
  std::size_t served_size = 0;
};

class AssetTable {
 public:
  using DocumentHashes = std::map<std::string, std::vector<std::string>, std::less<>>;

  AssetTable() = default;
  // `script_hashes` join the policy of every document; `document_script_hashes` holds, per
  // document key, the hash sources of that document's inline scripts. Entries are kept in
  // key order; of two entries with one key the first wins.
  AssetTable(std::vector<AssetEntry> entries, std::vector<std::string> script_hashes,
             DocumentHashes document_script_hashes);

  // Exact key lookup; null when absent.
  [[nodiscard]] const AssetEntry* get(std::string_view key) const;
  [[nodiscard]] const std::vector<AssetEntry>& entries() const { return entries_; }
  [[nodiscard]] const std::vector<std::string>& script_hashes() const { return script_hashes_; }
  // The inline-script hash sources of one document; empty for other keys.
  [[nodiscard]] std::span<const std::string> document_script_hashes(std::string_view key) const;
  [[nodiscard]] const DocumentHashes& all_document_script_hashes() const { return document_script_hashes_; }

 private:
  std::vector<AssetEntry> entries_;
  std::vector<std::string> script_hashes_;
  DocumentHashes document_script_hashes_;
};

enum class AssetErrorKind : std::uint8_t {
  kNotFound,  // no entry, not even the document; only a table without "/index.html"
  kCorrupt,   // the stored stream does not decompress to its served size
};

struct AssetError {
  AssetErrorKind kind = AssetErrorKind::kNotFound;
  // "asset not found: /path" or "asset is corrupt: /key"
  std::string message;
};

// What the app scheme answers for one request: always status 200.
struct ServedAsset {
  std::string key;           // the entry that answered, after the fallbacks
  std::string content_type;  // "text/html", "text/javascript", ...
  std::string body;          // the decompressed file, byte for byte
  // The "Content-Security-Policy" header value; documents only, and only when a policy is
  // configured.
  std::optional<std::string> content_security_policy;
};

// Content type by extension: ".html" "text/html", ".js" "text/javascript", ".css" "text/css",
// ".jpg" "image/jpeg", a few more for files a front-end build may add, and
// "application/octet-stream" for the rest.
[[nodiscard]] std::string_view content_type_for(std::string_view key);

// True for keys the server answers with a policy header (".html").
[[nodiscard]] bool is_document_key(std::string_view key);

// "%XX" sequences become their byte; anything else (also a "%" without two hex digits) stays.
[[nodiscard]] std::string percent_decode(std::string_view text);

// The entry a request path resolves to: one trailing "/" dropped, percent-decoded, "" meaning
// "/index.html"; then the path, the path + ".html", the path + "/index.html" and finally
// "/index.html". `request_path` is the path part of the address, without query or fragment.
[[nodiscard]] std::expected<const AssetEntry*, AssetError> resolve_asset(const AssetTable& table,
                                                                         std::string_view request_path);

// The bytes of one entry; kCorrupt when the stream is damaged or its size differs.
[[nodiscard]] std::expected<std::string, AssetError> decompress_entry(const AssetEntry& entry);

// The policy of a document: the configured directives with script-src gaining 'self' (unless
// present) and every hash source of `script_hashes` and `document_hashes` (script-src is
// created when missing). With no hash source at all the policy is written back unchanged in
// form. Directives are separated by "; " and sources by one space.
[[nodiscard]] std::string document_policy(std::string_view policy, std::span<const std::string> script_hashes,
                                          std::span<const std::string> document_hashes);

// Resolves, decompresses and, for a document, attaches the policy built from `policy` (none
// when `policy` is absent).
[[nodiscard]] std::expected<ServedAsset, AssetError> serve_asset(const AssetTable& table,
                                                                 std::optional<std::string_view> policy,
                                                                 std::string_view request_path);

// "'sha256-<base64 of the SHA-256 digest>'": 53 characters.
[[nodiscard]] std::string script_hash_source(std::span<const std::uint8_t> bytes);

// The texts of the inline scripts of an HTML document (the content of every <script> element
// without a src attribute), in document order.
[[nodiscard]] std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace lorq::webassets
