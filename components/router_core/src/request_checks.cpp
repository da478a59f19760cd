/*
 * Judges a request by its head before it is served, and builds the two refusals. The checks are
 * plain functions over the parsed head and keep no state between calls. examine_request_head runs
 * them over raw bytes in a fixed order, framing, then target, then origin, and the first that
 * fails gives the verdict. Only when all three pass does it read the body, which can still turn
 * the verdict into a refusal.
 */
#include "request_checks.hpp"

#include <array>
#include <optional>

#include <lorq/contract/json.hpp>
#include <lorq/contract/redaction.hpp>

#include "handlers.hpp"
#include "proxy_rules.hpp"

namespace lorq::router {
namespace {

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

RouterAnswer closing_json_answer(http::status status, std::string body) {
  RouterAnswer answer{status, 11};
  answer.set(http::field::content_type, "application/json");
  answer.body() = std::move(body);
  // Announces the close, since the bytes behind a refused head cannot be relied on to start a new
  // request.
  answer.keep_alive(false);
  return answer;
}

}  // namespace

bool has_ambiguous_framing(const http::request_header<>& head) {
  std::size_t transfer_encodings = 0;
  std::string_view transfer_encoding;
  std::optional<std::string_view> length;
  bool lengths_differ = false;
  for (const auto& field : head) {
    if (field.name() == http::field::transfer_encoding) {
      ++transfer_encodings;
      transfer_encoding = trim_ows(field.value());
    } else if (field.name() == http::field::content_length) {
      std::string_view list = field.value();
      while (true) {
        const auto comma = list.find(',');
        const auto piece = trim_ows(list.substr(0, comma));
        // Pieces are compared as text, across all fields and lists: "5, 5" agrees, while "5, 6"
        // differs, and so does "5, 05".
        if (!length) {
          length = piece;
        } else if (*length != piece) {
          lengths_differ = true;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  }
  if (transfer_encodings > 0 && length) return true;
  if (transfer_encodings > 1) return true;
  // A list such as "gzip, chunked" is refused too, as the whole value must be the one word.
  if (transfer_encodings == 1 && !beast::iequals(transfer_encoding, "chunked")) return true;
  return lengths_differ;
}

bool is_forwardable_target(http::verb method, std::string_view target) {
  return method != http::verb::connect && is_origin_form_target(target);
}

bool is_local_agent_request(const http::request_header<>& head, const std::vector<std::string>& own_authorities) {
  if (head.count(http::field::origin) > 0) return false;
  // Only browsers send fetch metadata; a request another site made must not pass.
  for (const auto& field : head) {
    if (!beast::iequals(field.name_string(), "sec-fetch-site")) continue;
    const auto site = trim_ows(field.value());
    // The values "same-origin" and "none" pass, and so does a request without the field.
    if (beast::iequals(site, "cross-site") || beast::iequals(site, "same-site")) return false;
  }
  // With two Host fields the lookup below would judge only one of them, so a count other than one
  // is refused.
  if (head.count(http::field::host) != 1) return false;
  const auto host = trim_ows(head[http::field::host]);
  for (const auto& own : own_authorities) {
    // The port is part of the comparison: an entry "localhost:8080" does not admit the Host
    // "localhost".
    if (beast::iequals(host, own)) return true;
  }
  return false;
}

RouterAnswer bad_request_response() {
  return closing_json_answer(http::status::bad_request, contract::to_compact(contract::gateway_error_json(400)) + "\n");
}

RouterAnswer forbidden_response() {
  return closing_json_answer(http::status::forbidden,
                             contract::to_compact(contract::Json{{"error", "Forbidden"}}) + "\n");
}

HeadVerdict examine_request_head(std::string_view bytes, const std::vector<std::string>& own_authorities) {
  RequestParser parser;
  beast::error_code ec;
  while (!parser.is_header_done()) {
    const auto used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) {
      // Each pass must consume bytes or return, or the loop would never end on a cut head.
      if (bytes.empty() || used == 0) return HeadVerdict::kIncomplete;
      ec = {};
    } else if (ec) {
      return HeadVerdict::kMalformed;
    }
    bytes.remove_prefix(used);
    if (used == 0 && !parser.is_header_done()) return HeadVerdict::kIncomplete;
  }
  const auto& head = parser.get().base();
  if (has_ambiguous_framing(head)) return HeadVerdict::kFramingRefused;
  if (!is_forwardable_target(head.method(), head.target())) return HeadVerdict::kTargetRefused;
  if (!is_local_agent_request(head, own_authorities)) return HeadVerdict::kForbidden;
  const auto path = request_path(head.target());
  const auto verdict = path == "/health" || path == "/version" ? HeadVerdict::kManagement : HeadVerdict::kForwarded;

  // The body and trailers, through the same frames a connection reads them in.
  std::array<char, 4096> frame{};
  // A body cut short is not refused: when the bytes run out, the head's verdict stands.
  while (!parser.is_done() && !bytes.empty()) {
    auto& body = parser.get().body();
    body.data = frame.data();
    body.size = frame.size();
    const auto used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
    if (ec) return HeadVerdict::kBodyRefused;
    bytes.remove_prefix(used);
    // The parser lowers body.size by what it stores, so a full size with nothing consumed means no
    // progress.
    if (used == 0 && body.size == frame.size()) break;
  }
  return verdict;
}

}  // namespace lorq::router
