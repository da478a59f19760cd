// Conversation titles: the first 18 user-perceived characters of a trimmed text.
#include <memory>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <lorq/contract/unicode_text.hpp>
#include <lorq/workbench/store.hpp>

namespace lorq::workbench {
namespace {

// Unicode's White_Space characters, what a trim removes at both ends.
constexpr const char* kWhiteSpace =
    "[\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]";

// One user-perceived character: CR LF, a pair of regional indicators, or a base with its
// marks, variation selectors, skin tones, tag characters and zero-width-joined followers.
// (The library's own \\X joins neighbouring emoji into one.)
constexpr const char* kCluster =
    "\\r\\n|[\\x{1F1E6}-\\x{1F1FF}]{2}|"
    "(?:\\P{M}|\\p{M})(?:[\\p{M}\\x{200C}\\x{FE00}-\\x{FE0F}\\x{1F3FB}-\\x{1F3FF}\\x{E0020}-\\x{E007F}]|"
    "\\x{200D}\\P{M})*";

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct DataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

Code compile(const std::string& pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED,
                            PCRE2_UTF | PCRE2_UCP | PCRE2_DOTALL, &error, &offset, nullptr));
}

// The whole match of `code` on `text` from its start; "" when nothing matches.
std::string_view match(const pcre2_code* code, std::string_view text, int group) {
  if (code == nullptr) return {};
  std::unique_ptr<pcre2_match_data, DataDeleter> data(pcre2_match_data_create_from_pattern(code, nullptr));
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr);
  if (rc <= group) return {};
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  return text.substr(ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]);
}

}  // namespace

std::string derive_conversation_title(std::string_view text) {
  static const Code trim = compile(std::string("\\A") + kWhiteSpace + "*+(.*?)" + kWhiteSpace + "*+\\z");
  static const Code head = compile(std::string("\\A(?:") + kCluster + "){0,18}");
  const std::string valid = contract::to_valid_utf8(text);
  const std::string_view trimmed = match(trim.get(), valid, 1);
  std::string title(match(head.get(), trimmed, 0));
  if (title.empty()) return std::string(kDefaultConversationTitle);
  return title;
}

}  // namespace lorq::workbench
