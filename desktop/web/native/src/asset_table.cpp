/*
 * Turns a request path into a decompressed body with its content type and, for HTML documents, a
 * content security policy that lists script hashes. The table is sorted once in its constructor,
 * and lookups are binary searches that depend on that order. serve_asset runs the chain:
 * resolve_asset picks an entry, decompress_entry expands and checks it, and document_policy
 * rewrites the policy when the key names a document. script_hash_source and inline_scripts need no
 * table; they produce the hash sources and script bodies that such a policy is about. Failures
 * travel back as AssetError values.
 */
#include <lorq/webassets/asset_table.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <brotli/decode.h>
#include <openssl/evp.h>

#include <lorq/contract/codec.hpp>

namespace lorq::webassets {

namespace {

constexpr std::string_view kDocumentKey = "/index.html";

// The size check must come first: with a shorter text, the start of the compared tail would lie
// before the text itself.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) {
                      // The casts matter because std::tolower is undefined for negative char
                      // values, which bytes above 127 can be.
                      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds byte for byte and keeps the length, so an offset found in the result is valid in the
// original too. inline_scripts depends on this.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits at ';' and then at whitespace; the first token of a part is its name and the rest are
// sources, quotes included. Blank parts vanish, so "a x; ; b" gives two directives, the second
// without sources.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  while (!policy.empty()) {
    const auto semi = policy.find(';');
    std::string_view part = policy.substr(0, semi);
    // The last part needs its own branch: npos + 1 wraps to 0, which would hand back the same text
    // and loop forever.
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    Directive directive;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && is_space(part[i])) ++i;
      std::size_t start = i;
      while (i < part.size() && !is_space(part[i])) ++i;
      // Only whitespace was left in the part, so there is no token to store.
      if (i == start) break;
      std::string token(part.substr(start, i - start));
      if (directive.name.empty()) {
        directive.name = std::move(token);
      } else {
        directive.sources.push_back(std::move(token));
      }
    }
    if (!directive.name.empty()) directives.push_back(std::move(directive));
  }
  return directives;
}

void add_unique(std::vector<std::string>& sources, std::string_view source) {
  if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.emplace_back(source);
}

}  // namespace

// Of entries with the same key, the first one given wins: the stable sort keeps their given order
// and the loop drops the later ones.
AssetTable::AssetTable(std::vector<AssetEntry> entries, std::vector<std::string> script_hashes,
                       DocumentHashes document_script_hashes)
    : script_hashes_(std::move(script_hashes)), document_script_hashes_(std::move(document_script_hashes)) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; });
  for (auto& entry : entries) {
    if (!entries_.empty() && entries_.back().key == entry.key) continue;
    entries_.push_back(std::move(entry));
  }
}

// lower_bound yields the first key not less than the wanted one, so equality still has to be
// checked. The pointer refers into the table and must not outlive it.
const AssetEntry* AssetTable::get(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::span<const std::string> AssetTable::document_script_hashes(std::string_view key) const {
  auto it = document_script_hashes_.find(key);
  if (it == document_script_hashes_.end()) return {};
  return it->second;
}

// Every extension starts with its only dot, so no key can match two of them and their order is
// free: "a.mjs" does not end in ".js".
std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr std::array<Type, 15> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& type : kTypes) {
    if (ends_with_ci(key, type.extension)) return type.content_type;
  }
  return "application/octet-stream";
}

bool is_document_key(std::string_view key) { return ends_with_ci(key, ".html"); }

// Decodes once, so "%2541" becomes "%41" and not "A". Malformed escapes such as "%zz" or a final
// "%4" are copied unchanged, and '+' stays '+'.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two hex digits; the loop's own increment passes the '%'.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::expected<const AssetEntry*, AssetError> resolve_asset(const AssetTable& table, std::string_view request_path) {
  // One slash is dropped before decoding, so "/docs/" and "/docs" try the same keys and "/"
  // becomes empty, which selects the main document.
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) path = kDocumentKey;

  // The exact key goes first and the main document last. "/settings" tries "/settings",
  // "/settings.html", "/settings/index.html" and then "/index.html", so an unknown path normally
  // gets the main document. The error below is reached only when the table lacks that document.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string(kDocumentKey)}) {
    if (const AssetEntry* entry = table.get(candidate)) return entry;
  }
  return std::unexpected(AssetError{AssetErrorKind::kNotFound, "asset not found: " + path});
}

std::expected<std::string, AssetError> decompress_entry(const AssetEntry& entry) {
  // One byte more than expected, so a stream that decodes to more than its served size is
  // caught instead of being cut short.
  std::string out(entry.served_size + 1, '\0');
  // In: the room in the buffer. Out: the number of bytes written.
  std::size_t decoded = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(), &decoded,
                                                             reinterpret_cast<std::uint8_t*>(out.data()));
  // With a served size of 100 the buffer holds 101 bytes. A stream of 101 succeeds but fails the
  // size comparison, a longer one fails in the decoder, and one of 90 is refused as too short.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.served_size) {
    return std::unexpected(AssetError{AssetErrorKind::kCorrupt, "asset is corrupt: " + entry.key});
  }
  out.resize(decoded);
  return out;
}

// Rebuilds the policy with single spaces and "; " between directives, in their original order.
// Without any hashes no script-src is added.
std::string document_policy(std::string_view policy, std::span<const std::string> script_hashes,
                            std::span<const std::string> document_hashes) {
  std::vector<Directive> directives = parse_policy(policy);
  if (!script_hashes.empty() || !document_hashes.empty()) {
    auto it = std::find_if(directives.begin(), directives.end(),
                           [](const Directive& d) { return lower(d.name) == "script-src"; });
    if (it == directives.end()) {
      directives.push_back(Directive{"script-src", {}});
      // push_back may have moved the vector's storage, so the iterator is taken afresh.
      it = std::prev(directives.end());
    }
    // An explicit script-src replaces default-src for scripts, so without 'self' the application's
    // own script files would be blocked.
    add_unique(it->sources, "'self'");
    for (const auto& source : script_hashes) add_unique(it->sources, source);
    for (const auto& source : document_hashes) add_unique(it->sources, source);
  }
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const auto& source : directive.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

std::expected<ServedAsset, AssetError> serve_asset(const AssetTable& table, std::optional<std::string_view> policy,
                                                   std::string_view request_path) {
  auto entry = resolve_asset(table, request_path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto body = decompress_entry(**entry);
  if (!body) return std::unexpected(std::move(body.error()));

  ServedAsset served;
  served.key = (*entry)->key;
  served.content_type = std::string(content_type_for(served.key));
  served.body = std::move(*body);
  // The test uses the key found, not the path asked for: "/settings" answered by "/index.html"
  // still gets the policy and the hashes of "/index.html".
  if (policy && is_document_key(served.key)) {
    served.content_security_policy =
        document_policy(*policy, table.script_hashes(), table.document_script_hashes(served.key));
  }
  return served;
}

// The hash covers the exact bytes, so a change of even one space gives another source. SHA-256
// fills the 32 bytes exactly, and the single quotes are part of the policy syntax.
std::string script_hash_source(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return "'sha256-" + contract::base64_encode(digest) + "'";
}

// Tags are searched in the folded copy, but bodies are cut from the original because hashing is
// case-sensitive. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  const std::string folded = lower(html);
  std::vector<std::string_view> scripts;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = folded.find("<script", pos);
    if (open == std::string::npos) break;
    const std::size_t name_end = open + 7;
    // "<scripts>" or "<script-x>" is another element.
    if (name_end < folded.size() && !is_space(folded[name_end]) && folded[name_end] != '>' && folded[name_end] != '/') {
      pos = name_end;
      continue;
    }
    const std::size_t tag_end = folded.find('>', name_end);
    // A tag that never closes ends the scan; the scripts found so far are still returned.
    if (tag_end == std::string::npos) break;
    const std::size_t close = folded.find("</script", tag_end + 1);
    if (close == std::string::npos) break;

    // Attribute names of the opening tag; values in quotes are skipped so that text such as
    // data-x="src" does not count.
    bool has_src = false;
    std::size_t i = name_end;
    while (i < tag_end) {
      while (i < tag_end && (is_space(folded[i]) || folded[i] == '/')) ++i;
      const std::size_t start = i;
      while (i < tag_end && !is_space(folded[i]) && folded[i] != '=' && folded[i] != '/') ++i;
      // The whole name must match, so "data-src" does not mark the script as external.
      if (std::string_view(folded).substr(start, i - start) == "src") has_src = true;
      while (i < tag_end && is_space(folded[i])) ++i;
      if (i < tag_end && folded[i] == '=') {
        ++i;
        while (i < tag_end && is_space(folded[i])) ++i;
        if (i < tag_end && (folded[i] == '"' || folded[i] == '\'')) {
          const char quote = folded[i];
          const std::size_t end = folded.find(quote, i + 1);
          i = end == std::string::npos || end > tag_end ? tag_end : end + 1;
        } else {
          while (i < tag_end && !is_space(folded[i])) ++i;
        }
      }
      if (i == start) ++i;
    }
    // An empty body still counts as an inline script and gives an empty view.
    if (!has_src) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    // Resuming behind the closing tag's name keeps a "<script" inside the body from being taken
    // for another element.
    pos = close + 8;
  }
  return scripts;
}

}  // namespace lorq::webassets
