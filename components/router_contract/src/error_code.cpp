/*
 * Gives the text of error codes by using the code's number as an index into its name table. The
 * compile-time checks on both tables are what make that index right, so a lookup needs only a
 * range check.
 */
#include <lorq/contract/error_code.hpp>

#include <lorq/contract/command_error_code.hpp>

#include <cctype>

namespace lorq::contract {
namespace {

// Codes are their position in the table; checked once here so lookups can index it.
constexpr bool table_in_order() {
  for (std::size_t i = 0; i < EnumNames<ErrorCode>::kValues.size(); ++i) {
    // An entry out of place or a gap in the numbers stops the build instead of giving a code
    // another one's name.
    if (static_cast<std::size_t>(EnumNames<ErrorCode>::kValues[i].first) != i) return false;
  }
  return true;
}
static_assert(table_in_order());

constexpr bool command_table_in_order() {
  for (std::size_t i = 0; i < EnumNames<CommandErrorCode>::kValues.size(); ++i) {
    if (static_cast<std::size_t>(EnumNames<CommandErrorCode>::kValues[i].first) != i) return false;
  }
  return true;
}
static_assert(command_table_in_order());

std::string_view code_text(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  // A value cast from a number outside the table gives empty text instead of a read past its end.
  if (index >= kErrorCodeCount) return {};
  return EnumNames<ErrorCode>::kValues[index].second;
}

}  // namespace

std::string error_code_text(ErrorCode code) { return std::string(code_text(code)); }

std::string_view command_error_code_text(CommandErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  if (index >= kCommandErrorCodeCount) return {};
  return EnumNames<CommandErrorCode>::kValues[index].second;
}

// Drops underscores and capitalises each word: "NOT_FOUND" becomes "NotFound".
std::string error_code_debug_name(ErrorCode code) {
  std::string out;
  bool word_start = true;
  for (const char c : code_text(code)) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    // std::toupper and std::tolower are undefined for negative values, which a plain char can
    // hold.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(static_cast<char>(word_start ? std::toupper(byte) : std::tolower(byte)));
    word_start = false;
  }
  return out;
}

}  // namespace lorq::contract
