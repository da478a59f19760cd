#pragma once
// Secret redaction: the one place that removes credentials from text before it is logged,
// shown, exported or put into an error.
//
// All functions are pure, never fail and may be called from any thread. The patterns are
// compiled once, on first use, and shared read-only afterwards.
//
// Input that is not well-formed UTF-8 is first made well-formed (each ill-formed sequence
// becomes U+FFFD), so a stray byte can never hide a secret from the patterns. Running time
// is linear in the length of the text, also for multi-megabyte inputs; nothing recurses on
// the input's structure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <lorq/contract/json.hpp>

namespace lorq::contract {

// The markers redaction writes in place of what it removes.
inline constexpr std::string_view kRedactedMarker = "[REDACTED]";
inline constexpr std::string_view kRedactedPemMarker = "[REDACTED PEM]";
inline constexpr std::string_view kRedactedKeyMarker = "[REDACTED KEY]";
inline constexpr std::string_view kRedactedBodyMarker = "[REDACTED BODY]";

// Replaces, in this order: a key block whose begin line is not in the text (from the start
// to its end line), PEM blocks (an unterminated block to the end of the text),
// authorization and cookie header values, credentials in http(s) URLs, secret parameters of
// a query string, key-like assignments (password, token, api_key, ...), API keys with the
// "sk-" prefix, and URL query strings.
std::string redact_text(std::string_view text);

// `redact_text`, then every embedded JSON object or array that parses is replaced by
// "[REDACTED BODY]". Used for every protocol error message.
std::string redact_message(std::string_view text);

// `text` unchanged when it has at most `limit` bytes; otherwise cut at the last character
// boundary not after `limit` and followed by "[truncated]" (so up to 11 bytes longer).
std::string truncate_for_log(std::string_view text, std::size_t limit);

// The path of a request target or URL, without query, fragment, scheme, credentials or
// host; "/" when there is none.
std::string url_path_for_log(std::string_view url);

// {"error": reason}: "Bad Request" for 400, "Gateway Timeout" for 504, "Bad Gateway" for
// every other status.
Json gateway_error_json(std::uint16_t status);

}  // namespace lorq::contract
