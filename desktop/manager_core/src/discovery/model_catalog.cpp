/*
 * Fetches the router's model list with the caller's key and turns the JSON answer into a sorted
 * list of distinct ids. The fetch checks the endpoint URL, sends the request over the channel it
 * is given, maps the status to an error, and hands only a 200 body within the size limit to the
 * reader. The reader refuses the whole answer on the first bad entry instead of skipping it. The
 * text checks decode UTF-8 without validating it, so the body is validated before they run.
 */
#include "discovery/model_catalog.hpp"

#include <set>

#include <lorq/contract/codec.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/secure_buffer.hpp>

#include "discovery/trusted_router.hpp"

namespace lorq::manager {
namespace {

using contract::ErrorCode;
using contract::JsonNode;
using contract::ProtocolError;

// Counts distinct ids: a repeated id uses up nothing, and the 1001st different one refuses the
// catalog.
constexpr std::size_t kMaxIds = 1000;

ProtocolError invalid_catalog() {
  return contract::protocol_error(ErrorCode::kModelResponseInvalid, "model catalog response is invalid");
}

// The code point at `at` of valid UTF-8, and its length.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) {
    length = 1;
    return byte;
  }
  // The lead byte gives the length, and the mask below keeps its payload bits. For C2 A0 the
  // length is 2 and the mask 0x1F, so 2 shifted by 6 plus 0x20 gives U+00A0.
  length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
  char32_t value = byte & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return value;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The member of `name`; a second one makes the object unusable.
std::expected<const JsonNode*, std::monostate> only_member(const JsonNode& object, std::string_view name) {
  // An absent member gives a null pointer, a repeated one an error, so callers must test both
  // before dereferencing. The pointer refers into `object` and lives no longer than it does.
  const JsonNode* found = nullptr;
  for (const auto& [key, value] : object.members) {
    if (key != name) continue;
    if (found) return std::unexpected(std::monostate{});
    found = &value;
  }
  return found;
}

}  // namespace

bool is_blank_text(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 1;
    if (!is_unicode_white_space(decode_at(text, at, length))) return false;
    at += length;
  }
  return true;
}

bool is_display_text(std::string_view text) {
  // The limit is in bytes, not characters: 256 ASCII letters pass, but 129 two-byte letters (258
  // bytes) do not.
  if (text.empty() || text.size() > 256) return false;
  std::size_t at = 0;
  char32_t last = 0;
  bool first = true;
  while (at < text.size()) {
    std::size_t length = 1;
    const char32_t c = decode_at(text, at, length);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (first && is_unicode_white_space(c)) return false;
    first = false;
    last = c;
    at += length;
  }
  return !is_unicode_white_space(last);
}

std::expected<std::vector<std::string>, ProtocolError> parse_model_catalog(std::string_view body,
                                                                           bool exclude_namespaced_ids) {
  if (!contract::is_valid_utf8(body)) return std::unexpected(invalid_catalog());
  contract::JsonReadOptions options;
  // Repeated names are judged below, only where the catalog reads them.
  options.refuse_duplicate_keys = false;
  auto root = contract::read_json_node(body, options);
  if (!root || root->type != JsonNode::Type::kObject) return std::unexpected(invalid_catalog());
  auto data = only_member(*root, "data");
  if (!data || !*data || (*data)->type != JsonNode::Type::kArray) return std::unexpected(invalid_catalog());
  // The set both drops duplicates and yields the ids in byte order, so "B" comes before "a".
  std::set<std::string> ids;
  for (const auto& item : (*data)->items) {
    if (item.type != JsonNode::Type::kObject) return std::unexpected(invalid_catalog());
    auto id = only_member(item, "id");
    if (!id || !*id || (*id)->type != JsonNode::Type::kString || !is_display_text((*id)->text)) {
      return std::unexpected(invalid_catalog());
    }
    ids.insert((*id)->text);
    if (ids.size() > kMaxIds) return std::unexpected(invalid_catalog());
  }
  std::vector<std::string> out;
  for (const auto& id : ids) {
    // Filtered only now, so ids with a slash still had to be valid and counted towards the limit.
    if (exclude_namespaced_ids && id.find('/') != std::string::npos) continue;
    out.push_back(id);
  }
  // Reached for an empty "data" array and also when the filter removed every id.
  if (out.empty())
    return std::unexpected(contract::protocol_error(ErrorCode::kModelCatalogEmpty, "model catalog is empty"));
  return out;
}

std::expected<std::vector<std::string>, ProtocolError> fetch_catalog_over_channel(std::string_view endpoint,
                                                                                  std::string_view api_key,
                                                                                  bool exclude_namespaced_ids,
                                                                                  TrustedChannel& channel,
                                                                                  Deadline deadline) {
  const auto failed = contract::protocol_error(ErrorCode::kModelDiscoveryFailed, "model catalog request failed");
  if (!check_router_endpoint_url(endpoint, "/v1/models")) return std::unexpected(failed);
  contract::SecureBuffer authorization;
  authorization.append("Bearer ");
  authorization.append(api_key);
  // One byte more than is accepted, so a body of exactly 1048576 bytes can be told from a longer
  // one by the size check below.
  auto response = channel.get("/v1/models", authorization.view(), deadline, kClientBodyLimit + 1);
  if (!response) return std::unexpected(failed);
  // The status is judged before the body size, so a refused key is reported as such however long
  // the answer is.
  if (response->status == 401 || response->status == 403) {
    return std::unexpected(
        contract::protocol_error(ErrorCode::kModelAuthFailed, "model catalog authentication failed"));
  }
  if (response->status != 200) return std::unexpected(failed);
  if (response->body.size() > kClientBodyLimit) return std::unexpected(invalid_catalog());
  return parse_model_catalog(response->body, exclude_namespaced_ids);
}

}  // namespace lorq::manager
