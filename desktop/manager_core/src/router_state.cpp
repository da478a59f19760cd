/*
 * Reads, checks and writes the files that record a running router. A file comes in one of two
 * shapes: the desktop's own record, read leniently, and the command line's record, known by its
 * owner "cli", which is read a second time under stricter rules. Both end as a RouterState, so
 * callers need not know which shape was on disk. Writing covers the desktop shape, and the search
 * for a pid goes through the same reader.
 */
#include <lorq/manager/router_state.hpp>

#include <cerrno>
#include <optional>
#include <utility>

#include <lorq/contract/json.hpp>
#include <lorq/contract/loopback.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/platform/access_list.hpp>
#include <lorq/platform/private_file.hpp>

namespace lorq::contract {

// The names here must match the keys encode_router_state writes, or a written value would be lost
// on reading. Fields are defaulted because that encoder leaves out empty texts and zero numbers,
// and because a command-line record lacks several of them, such as log_path.
template <>
struct Record<manager::RouterState> {
  using S = manager::RouterState;
  static constexpr std::string_view kName = "RouterState";
  static constexpr auto kFields = std::make_tuple(
      field("pid", &S::pid, FieldMode::kDefaulted), field("listen_addr", &S::listen_addr, FieldMode::kDefaulted),
      field("binary_path", &S::binary_path, FieldMode::kDefaulted),
      field("log_path", &S::log_path, FieldMode::kDefaulted),
      field("started_at", &S::started_at, FieldMode::kDefaulted),
      field("process_started_at", &S::process_started_at, FieldMode::kDefaulted),
      field("process_executable", &S::process_executable, FieldMode::kDefaulted),
      field("owner", &S::owner, FieldMode::kDefaulted),
      field("desktop_session_id", &S::desktop_session_id, FieldMode::kDefaulted),
      field("installation_id", &S::installation_id, FieldMode::kDefaulted),
      field("package_generation", &S::package_generation, FieldMode::kDefaulted),
      field("manager_pid", &S::manager_pid, FieldMode::kDefaulted),
      field("manager_process_started_at", &S::manager_process_started_at, FieldMode::kDefaulted),
      field("manager_process_executable", &S::manager_process_executable, FieldMode::kDefaulted),
      field("manager_version", &S::manager_version, FieldMode::kDefaulted),
      field("router_version", &S::router_version, FieldMode::kDefaulted),
      field("deployment_id", &S::deployment_id, FieldMode::kDefaulted),
      field("management_protocol_version", &S::management_protocol_version, FieldMode::kDefaulted));
  // Unknown members have to pass: read_cli_record decodes a command-line record as this type too,
  // and that record carries schema_version and upstream_auth, which have no field here.
  static constexpr bool kDenyUnknown = false;
  static constexpr bool kAllowArray = false;
};

// No field is marked as defaulted, unlike in RouterState; check_process_record then judges the
// values.
template <>
struct Record<manager::ProcessRecord> {
  using P = manager::ProcessRecord;
  static constexpr std::string_view kName = "ProcessRecord";
  static constexpr auto kFields = std::make_tuple(
      field("schema_version", &P::schema_version), field("pid", &P::pid), field("listen_addr", &P::listen_addr),
      field("process_started_at", &P::process_started_at), field("process_executable", &P::process_executable),
      field("owner", &P::owner), field("router_version", &P::router_version), field("deployment_id", &P::deployment_id),
      field("management_protocol_version", &P::management_protocol_version), field("upstream_auth", &P::upstream_auth),
      field("auth_protocol_version", &P::auth_protocol_version));
  static constexpr bool kAllowArray = false;
};

}  // namespace lorq::contract

namespace lorq::manager {
namespace {

using contract::Json;
using platform::PrivateFileError;
using platform::PrivateFileErrorCode;

// The first reading is bounded too; a desktop record is a few hundred bytes.
constexpr std::size_t kReadLimit = 1024 * 1024;
// What the owner-only read of a command-line record takes at most.
constexpr std::size_t kPrivateReadLimit = 524288;
// The UTF-8 byte-order mark, which read_router_state strips before its first parse.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Sorts an I/O failure into not found, permission denied or other. Both EACCES and EPERM are
// tested beside the general kind, so either number counts as a denial.
RouterStateError kind_of(const platform::IoError& io) {
  if (io.is_not_found()) return RouterStateError::kNotFound;
  if (io.kind() == platform::IoErrorKind::kPermissionDenied || io.is_os(EACCES) || io.is_os(EPERM)) {
    return RouterStateError::kPermissionDenied;
  }
  return RouterStateError::kIo;
}

// The io member is consulted for kUnavailable alone; other refusals become kIo. A caller that
// wants a finer answer, as read_router_state does for kTooLarge, has to test the code first.
RouterStateError kind_of(const PrivateFileError& error) {
  if (error.code == PrivateFileErrorCode::kUnavailable) return kind_of(error.io);
  return RouterStateError::kIo;
}

std::optional<RouterState> decode_state(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto decoded = contract::decode_json<RouterState>(value);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Decides which reader handles the file. The match is exact, so "CLI" or a non-string owner leaves
// the file to the desktop reader; the type is tested before get_ref, which needs a string.
bool is_cli_shape(const Json& value) {
  if (!value.is_object()) return false;
  auto owner = value.find("owner");
  return owner != value.end() && owner->is_string() && owner->get_ref<const std::string&>() == "cli";
}

// The record's address is exactly "127.0.0.1" and a port of at most five digits.
bool valid_listen(std::string_view text) {
  const auto endpoint = contract::parse_loopback_endpoint(text);
  return endpoint && endpoint->host.literal == "127.0.0.1";
}

// Reads the file anew instead of using the bytes already parsed, so the checks apply to the very
// content that is returned. Nearly every refusal is kInvalid, whatever its cause; kNotFound means
// the file vanished since the first reading.
std::expected<RouterState, RouterStateError> read_cli_record(const std::filesystem::path& path,
                                                             platform::FileOps& ops) {
  const auto parent = path.parent_path();
  if (parent.empty()) return std::unexpected(RouterStateError::kInvalid);
  // lstat does not follow links, so a symbolic link standing in for the folder is refused even
  // when it leads to a private directory.
  auto meta = ops.lstat(parent);
  if (!meta || meta->type != platform::FileType::kDirectory) return std::unexpected(RouterStateError::kInvalid);
  if (!platform::is_private_to_current_user(parent, ops)) return std::unexpected(RouterStateError::kInvalid);

  auto read = platform::read_private_file(path, kPrivateReadLimit, ops);
  if (!read) return std::unexpected(RouterStateError::kInvalid);
  if (!read->has_value()) return std::unexpected(RouterStateError::kNotFound);
  // A view into the buffer owned by read, which must stay alive until both decodings below are
  // done.
  const std::string_view bytes = (*read)->view();
  // A second, separate bound: the read limit caps what is loaded, this one what a process record
  // may measure.
  if (bytes.size() > kProcessRecordLimit) return std::unexpected(RouterStateError::kInvalid);

  // The same bytes are decoded twice: as a ProcessRecord to apply the strict checks, then as a
  // RouterState to get the result.
  auto record = decode_process_record(bytes);
  if (!record || !check_process_record(*record)) return std::unexpected(RouterStateError::kInvalid);
  // Here a repeated member is refused as well.
  auto state = contract::decode_json_text<RouterState>(bytes, 128);
  if (!state) return std::unexpected(RouterStateError::kInvalid);
  state->listen_addr = "http://" + record->listen_addr;
  // A process record has no binary_path field, so the executable of the process takes its place.
  state->binary_path = record->process_executable;
  return std::move(*state);
}

}  // namespace

// Leaves out empty texts and zero numbers, which the reader's defaulted fields allow for. A new
// field needs a line here and one in kFields.
std::string encode_router_state(const RouterState& state) {
  Json out = Json::object();
  const auto text = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) out[std::string(key)] = value;
  };
  const auto number = [&](std::string_view key, std::int32_t value) {
    if (value != 0) out[std::string(key)] = value;
  };
  // Written even when zero, unlike manager_pid, so the member is present in each file written
  // here.
  out["pid"] = state.pid;
  text("listen_addr", state.listen_addr);
  text("binary_path", state.binary_path);
  text("log_path", state.log_path);
  text("started_at", state.started_at);
  text("process_started_at", state.process_started_at);
  text("process_executable", state.process_executable);
  text("owner", state.owner);
  text("desktop_session_id", state.desktop_session_id);
  text("installation_id", state.installation_id);
  number("package_generation", state.package_generation);
  number("manager_pid", state.manager_pid);
  text("manager_process_started_at", state.manager_process_started_at);
  text("manager_process_executable", state.manager_process_executable);
  text("manager_version", state.manager_version);
  text("router_version", state.router_version);
  text("deployment_id", state.deployment_id);
  text("management_protocol_version", state.management_protocol_version);
  return contract::to_pretty(out);
}

// Creates the private parent folder before writing. A bare file name without a folder is refused
// with kIo, since there would be no parent to create.
std::expected<void, RouterStateError> write_router_state(const std::filesystem::path& path, const RouterState& state,
                                                         platform::FileOps& ops) {
  const auto parent = path.parent_path();
  if (parent.empty()) return std::unexpected(RouterStateError::kIo);
  if (auto made = platform::create_private_dir(parent, ops); !made) return std::unexpected(kind_of(made.error()));
  const auto name = path.filename().string();
  platform::WriteOptions options;
  // For "router.json" the temporary file's prefix is ".router.json-". A path ending in a slash has
  // no file name and gets ".state-".
  options.temp_prefix = "." + (name.empty() ? std::string("state") : name) + "-";
  options.mode = 0600;
  if (auto written = platform::write_private_file(path, encode_router_state(state), options, ops); !written) {
    return std::unexpected(kind_of(written.error()));
  }
  return {};
}

// Parses once to learn the shape, then either decodes that value or hands the path to
// read_cli_record. A missing file gives kNotFound, unusable content kInvalid.
std::expected<RouterState, RouterStateError> read_router_state(const std::filesystem::path& path,
                                                               platform::FileOps& ops) {
  platform::ReadOptions options;
  options.max_bytes = kReadLimit;
  // The owner is not yet a ground for refusal here; the stricter conditions follow in
  // read_cli_record once the shape is known.
  options.ownership = platform::FileOwnership::kAny;
  auto read = platform::read_checked_file(path, options, ops);
  if (!read) {
    // Tested ahead of kind_of, which would turn an oversized file into kIo instead of kInvalid.
    if (read.error().code == PrivateFileErrorCode::kTooLarge) return std::unexpected(RouterStateError::kInvalid);
    return std::unexpected(kind_of(read.error()));
  }
  if (!read->has_value()) return std::unexpected(RouterStateError::kNotFound);
  std::string_view bytes = (*read)->view();
  // Helps desktop records alone: a command-line record with a mark passes this parse, but is read
  // again with the mark in place and refused.
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());

  contract::JsonReadOptions reader;
  // Repeated members are tolerated in a desktop record.
  reader.refuse_duplicate_keys = false;
  reader.max_depth = 128;
  auto value = contract::read_json(bytes, reader);
  if (!value) return std::unexpected(RouterStateError::kInvalid);

  if (is_cli_shape(*value)) return read_cli_record(path, ops);
  auto state = decode_state(*value);
  if (!state) return std::unexpected(RouterStateError::kInvalid);
  return std::move(*state);
}

std::expected<ProcessRecord, std::monostate> decode_process_record(std::string_view bytes) {
  // The byte-order mark is no white space here: the strict reader refuses it.
  auto decoded = contract::decode_json_text<ProcessRecord>(bytes, 128);
  if (!decoded) return std::unexpected(std::monostate{});
  return std::move(*decoded);
}

// Judges the content alone and does not ask whether the process still runs. Note the types:
// schema_version is the number 1, auth_protocol_version the text "1". The executable must be an
// absolute path.
bool check_process_record(const ProcessRecord& record) {
  return record.schema_version == 1 && record.owner == "cli" && record.upstream_auth == "per_user_mtls" &&
         record.auth_protocol_version == "1" && record.pid > 0 && !record.process_started_at.empty() &&
         record.process_executable.starts_with('/') && valid_listen(record.listen_addr);
}

// True as soon as one file names the pid. A file that is missing or cannot be read is skipped, so
// false means that no readable record names it.
bool router_state_records_pid(const std::vector<std::filesystem::path>& paths, std::int32_t pid) {
  // A state file may hold pid 0, so a zero or negative pid must not be compared.
  if (pid <= 0) return false;
  for (const auto& path : paths) {
    auto state = read_router_state(path);
    if (state && state->pid > 0 && state->pid == pid) return true;
  }
  return false;
}

}  // namespace lorq::manager
