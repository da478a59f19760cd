/*
 * Looks up an error code's text by using its numeric value as a table index, and derives a debug
 * name from that text.
 */
#include <lorq/contract/error_code.hpp>

#include <cctype>

namespace lorq::contract {
namespace {

// Codes are their position in the table; checked once here so lookups can index it.
constexpr bool table_in_order() {
  for (std::size_t i = 0; i < EnumNames<ErrorCode>::kValues.size(); ++i) {
    if (static_cast<std::size_t>(EnumNames<ErrorCode>::kValues[i].first) != i) return false;
  }
  return true;
}
static_assert(table_in_order());

std::string_view code_text(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  // A value outside the table gives an empty view, so both public functions return an empty string
  // for it.
  if (index >= kErrorCodeCount) return {};
  return EnumNames<ErrorCode>::kValues[index].second;
}

}  // namespace

std::string error_code_text(ErrorCode code) { return std::string(code_text(code)); }

// Underscores are dropped and start a new capitalised word, so the text "INVALID_PATH" would
// become "InvalidPath".
std::string error_code_debug_name(ErrorCode code) {
  std::string out;
  bool word_start = true;
  for (const char c : code_text(code)) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(static_cast<char>(word_start ? std::toupper(byte) : std::tolower(byte)));
    word_start = false;
  }
  return out;
}

}  // namespace lorq::contract
