#include "base/file_reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <lorq/contract/unicode_text.hpp>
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

std::optional<contract::Json> parse_json_object(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  contract::JsonReadOptions options;
  options.refuse_bom = true;
  options.refuse_duplicate_keys = false;
  options.max_depth = 127;
  auto value = contract::read_json(bytes, options);
  if (!value || !value->is_object()) return std::nullopt;
  return contract::sorted_copy(*value);
}

namespace {

// 'N': the subtype of a number kept as its text.
constexpr std::uint64_t kNumberTextSubtype = 0x4E;

// The node's value with every number as its text and every object's members in ascending
// byte order of their names; of a repeated name the last value counts, as `read_json`
// reads it. Strings are taken out of the node. One sort per object, so large objects stay
// cheap: the ordered object's own operator[] searches its members one by one.
contract::Json json_keeping_number_text(contract::JsonNode& node) {
  using Type = contract::JsonNode::Type;
  switch (node.type) {
    case Type::kNull:
      return nullptr;
    case Type::kBoolean:
      return node.boolean;
    case Type::kInteger:
    case Type::kUnsigned:
    case Type::kFloat:
      return json_number_text(node.text);
    case Type::kString:
      return std::move(node.text);
    case Type::kArray: {
      if (node.packed) node = contract::unpacked(node);
      contract::Json array = contract::Json::array();
      auto& items = array.get_ref<contract::Json::array_t&>();
      items.reserve(node.items.size());
      for (auto& item : node.items) items.push_back(json_keeping_number_text(item));
      return array;
    }
    case Type::kObject: {
      auto& members = node.members;
      std::vector<std::size_t> order(members.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
      contract::Json object = contract::Json::object();
      auto& list = json_member_list(object);
      list.reserve(order.size());
      for (std::size_t k = 0; k < order.size(); ++k) {
        if (k + 1 < order.size() && members[order[k + 1]].first == members[order[k]].first) continue;
        auto& [name, member] = members[order[k]];
        list.emplace_back(std::move(name), json_keeping_number_text(member));
      }
      return object;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<contract::Json> parse_json_object_as_written(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  contract::JsonReadOptions options;
  options.refuse_bom = true;
  options.refuse_duplicate_keys = false;
  options.max_depth = 127;
  auto node = contract::read_json_node(bytes, options);
  if (!node || node->type != contract::JsonNode::Type::kObject) return std::nullopt;
  return json_keeping_number_text(*node);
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
