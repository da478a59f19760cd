#pragma once
// The ownership record of a running router and the file that holds it.
//
// The desktop writes its embedded router's record into desktop-state.json (owner-only, in
// the 0700 data folder); router-state.json in the state folder is the command-line
// router's record and is only read. Both files are read by `read_router_state`, which
// recognises the command-line shape (`ProcessRecord`) and converts it, so every reader
// deals with one record type. Nothing here keeps state; every function blocks on the file
// system and is safe from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <lorq/platform/file_ops.hpp>

namespace lorq::manager {

struct RouterState {
  std::int32_t pid = 0;
  std::string listen_addr;  // "http://127.0.0.1:19099"
  std::string binary_path;
  std::string log_path;
  std::string started_at;
  std::string process_started_at;
  std::string process_executable;
  std::string owner;  // "desktop" or "cli"
  std::string desktop_session_id;
  std::string installation_id;
  std::int32_t package_generation = 0;
  std::int32_t manager_pid = 0;
  std::string manager_process_started_at;
  std::string manager_process_executable;
  std::string manager_version;
  std::string router_version;
  std::string deployment_id;
  std::string management_protocol_version;

  bool operator==(const RouterState&) const = default;
};

// No kind carries text; `kNotFound` is the only one that means "there is no record".
enum class RouterStateError : std::uint8_t {
  kNotFound = 0,
  kPermissionDenied = 1,
  kInvalid = 2,  // only reading gives this
  kIo = 3,
};

// The command-line router's own record; every field is required.
struct ProcessRecord {
  std::uint32_t schema_version = 0;
  std::int32_t pid = 0;
  std::string listen_addr;  // "127.0.0.1:8080"
  std::string process_started_at;
  std::string process_executable;
  std::string owner;
  std::string router_version;
  std::string deployment_id;
  std::string management_protocol_version;
  std::string upstream_auth;
  std::string auth_protocol_version;

  bool operator==(const ProcessRecord&) const = default;
};

// A command-line record above this many bytes is refused.
inline constexpr std::size_t kProcessRecordLimit = 16384;

// The written form: two-space indented object in field order, every empty text and every
// zero number but "pid" left out, no line feed after the closing brace.
std::string encode_router_state(const RouterState& state);

// Replaces `path` whole, owner-only (0600), through a temporary file beside it that is
// flushed and renamed; the parent folder is created owner-only when missing. A failure
// leaves the previous file and no temporary file. Errors: kNotFound, kPermissionDenied, kIo.
std::expected<void, RouterStateError> write_router_state(const std::filesystem::path& path, const RouterState& state,
                                                         platform::FileOps& ops = platform::system_file_ops());

// Reads either shape. The desktop shape is read leniently (a leading byte-order mark
// skipped, unknown members ignored, missing members defaulted, a repeated member's last
// value kept). A record whose owner is "cli" is trusted only as a command-line record: a
// private, real parent folder, an owner-only read of at most 16,384 bytes, the strict
// decoding and the checks below; it then carries "http://" before its listen address and
// its executable as binary_path. Anything else that is no acceptable record is kInvalid.
std::expected<RouterState, RouterStateError> read_router_state(const std::filesystem::path& path,
                                                               platform::FileOps& ops = platform::system_file_ops());

// Strict decoding: one object of exactly the 11 members, none repeated, no byte-order mark.
std::expected<ProcessRecord, std::monostate> decode_process_record(std::string_view bytes);

// Schema 1, owner "cli", "per_user_mtls" and "1", a positive pid, a start time, an absolute
// POSIX executable path and a listen address 127.0.0.1 with a port from 1 to 65535.
bool check_process_record(const ProcessRecord& record);

// True at the first readable record among `paths` whose pid is positive and equals `pid`;
// nothing is read for a pid of 0 or below.
bool router_state_records_pid(const std::vector<std::filesystem::path>& paths, std::int32_t pid);

}  // namespace lorq::manager
