#include <lorq/contract/redaction.hpp>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include <lorq/contract/utf8_sequences.hpp>

namespace lorq::contract {
namespace {

// What a match is replaced by: optionally the text of capture group 1, then a fixed text.
struct Replacement {
  bool keep_group = false;
  std::string text;
};

struct PatternSource {
  // Also the message when the pattern cannot be built.
  const char* name;
  const char* source;
};

enum PatternIndex : std::size_t {
  kPem,
  kAuthHeader,
  kKey,
  kSk,
  kUrlUserinfo,
  kUrlQuery,
  kHeadlessPem,
  kQueryKey,
  kPatternCount
};

// The set, in its declared order. The query pattern carries a (*SKIP) after its possessive
// run: a start that fails there fails for every later start inside the same run too, so
// skipping to the run's end finds the same matches and keeps a long run of URLs without
// "?" linear instead of quadratic.
constexpr std::array<PatternSource, kPatternCount> kPatterns = {{
    {"pem pattern", R"re((?s)-----BEGIN [^-\r\n]+-----.*?(?:-----END [^-\r\n]+-----|$))re"},
    {"auth header pattern",
     R"re((?i)((?:authorization|proxy-authorization|authentication|cookie)\s*[:=]\s*)[^\r\n]*)re"},
    // A value in quotes runs to its closing quote (or the end of the line), so a secret with
    // a blank inside is not cut in half.
    {"key pattern",
     R"re((?i)((?:api[_-]?key|auth(?:entication|orization)?|token|secret|password|verifier|csrf|oauth[_-]?code|private[_-]?key|signature)["']?\s*[:=]\s*(["'])?)(?(2)(?:(?!\2)[^\r\n])+|[^"'\s,}]+))re"},
    {"sk pattern", R"re(\bsk-[A-Za-z0-9_-]{8,}\b)re"},
    {"url userinfo pattern", R"re((?i)(https?://)[^/\s?#"']+@)re"},
    {"url query pattern", R"re((?i)(https?://[^\s?"']+)(*SKIP)\?[^\s"']+)re"},
    // An end line with no begin line before it: the first lines of a log tail were inside a
    // key block, so everything up to that end line goes.
    {"headless pem pattern", R"re((?s)\A(?:(?!-----BEGIN ).)*?-----END [^-\r\n]+-----)re"},
    // Secret parameters of a query string without a scheme in front (a request target); each
    // start is a "?" or "&" and its run holds neither, so the scan stays linear.
    {"query key pattern",
     R"re((?i)([?&](?:[a-z0-9]+[_-])*(?:api[_-]?key|key|token|secret|password|sig|signature|code|auth)=)[^&#\s"']+)re"},
}};

// The order in which the patterns are applied; later steps rely on earlier ones (an
// authorization value is gone before the key pattern sees its line, URL credentials are
// gone before the query pattern sees the URL).
constexpr std::array<PatternIndex, kPatternCount> kSteps = {kHeadlessPem, kPem, kAuthHeader, kUrlUserinfo,
                                                            kQueryKey,    kKey, kSk,         kUrlQuery};

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

struct CompiledSet {
  std::array<std::unique_ptr<pcre2_code, CodeDeleter>, kPatternCount> codes;
  std::array<Replacement, kPatternCount> replacements;
};

[[noreturn]] void fail_to_build(const char* name) {
  std::fputs(name, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

CompiledSet build_set() {
  CompiledSet set;
  const std::string word(kRedactedMarker);
  set.replacements[kPem] = {false, std::string(kRedactedPemMarker)};
  set.replacements[kAuthHeader] = {true, word};
  set.replacements[kKey] = {true, word};
  set.replacements[kSk] = {false, std::string(kRedactedKeyMarker)};
  set.replacements[kUrlUserinfo] = {true, word + "@"};
  set.replacements[kUrlQuery] = {true, "?" + word};
  set.replacements[kHeadlessPem] = {false, std::string(kRedactedPemMarker)};
  set.replacements[kQueryKey] = {true, word};
  for (std::size_t i = 0; i < kPatternCount; ++i) {
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPatterns[i].source), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &error_offset, nullptr);
    if (code == nullptr) fail_to_build(kPatterns[i].name);
    // Without JIT support the interpreter serves; the matches are the same.
    (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    set.codes[i].reset(code);
  }
  return set;
}

const CompiledSet& pattern_set() {
  static const CompiledSet set = build_set();
  return set;
}

// Matching state of one thread: JIT stacks must not be shared between threads.
class ThreadMatcher {
 public:
  ThreadMatcher() {
    context_ = pcre2_match_context_create(nullptr);
    // The patterns are linear; the default limit would cut a long lazy PEM scan short.
    pcre2_set_match_limit(context_, std::numeric_limits<std::uint32_t>::max());
    stack_ = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, stack_);
    data_ = pcre2_match_data_create(8, nullptr);
  }
  ~ThreadMatcher() {
    pcre2_match_data_free(data_);
    pcre2_jit_stack_free(stack_);
    pcre2_match_context_free(context_);
  }
  ThreadMatcher(const ThreadMatcher&) = delete;
  ThreadMatcher& operator=(const ThreadMatcher&) = delete;

  // pcre2_match's result for a search from `offset`; the interpreter takes over when the
  // JIT stack runs out.
  int match(const pcre2_code* code, std::string_view subject, std::size_t offset) {
    const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = pcre2_match(code, bytes, subject.size(), offset, PCRE2_NO_UTF_CHECK, data_, context_);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      rc = pcre2_match(code, bytes, subject.size(), offset, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, data_, context_);
    }
    return rc;
  }

  [[nodiscard]] const PCRE2_SIZE* ovector() const { return pcre2_get_ovector_pointer(data_); }

 private:
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

ThreadMatcher& thread_matcher() {
  thread_local ThreadMatcher matcher;
  return matcher;
}

// Replaces every non-overlapping match of one pattern, leftmost first.
std::string replace_all(const pcre2_code* code, const Replacement& replacement, std::string_view subject) {
  ThreadMatcher& matcher = thread_matcher();
  std::string out;
  std::size_t copied = 0;
  std::size_t offset = 0;
  while (offset <= subject.size()) {
    const int rc = matcher.match(code, subject, offset);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      // A matcher failure must not let a secret through: everything not yet searched
      // is withheld.
      out.append(subject.substr(copied, offset - copied));
      out.append(kRedactedMarker);
      return out;
    }
    const PCRE2_SIZE* ov = matcher.ovector();
    const std::size_t start = ov[0];
    const std::size_t end = ov[1];
    if (out.empty() && copied == 0) out.reserve(subject.size());
    out.append(subject.substr(copied, start - copied));
    if (replacement.keep_group && rc >= 2 && ov[2] != PCRE2_UNSET) {
      out.append(subject.substr(ov[2], ov[3] - ov[2]));
    }
    out.append(replacement.text);
    copied = end;
    if (end == start) {
      // None of the patterns matches empty text; step over a character should one do.
      if (end >= subject.size()) break;
      std::size_t length = detail::utf8_sequence_length(subject, end);
      if (length == 0) length = 1;
      out.append(subject.substr(end, length));
      copied = end + length;
      offset = copied;
    } else {
      offset = end;
    }
  }
  if (copied == 0) return std::string(subject);
  out.append(subject.substr(copied));
  return out;
}

bool is_opener(char c) { return c == '{' || c == '['; }

bool closes(char opener, char closer) { return (opener == '{' && closer == '}') || (opener == '[' && closer == ']'); }

// JSON nests at most this deep (the reader's limit); a deeper candidate is not parsed.
constexpr std::size_t kMaxJsonDepth = 127;

// What a bracket scan that is outside a string at position q will meet, for every q:
//   `up[q]`: the first closing bracket that closes below the level the scan had at q, or
//   `kNone` when the scan is abandoned first (a mismatched pair, an unterminated string or
//   the end of the text);
//   `depth[q]`: how deep the brackets between q and `up[q]` nest (saturating at 255).
// The scan from an opening bracket at i is then answered by `up[i + 1]` alone and its depth
// by `depth[i + 1] + 1`. Both are filled backwards in one pass, so each candidate costs
// O(1) however the brackets nest or hide inside strings, and the walk stays linear.
template <class Index>
struct BracketTable {
  static constexpr Index kNone = std::numeric_limits<Index>::max();
  std::vector<Index> up;
  std::vector<std::uint8_t> depth;
};

template <class Index>
BracketTable<Index> bracket_table(std::string_view text) {
  constexpr Index kNone = BracketTable<Index>::kNone;
  const std::size_t n = text.size();
  BracketTable<Index> table;
  table.up.assign(n + 1, kNone);
  table.depth.assign(n + 1, 0);
  auto& up = table.up;
  auto& depth = table.depth;
  // Where a string that is open at q+1 (and at q+2) ends: its closing quote, or kNone.
  Index string_end_1 = kNone;
  Index string_end_2 = kNone;
  for (std::size_t q = n; q-- > 0;) {
    const char c = text[q];
    Index string_end_0 = kNone;
    if (c == '"') {
      string_end_0 = static_cast<Index>(q);
    } else if (c == '\\') {
      string_end_0 = string_end_2;
    } else {
      string_end_0 = string_end_1;
    }
    if (c == '}' || c == ']') {
      up[q] = static_cast<Index>(q);
    } else if (is_opener(c)) {
      const Index close = up[q + 1];
      if (close != kNone && closes(c, text[close])) {
        up[q] = up[close + 1];
        const std::uint8_t inner = depth[q + 1] == 255 ? 255 : static_cast<std::uint8_t>(depth[q + 1] + 1);
        depth[q] = std::max(inner, depth[close + 1]);
      }
    } else if (c == '"') {
      if (string_end_1 != kNone) {
        up[q] = up[string_end_1 + 1];
        depth[q] = depth[string_end_1 + 1];
      }
    } else {
      up[q] = up[q + 1];
      depth[q] = depth[q + 1];
    }
    string_end_2 = string_end_1;
    string_end_1 = string_end_0;
  }
  return table;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the first token inside an opening bracket can continue a JSON value; refuses the
// common non-JSON brackets ("[REDACTED]", "{name}") before the parser is asked.
bool plausible_start(std::string_view candidate) {
  std::size_t k = 1;
  while (k < candidate.size() && is_json_space(candidate[k])) ++k;
  if (k >= candidate.size()) return false;
  const char c = candidate[k];
  if (candidate.front() == '{') return c == '"' || c == '}';
  return c == '"' || c == '{' || c == '[' || c == ']' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

template <class Index>
std::string blank_json_bodies(std::string_view text) {
  constexpr Index kNone = BracketTable<Index>::kNone;
  const BracketTable<Index> table = bracket_table<Index>(text);
  JsonReadOptions options;
  options.refuse_duplicate_keys = false;
  options.max_depth = kMaxJsonDepth;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_opener(c)) {
      const Index close = table.up[i + 1];
      if (close != kNone && closes(c, text[close]) && table.depth[i + 1] < kMaxJsonDepth) {
        const std::string_view candidate = text.substr(i, close - i + 1);
        if (plausible_start(candidate) && read_json_node(candidate, options).has_value()) {
          out.append(kRedactedBodyMarker);
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace

std::string redact_text(std::string_view text) {
  const CompiledSet& set = pattern_set();
  std::string current = detail::to_valid_utf8(text);
  for (const PatternIndex step : kSteps) {
    current = replace_all(set.codes[step].get(), set.replacements[step], current);
  }
  return current;
}

std::string redact_message(std::string_view text) {
  const std::string redacted = redact_text(text);
  if (redacted.size() < std::numeric_limits<std::uint32_t>::max()) return blank_json_bodies<std::uint32_t>(redacted);
  return blank_json_bodies<std::size_t>(redacted);
}

std::string truncate_for_log(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out.append("[truncated]");
  return out;
}

std::string url_path_for_log(std::string_view url) {
  if (const auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (const auto question = url.find('?'); question != std::string_view::npos) url = url.substr(0, question);
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    const std::string_view rest = url.substr(scheme + 3);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return "/";
    return std::string(rest.substr(slash));
  }
  if (url.empty()) return "/";
  return std::string(url);
}

Json gateway_error_json(std::uint16_t status) {
  std::string_view reason = "Bad Gateway";
  if (status == 400) reason = "Bad Request";
  if (status == 504) reason = "Gateway Timeout";
  Json body = Json::object();
  body["error"] = std::string(reason);
  return body;
}

}  // namespace lorq::contract
