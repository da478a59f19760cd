#include "base/file_reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <lorq/contract/json_scan.hpp>
#include <lorq/contract/unicode_text.hpp>
#include <lorq/contract/utf8_sequences.hpp>
#include <lorq/platform/private_file.hpp>

namespace lorq::agent_engine {
namespace {

using platform::FileOps;
using platform::FileStat;
using platform::FileType;
using platform::IoError;
using platform::IoResult;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Metadata with links followed: an O_PATH open resolves them, fstat reads the target.
IoResult<FileStat> stat_following(const std::filesystem::path& path, FileOps& ops) {
  auto fd = ops.open(path, O_PATH, 0);
  if (!fd) return std::unexpected(fd.error());
  return ops.fstat(fd->get());
}

// A directory this process may create entries in. Unix has no read-only attribute on a
// folder; the permission to write and search it is what a write needs.
bool is_usable_directory(const std::filesystem::path& dir, FileOps& ops) {
  auto st = stat_following(dir, ops);
  if (!st || st->type != FileType::kDirectory) return false;
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// The owner's write bit and the owner are looked at as well as the access check: root
// passes that check for any file, and a file of another user in a folder of ours could
// still be replaced by a rename.
bool writable_by_us(const std::filesystem::path& path, const FileStat& st) {
  if (st.uid != ::geteuid() || (st.mode & S_IWUSR) == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

std::string read_link_text(const std::filesystem::path& path) {
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  if (length <= 0) return {};
  target.resize(static_cast<std::size_t>(length));
  return contract::to_valid_utf8(target);
}

void add_reason(TargetPathState& state, TargetPathReason reason) {
  for (auto known : state.reasons) {
    if (known == reason) return;
  }
  state.reasons.push_back(reason);
}

}  // namespace

IoResult<contract::SecureBuffer> read_fd_capped(int fd, std::uint64_t size_hint, FileOps& ops) {
  auto bytes = platform::read_open_file(fd, kMaxAgentFileBytes, size_hint, ops);
  if (bytes) return std::move(*bytes);
  if (bytes.error().code == platform::PrivateFileErrorCode::kTooLarge) return std::unexpected(IoError::invalid_data());
  return std::unexpected(bytes.error().io);
}

IoResult<contract::SecureBuffer> read_file_capped(const std::filesystem::path& path, FileOps& ops) {
  auto fd = ops.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd) return std::unexpected(fd.error());
  auto st = ops.fstat(fd->get());
  if (!st) return std::unexpected(st.error());
  if (st->type == FileType::kDirectory) return std::unexpected(IoError::from_errno(EISDIR));
  if (st->type != FileType::kRegular) return std::unexpected(IoError::from_errno(EINVAL));
  return read_fd_capped(fd->get(), st->size, ops);
}

bool is_file_too_large(const IoError& error) { return error.kind() == platform::IoErrorKind::kInvalidData; }

namespace {

// The index of the first byte at or after `i` that is neither JSON white space nor inside a
// comment; npos when a block comment there is never closed.
std::size_t next_significant(std::string_view in, std::size_t i) {
  while (i < in.size()) {
    if (is_json_space(in[i])) {
      ++i;
    } else if (in[i] == '/' && i + 1 < in.size() && in[i + 1] == '/') {
      i += 2;
      while (i < in.size() && in[i] != '\n' && in[i] != '\r') ++i;
    } else if (in[i] == '/' && i + 1 < in.size() && in[i + 1] == '*') {
      const auto close = in.find("*/", i + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close + 2;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

std::optional<std::string> strip_jsonc(std::string_view in) {
  enum class State : std::uint8_t { kNormal, kString, kLineComment, kBlockComment };
  std::string out;
  out.reserve(in.size());
  State state = State::kNormal;
  bool escaped = false;
  // The last byte written that is not white space: a comma right after `[`, `{` or another
  // comma stays, so that the reader refuses it.
  char last = '\0';
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    switch (state) {
      case State::kLineComment:
        // The line break ends the comment and stays.
        if (c == '\n' || c == '\r') {
          state = State::kNormal;
        } else {
          ++i;
        }
        break;
      case State::kBlockComment:
        if (c == '*' && i + 1 < in.size() && in[i + 1] == '/') {
          i += 2;
          state = State::kNormal;
        } else {
          ++i;
        }
        break;
      case State::kString:
        out.push_back(c);
        if (escaped) {
          escaped = false;
        } else if (c == '"') {
          state = State::kNormal;
          last = c;
        } else if (c == '\\') {
          escaped = true;
        }
        ++i;
        break;
      case State::kNormal:
        if (c == '"') {
          out.push_back(c);
          state = State::kString;
          ++i;
        } else if (c == '/' && i + 1 < in.size() && (in[i + 1] == '/' || in[i + 1] == '*')) {
          // A comment counts as one space, so the tokens on either side stay apart.
          out.push_back(' ');
          state = in[i + 1] == '/' ? State::kLineComment : State::kBlockComment;
          i += 2;
        } else if (c == ',') {
          // A comma with only white space and comments before `]` or `}` is dropped; what
          // follows it is scanned as usual.
          const std::size_t next = next_significant(in, i + 1);
          const bool trailing = next < in.size() && (in[next] == ']' || in[next] == '}');
          const bool after_value = last != '\0' && last != '[' && last != '{' && last != ',';
          if (!trailing || !after_value) {
            out.push_back(c);
            last = c;
          }
          ++i;
        } else {
          out.push_back(c);
          if (!is_json_space(c)) last = c;
          ++i;
        }
        break;
    }
  }
  if (state == State::kString || state == State::kBlockComment) return std::nullopt;
  return out;
}

bool jsonc_keeps_text(std::string_view in) {
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        escaped = true;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '/' && i + 1 < in.size() && (in[i + 1] == '/' || in[i + 1] == '*')) {
      return false;
    } else if (c == ',') {
      // Whether strip_jsonc drops it also depends on what came before; stripping tells.
      const std::size_t next = next_significant(in, i + 1);
      if (next < in.size() && (in[next] == ']' || in[next] == '}')) return false;
    }
  }
  return !in_string;
}

std::optional<contract::Json> parse_json_object(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  contract::JsonReadOptions options;
  options.refuse_bom = true;
  options.refuse_duplicate_keys = false;
  options.max_depth = kMaxAgentJsonDepth;
  auto value = contract::read_json(bytes, options);
  if (!value || !value->is_object()) return std::nullopt;
  return contract::sorted_copy(*value);
}

namespace {

// 'N': the subtype of a number kept as its text.
constexpr std::uint64_t kNumberTextSubtype = 0x4E;
// Arrays and objects nest at most this deep, the outermost counting as one.
constexpr std::size_t kMaxAsWrittenDepth = kMaxAgentJsonDepth;

using contract::detail::append_utf8;
using contract::detail::has_special_byte;
using contract::detail::hex_value;

// Whether a number's text reads as a finite double; strtod in the "C" locale, whatever
// locale the program set, for what from_chars reports out of range (an underflow has a value).
bool finite_number(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    static locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string copy(text);
    value = c_locale == static_cast<locale_t>(nullptr) ? std::strtod(copy.c_str(), nullptr)
                                                       : ::strtod_l(copy.c_str(), nullptr, c_locale);
  } else if (ec != std::errc{} || end != text.data() + text.size()) {
    return false;
  }
  return std::isfinite(value);
}

// Four hex digits at `pos`, passed over.
bool read_hex4(std::string_view text, std::size_t& pos, std::uint32_t& value) {
  if (pos + 4 > text.size()) return false;
  value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int digit = hex_value(static_cast<unsigned char>(text[pos + k]));
    if (digit < 0) return false;
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  pos += 4;
  return true;
}

}  // namespace

bool read_json_string(std::string_view text, std::size_t& pos, std::string& out) {
  ++pos;
  const std::size_t size = text.size();
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  while (true) {
    std::size_t run = pos;
    while (run + 8 <= size) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + run, sizeof word);
      if (has_special_byte(word)) break;
      run += 8;
    }
    while (run < size) {
      const unsigned char c = at(run);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(text.data() + pos, run - pos);
    pos = run;
    if (pos >= size) return false;
    const unsigned char c = at(pos);
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const auto sequence = contract::detail::check_utf8_sequence(text, pos);
      if (!sequence.valid) return false;
      out.append(text.data() + pos, sequence.length);
      pos += sequence.length;
      continue;
    }
    // A backslash.
    if (pos + 1 >= size) return false;
    const char escaped = text[pos + 1];
    pos += 2;
    switch (escaped) {
      case '"':
      case '\\':
      case '/':
        out.push_back(escaped);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(text, pos, cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (text.substr(pos, 2) != "\\u") return false;
          pos += 2;
          if (!read_hex4(text, pos, low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
}

namespace {

// One pass from the user's text to the value the writers take, with no tree in between: it
// takes exactly what the contract's strict reader takes (no byte-order mark, valid UTF-8,
// 127 levels, a finite value for every number, only white space after the value), but
// keeps every number as its text, puts every object's members in ascending byte order of
// their names (or leaves them in the file's order) and keeps the last of a repeated name.
// Recursion is bounded by the depth.
class AsWrittenReader {
 public:
  // `keep`: the names of the top-level members to build; the others are read as closely
  // but not built. Null: every member.
  AsWrittenReader(std::string_view text, const std::vector<std::string_view>* keep, bool file_order = false)
      : text_(text), keep_(keep), file_order_(file_order) {}

  std::optional<contract::Json> run() {
    contract::Json value;
    skip_space();
    if (!read_value(&value, 0)) return std::nullopt;
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  [[nodiscard]] unsigned char at(std::size_t i) const { return static_cast<unsigned char>(text_[i]); }

  void skip_space() {
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
  }

  bool take_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // The value at pos_ into `out`; a null `out` reads it the same way and builds nothing.
  bool read_value(contract::Json* out, std::size_t depth) {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{':
        return read_object(out, depth + 1);
      case '[':
        return read_array(out, depth + 1);
      case '"': {
        if (out == nullptr) {
          scratch_.clear();
          return read_string(scratch_);
        }
        std::string text;
        if (!read_string(text)) return false;
        *out = std::move(text);
        return true;
      }
      case 't':
        if (out != nullptr) *out = true;
        return take_word("true");
      case 'f':
        if (out != nullptr) *out = false;
        return take_word("false");
      case 'n':
        if (out != nullptr) *out = nullptr;
        return take_word("null");
      default:
        return read_number(out);
    }
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && at(pos_) >= '0' && at(pos_) <= '9') ++pos_;
    return pos_ > start;
  }

  bool read_number(contract::Json* out) {
    const std::size_t begin = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
      integral = false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
      integral = false;
    }
    const std::string_view text = text_.substr(begin, pos_ - begin);
    // An integer within 64 bits always has a value; any other number must read as a finite
    // double, as the strict reader demands.
    if (!(integral && text.size() <= 19) && !finite_number(text)) return false;
    if (out != nullptr) *out = json_number_text(text);
    return true;
  }

  // The string whose opening quote is at pos_, decoded; pos_ ends past its closing quote.
  bool read_string(std::string& out) { return read_json_string(text_, pos_, out); }

  bool read_array(contract::Json* out, std::size_t depth) {
    if (depth > kMaxAsWrittenDepth) return false;
    ++pos_;
    contract::Json::array_t* items = nullptr;
    if (out != nullptr) {
      *out = contract::Json::array();
      items = &out->get_ref<contract::Json::array_t&>();
    }
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_space();
      contract::Json* item = nullptr;
      if (items != nullptr) item = &items->emplace_back();
      if (!read_value(item, depth)) return false;
      skip_space();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
    }
  }

  [[nodiscard]] bool kept(std::size_t depth, std::string_view name) const {
    return depth != 1 || keep_ == nullptr || std::find(keep_->begin(), keep_->end(), name) != keep_->end();
  }

  bool read_object(contract::Json* out, std::size_t depth) {
    if (depth > kMaxAsWrittenDepth) return false;
    ++pos_;
    // Gathered apart: the object's own list holds its names const, so growing it would
    // copy every member.
    std::vector<std::pair<std::string, contract::Json>> members;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
    } else {
      while (true) {
        skip_space();
        if (pos_ >= text_.size() || text_[pos_] != '"') return false;
        scratch_.clear();
        if (!read_string(scratch_)) return false;
        contract::Json* value = nullptr;
        if (out != nullptr && kept(depth, scratch_)) {
          auto& member = members.emplace_back(scratch_, contract::Json());
          value = &member.second;
        }
        skip_space();
        if (pos_ >= text_.size() || text_[pos_] != ':') return false;
        ++pos_;
        skip_space();
        if (!read_value(value, depth)) return false;
        skip_space();
        if (pos_ >= text_.size()) return false;
        if (text_[pos_] == '}') {
          ++pos_;
          break;
        }
        if (text_[pos_] != ',') return false;
        ++pos_;
      }
    }
    if (out == nullptr) return true;
    *out = contract::Json::object();
    auto& list = json_member_list(*out);
    list.reserve(members.size());
    bool ascending = true;
    for (std::size_t k = 1; k < members.size() && ascending; ++k) ascending = members[k - 1].first < members[k].first;
    if (file_order_) {
      // Of a repeated name the last, in its place; names in ascending order repeat none.
      const std::vector<bool> last = ascending ? std::vector<bool>() : last_of_each_name(members);
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (ascending || last[k]) list.emplace_back(std::move(members[k].first), std::move(members[k].second));
      }
      return true;
    }
    if (ascending) {
      for (auto& [name, value] : members) list.emplace_back(std::move(name), std::move(value));
      return true;
    }
    // Sorted by name, stably, so that of a repeated name the last one read comes last and
    // is the one kept.
    sort_by_name_stably(members);
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k + 1 < members.size() && members[k + 1].first == members[k].first) continue;
      auto& [name, value] = members[k];
      list.emplace_back(std::move(name), std::move(value));
    }
    return true;
  }

  // Whether each member is the last of its name. Looked up in one open-addressed table of
  // member indexes, sized once: a large object has many members, and a table node for each
  // would cost an allocation and a cache miss apiece.
  static std::vector<bool> last_of_each_name(const std::vector<std::pair<std::string, contract::Json>>& members) {
    std::vector<bool> last(members.size(), true);
    std::size_t slots = 16;
    while (slots < members.size() * 2) slots <<= 1;
    constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
    std::vector<std::size_t> table(slots, kEmpty);
    const std::hash<std::string_view> hash;
    for (std::size_t k = 0; k < members.size(); ++k) {
      const std::string_view name = members[k].first;
      std::size_t slot = hash(name) & (slots - 1);
      while (table[slot] != kEmpty && members[table[slot]].first != name) slot = (slot + 1) & (slots - 1);
      if (table[slot] != kEmpty) last[table[slot]] = false;
      table[slot] = k;
    }
    return last;
  }

  // A small object (most of them: a setting's few fields) is sorted in place by insertion,
  // without the buffer std::stable_sort takes for every call.
  static void sort_by_name_stably(std::vector<std::pair<std::string, contract::Json>>& members) {
    const auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (members.size() > 16) {
      std::stable_sort(members.begin(), members.end(), by_name);
      return;
    }
    for (std::size_t i = 1; i < members.size(); ++i) {
      std::size_t j = i;
      if (!by_name(members[j], members[j - 1])) continue;
      auto member = std::move(members[i]);
      for (; j > 0 && by_name(member, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
      members[j] = std::move(member);
    }
  }

  std::string_view text_;
  const std::vector<std::string_view>* keep_ = nullptr;
  bool file_order_ = false;
  std::size_t pos_ = 0;
  std::string scratch_;  // a string read and not kept
};

}  // namespace

namespace {

std::optional<contract::Json> read_as_written(std::string_view bytes, const std::vector<std::string_view>* keep,
                                              bool file_order = false) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  try {
    return AsWrittenReader(bytes, keep, file_order).run();
  } catch (const std::exception&) {
    // Only allocation can throw here.
    return std::nullopt;
  }
}

}  // namespace

std::optional<contract::Json> parse_json_as_written(std::string_view bytes) { return read_as_written(bytes, nullptr); }

std::optional<contract::Json> parse_json_members_as_written(std::string_view bytes,
                                                            const std::vector<std::string_view>& names) {
  return read_as_written(bytes, &names);
}

std::optional<contract::Json> parse_json_object_as_written(std::string_view bytes) {
  auto value = parse_json_as_written(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::optional<contract::Json> parse_json_object_in_file_order(std::string_view bytes) {
  auto value = read_as_written(bytes, nullptr, true);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::optional<contract::Json> parse_agent_json_as_written(std::string_view bytes, bool jsonc) {
  if (!jsonc) return parse_json_object_as_written(bytes);
  auto stripped = strip_jsonc(bytes);
  if (!stripped) return std::nullopt;
  auto object = parse_json_object_as_written(*stripped);
  contract::secure_wipe(*stripped);
  return object;
}

void JsonHandoff::keep(contract::SecureBuffer bytes, bool stripped, contract::Json object) {
  kept_.push_back(Kept{std::move(bytes), stripped, std::move(object)});
}

std::optional<contract::Json> JsonHandoff::take(std::string_view bytes, bool stripped) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->stripped != stripped || it->bytes.view() != bytes) continue;
    contract::Json object = std::move(it->object);
    kept_.erase(it);
    return object;
  }
  return std::nullopt;
}

std::vector<contract::Json::object_t::value_type>& json_member_list(contract::Json& object) {
  return static_cast<std::vector<contract::Json::object_t::value_type>&>(object.get_ref<contract::Json::object_t&>());
}

contract::Json json_number_text(std::string_view text) {
  return contract::Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberTextSubtype);
}

std::optional<std::string_view> number_text_of(const contract::Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kNumberTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool probe_path_ancestry(const std::filesystem::path& path, FileOps& ops) {
  auto st = ops.lstat(path);
  if (st) return st->type == FileType::kRegular && writable_by_us(path, *st);
  if (!st.error().is_not_found() && !st.error().is_os(ENOTDIR)) return false;
  std::filesystem::path candidate = path.parent_path();
  while (!candidate.empty()) {
    auto found = stat_following(candidate, ops);
    if (found) return found->type == FileType::kDirectory && is_usable_directory(candidate, ops);
    if (!found.error().is_not_found()) return false;
    std::filesystem::path parent = candidate.parent_path();
    if (parent.empty() || parent == candidate) return false;
    candidate = std::move(parent);
  }
  return false;
}

TargetPathState inspect_target_path(const std::filesystem::path& path, FileOps& ops) {
  TargetPathState state;
  state.path = contract::to_valid_utf8(path.native());
  auto st = ops.lstat(path);
  if (!st) {
    // Below a plain file nothing can exist: that is a missing file, not an unreadable one.
    if (!st.error().is_not_found() && !st.error().is_os(ENOTDIR)) add_reason(state, TargetPathReason::kUnreadable);
  } else {
    state.exists = true;
    if (st->type == FileType::kSymlink) {
      add_reason(state, TargetPathReason::kLink);
      state.link_target = read_link_text(path);
    } else if (st->type != FileType::kRegular) {
      add_reason(state, TargetPathReason::kNonRegular);
    } else if (!probe_path_ancestry(path, ops)) {
      add_reason(state, TargetPathReason::kNotWritable);
    }
  }
  std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : path;
  if (!is_usable_directory(parent, ops)) add_reason(state, TargetPathReason::kParentUnavailable);
  return state;
}

}  // namespace lorq::agent_engine
