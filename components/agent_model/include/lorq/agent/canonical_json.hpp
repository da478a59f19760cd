#pragma once
// The canonical text of a strict JSON value (the JSON Canonicalization Scheme): no white
// space, members sorted by the UTF-16 code units of their names, numbers in the shortest
// form that reads back to the same double, minimal string escapes. Two equal values give
// the same bytes, so the text is what the manager compares, signs and stores.

#include <expected>
#include <string>
#include <string_view>

#include <lorq/agent/strict_json.hpp>

namespace lorq::agent {

// Appends the canonical text of `value` to `out`. The one failure is a number that is no
// finite double ("number" at ""); `out` may then hold part of the text.
std::expected<void, JsonFinding> write_canonical_json(std::string& out, const StrictJsonValue& value);

// The canonical text of `value`.
std::expected<std::string, JsonFinding> canonical_json_bytes(const StrictJsonValue& value);

// Appends `text` as a canonical JSON string.
void write_canonical_string(std::string& out, std::string_view text);

// Appends a finite double in the canonical number form; "number" at "" otherwise.
std::expected<void, JsonFinding> write_canonical_double(std::string& out, double x);

// True when `a` sorts before `b` by UTF-16 code units.
bool utf16_key_less(std::string_view a, std::string_view b);

}  // namespace lorq::agent
