#pragma once
// How the Agent configuration engine looks at an Agent's files before it changes them:
// a capped whole-file reader, the JSONC stripper, the reader of a file's top-level JSON
// object, the writability probe and the inspection of one target path.
//
// None of them keeps state or writes anything; all are safe from any thread. The readers
// never follow a symbolic link in the last component and open with O_NONBLOCK, checking
// for a regular file before they read, so a FIFO or a device at the path cannot hang them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/contract/json.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::agent_engine {

// The largest file the engine reads: Agent files, journals, backups.
inline constexpr std::size_t kMaxAgentFileBytes = 16'777'216;
inline constexpr std::string_view kFileTooLargeMessage = "configuration file is too large";
// The deepest the engine reads a JSON text: objects and lists inside one another, the
// outermost counting as one.
inline constexpr std::size_t kMaxAgentJsonDepth = 127;

// Reads the regular file at `path` whole, in a buffer that is wiped when released (Agent
// files may hold the API key). Errors:
//   - the open's error unchanged: ENOENT for a missing file (callers tell absent from
//     unreadable by `is_not_found`), ELOOP for a symbolic link;
//   - EISDIR for a directory, EINVAL for anything else that is not a regular file;
//   - a failed read's error;
//   - kInvalidData ("configuration file is too large", `is_file_too_large`) past
//     kMaxAgentFileBytes; a file of exactly that size is read.
platform::IoResult<contract::SecureBuffer> read_file_capped(const std::filesystem::path& path,
                                                            platform::FileOps& ops = platform::system_file_ops());

// The same read on a descriptor the caller opened and checked; it stays open.
platform::IoResult<contract::SecureBuffer> read_fd_capped(int fd, std::uint64_t size_hint,
                                                          platform::FileOps& ops = platform::system_file_ops());

// Whether a read_file_capped error is the size cap.
bool is_file_too_large(const platform::IoError& error);

// JSONC to JSON, as opencode reads it: each comment becomes one space (a line comment
// ends before the CR or LF), and a comma whose next bytes up to `]` or `}` are only white
// space and comments is dropped, unless it follows `[`, `{` or another comma; string
// contents are copied untouched. nullopt when the text ends inside a string or inside a
// block comment. A byte-order mark is left alone.
std::optional<std::string> strip_jsonc(std::string_view bytes);
// True only when strip_jsonc gives `bytes` back unchanged: no comment, no comma it would
// drop, no string left open. False also where it cannot tell without stripping (a comma
// before `]` or `}`). Looks only, copies nothing.
bool jsonc_keeps_text(std::string_view bytes);

// The top-level JSON object of `bytes`, after an optional UTF-8 byte-order mark, with the
// members of every object in ascending byte order of their names; of a name given twice
// the last value counts. nullopt for anything that is not JSON (also more than 127
// levels of nesting or text after the value) and for a top-level value that is not an
// object.
std::optional<contract::Json> parse_json_object(std::string_view bytes);

// The same object for a rewrite of the user's file: every number is kept as the text it
// was written with (`json_number_text`), so that the encoders give back a big integer,
// an exponent or "-0" exactly as the user's program reads it. Read in one pass straight
// into the value, linear in the text's size.
std::optional<contract::Json> parse_json_object_as_written(std::string_view bytes);
// The same, but every object's members in the order the text gives them (of a name given
// twice the last, in its place): a rewrite that keeps the file's own member order.
std::optional<contract::Json> parse_json_object_in_file_order(std::string_view bytes);
// The same object of an Agent's file, read after strip_jsonc when `jsonc`; nullopt also for
// JSONC that does not strip. The stripped copy (it can hold an API key) is wiped.
std::optional<contract::Json> parse_agent_json_as_written(std::string_view bytes, bool jsonc);
// The same reading of a JSON text whatever its top-level value; nullopt for anything that
// is not JSON.
std::optional<contract::Json> parse_json_as_written(std::string_view bytes);
// The same reading, but of a top-level object only the members named in `names` are built;
// the others are read as strictly and left out (a look at a few settings of a large file).
std::optional<contract::Json> parse_json_members_as_written(std::string_view bytes,
                                                            const std::vector<std::string_view>& names);

// The JSON string whose opening quote is at `pos` in `text`, decoded onto `out` as the strict
// reader takes it (valid UTF-8, no control character, paired surrogates); `pos` ends past its
// closing quote. False for anything else.
bool read_json_string(std::string_view text, std::size_t& pos, std::string& out);

// Objects one step of a write parsed from an Agent's JSON file, handed to the next step
// that reads the same file (the write's preparation to the write itself), so that the same
// bytes go through the reader once. The next step reads the file itself; a kept object
// serves it only when its bytes are the kept bytes, compared whole, read the same way
// (with or without JSONC comments stripped), and only once.
class JsonHandoff {
 public:
  void keep(contract::SecureBuffer bytes, bool stripped, contract::Json object);
  // The object parse_json_object_as_written gave for `bytes` (after strip_jsonc when
  // `stripped`), when they are kept bytes; else nullopt, and the caller reads them.
  std::optional<contract::Json> take(std::string_view bytes, bool stripped);

 private:
  struct Kept {
    contract::SecureBuffer bytes;
    bool stripped = false;
    contract::Json object;
  };
  std::vector<Kept> kept_;
};

// The member list of an object value, for building one whose names the caller keeps
// unique in one pass: the ordered object's own operator[], find and erase search its
// members one by one, which makes a loop over a large object quadratic.
std::vector<contract::Json::object_t::value_type>& json_member_list(contract::Json& object);

// A JSON number held as its text: a binary value of its own subtype, which no JSON text
// can produce. The encoders write the text as it is; nothing else reads it as a number.
contract::Json json_number_text(std::string_view text);
// The text of a value made by `json_number_text`; nullopt for any other value.
std::optional<std::string_view> number_text_of(const contract::Json& value);

// Whether `path` could be written: an existing path must itself be a regular file (a link
// is never written through), owned by the effective user, with its owner's write bit set
// and writable by the effective user's access check (so neither a file the user protected
// with chmod nor one of another user in a folder of ours is replaced, root included); a
// missing one needs its nearest existing ancestor to be a directory this process may
// create entries in. Every error answers false.
bool probe_path_ancestry(const std::filesystem::path& path, platform::FileOps& ops = platform::system_file_ops());

// Why a target path cannot be used as it is. The names and the order are those of the
// Agent recovery reasons they become (`unreadable`, `non_regular`, `link`,
// `not_writable`, `parent_unavailable`).
enum class TargetPathReason : std::uint8_t {
  kUnreadable,
  kNonRegular,
  kLink,
  kNotWritable,
  kParentUnavailable,
};

// The file-system half of an Agent recovery file state; detection adds role and format.
struct TargetPathState {
  std::string path;  // the path's text, ill-formed UTF-8 replaced by U+FFFD
  bool exists = false;
  std::vector<TargetPathReason> reasons;  // each at most once, in the order found
  // Where a symbolic link at the path points, as the link holds it (ill-formed UTF-8
  // replaced); empty for anything else.
  std::string link_target;

  bool operator==(const TargetPathState&) const = default;
};

// Inspects `path` without following a link in its last component:
//   - missing: exists false, no reason; metadata that cannot be read: `unreadable`;
//   - present (exists true), first match only: a symbolic link gives `link` (and its
//     target, read with readlink, never followed); a directory
//     or any other non-regular file `non_regular`; a file probe_path_ancestry refuses
//     `not_writable`;
//   - then the parent (links followed) must be a directory this process may create
//     entries in, else `parent_unavailable`.
// Never fails.
TargetPathState inspect_target_path(const std::filesystem::path& path,
                                    platform::FileOps& ops = platform::system_file_ops());

}  // namespace lorq::agent_engine
