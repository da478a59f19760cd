// lorq-dev agent ops of the Agent file layer: the operation lock, revisions, JSONC, TOML,
// atomic writes and backups. Every op that touches files takes "faults", a list of
// {"op": "open"|"rename"|"fsync"|"unlink"|..., "nth": N, "errno": E, "onward": bool}, so
// a test running as root can still make a chosen call fail.
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include <lorq/contract/record.hpp>
#include <lorq/test_support/faulty_file_ops.hpp>
#include "apply/atomic_file.hpp"
#include "apply/operation_lock.hpp"
#include "base/file_reading.hpp"
#include "base/file_revision.hpp"
#include "base/toml_document.hpp"

#include "agent_ops.hpp"
#include "agent_ops_files.hpp"

namespace lorq_dev {

using lorq::contract::Json;
namespace engine = lorq::agent_engine;
namespace contract = lorq::contract;
namespace platform = lorq::platform;

namespace {

// The spellings a fault's "op" may use. An operation missing from this table cannot be made to
// fail through the driver, since file_op_named answers only from here.
constexpr std::pair<std::string_view, platform::FileOp> kFileOpNames[] = {
    {"open", platform::FileOp::kOpen},   {"read", platform::FileOp::kRead},     {"write", platform::FileOp::kWrite},
    {"fsync", platform::FileOp::kFsync}, {"close", platform::FileOp::kClose},   {"rename", platform::FileOp::kRename},
    {"link", platform::FileOp::kLink},   {"unlink", platform::FileOp::kUnlink}, {"mkdir", platform::FileOp::kMkdir},
    {"fstat", platform::FileOp::kFstat}, {"lstat", platform::FileOp::kLstat},   {"fchmod", platform::FileOp::kFchmod},
    {"lock", platform::FileOp::kLock},   {"unlock", platform::FileOp::kUnlock},
};

// Two layers: the outer error means a value of the wrong type, the inner empty optional means the
// argument was not given. Callers can so tell an absent value from an explicit 0 and pick their
// own default.
std::expected<std::optional<std::uint64_t>, AgentOpError> optional_uint(const Json& args, std::string_view name) {
  auto found = args.find(std::string(name));
  if (found == args.end()) return std::optional<std::uint64_t>{};
  // Negative numbers, fractions and numbers written as strings all fail this test; nothing is
  // converted.
  if (!found->is_number_unsigned()) {
    return std::unexpected(invalid_args("argument `" + std::string(name) + "` must be an unsigned integer"));
  }
  return std::optional<std::uint64_t>{found->get<std::uint64_t>()};
}

// The fallback covers only a missing member. One that is present but null, or the string "true",
// is an error.
std::expected<bool, AgentOpError> bool_arg(const Json& args, std::string_view name, bool fallback) {
  auto found = args.find(std::string(name));
  if (found == args.end()) return fallback;
  if (!found->is_boolean())
    return std::unexpected(invalid_args("argument `" + std::string(name) + "` must be a boolean"));
  return found->get<bool>();
}

Json revision_json(const engine::FileRevision& revision) {
  Json out = Json::object();
  out["exists"] = revision.exists;
  out["size"] = revision.size;
  out["mode"] = revision.mode;
  out["digest"] = revision.digest;
  return out;
}

// `path` wins when both are given, and `text` is then ignored. With neither, the error is the one
// about `text`.
std::expected<std::string, AgentOpError> toml_input(const Json& args) {
  if (args.contains("path")) {
    auto path = string_arg(args, "path");
    if (!path) return std::unexpected(path.error());
    auto bytes = engine::read_file_capped(*path);
    if (!bytes) return std::unexpected(AgentOpError{"CONFIG_INVALID", "could not read the TOML file", {}, {}});
    // Copied into a string because the buffer behind the view ends with this function.
    return std::string(bytes->view());
  }
  return string_arg(args, "text");
}

// Serves both lock ops, which differ only in the acquire function that `checked` selects. The lock
// is taken, held for `hold_ms` and released within one request, so no lock outlives its answer.
AgentOpResult op_lock(const Json& args, bool checked) {
  if (auto unknown = refuse_unknown_args(args, {"dir", "hold_ms", "deadline_ms", "faults"}))
    return std::unexpected(*unknown);
  auto dir = string_arg(args, "dir");
  if (!dir) return std::unexpected(dir.error());
  auto hold = optional_uint(args, "hold_ms");
  if (!hold) return std::unexpected(hold.error());
  auto deadline_ms = optional_uint(args, "deadline_ms");
  if (!deadline_ms) return std::unexpected(deadline_ms.error());
  auto ops = faulty_ops_from(args);
  if (!ops) return std::unexpected(ops.error());

  // Taken after the arguments are parsed, and used both for the deadline and for `waited_ms`, so
  // the two measure from the same instant.
  const auto start = std::chrono::steady_clock::now();
  engine::Deadline deadline;
  // Without `deadline_ms` the default-constructed Deadline is passed on. A value of 0 is not the
  // same as none: it sets the deadline to `start`, which has been reached by the time the lock is
  // tried.
  if (*deadline_ms) deadline = start + std::chrono::milliseconds(**deadline_ms);
  engine::OperationLockEnv env;
  // A borrowed pointer: `ops` keeps ownership and is declared before `guard`, so it is destroyed
  // after it.
  env.ops = ops->get();
  auto guard = checked ? engine::acquire_checked_operation_lock(*dir, deadline, env)
                       : engine::acquire_operation_lock(*dir, deadline, env);
  // Measured before the hold. If the lock comes free after 120 ms and `hold_ms` is 2000, the
  // answer says about 120, not 2120.
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!guard) return std::unexpected(op_error(guard.error()));
  // The answer is printed only after this sleep, so another process cannot use it as a signal that
  // the lock is currently held.
  if (*hold) std::this_thread::sleep_for(std::chrono::milliseconds(**hold));
  // Released explicitly so that the lock is given up before the answer is built and printed.
  guard->release();
  Json out = Json::object();
  out["acquired"] = true;
  out["waited_ms"] = waited.count();
  return out;
}

AgentOpResult op_revision(const Json& args) {
  if (auto unknown = refuse_unknown_args(args, {"path", "faults"})) return std::unexpected(*unknown);
  auto path = string_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  auto ops = faulty_ops_from(args);
  if (!ops) return std::unexpected(ops.error());
  // The driver holds no signing key: it shows the plain digest of the content.
  auto read = engine::read_plain_file_revision(*path, **ops);
  if (!read) return std::unexpected(op_error(read.error()));
  return revision_json(read->revision);
}

// Answers with the stripped text itself, not a parsed value, so a test can compare exactly what is
// left.
AgentOpResult op_strip_jsonc(const Json& args) {
  if (auto unknown = refuse_unknown_args(args, {"text"})) return std::unexpected(*unknown);
  auto text = string_arg(args, "text");
  if (!text) return std::unexpected(text.error());
  auto stripped = engine::strip_jsonc(*text);
  if (!stripped) return std::unexpected(AgentOpError{"CONFIG_INVALID", "invalid JSONC", {}, {}});
  Json out = Json::object();
  out["text"] = *stripped;
  return out;
}

// A round trip: the text is parsed, its keys are collected and the table is written out again. The
// codes tell the halves apart: CONFIG_INVALID for text that does not parse, MODEL_CONFIG_INVALID
// for a table that cannot be serialised.
AgentOpResult op_toml_read(const Json& args) {
  if (auto unknown = refuse_unknown_args(args, {"text", "path"})) return std::unexpected(*unknown);
  auto text = toml_input(args);
  if (!text) return std::unexpected(text.error());
  auto table = engine::parse_toml_document(*text);
  if (!table) return std::unexpected(AgentOpError{"CONFIG_INVALID", "invalid TOML", {}, {}});
  auto rewritten = engine::serialize_toml_document(*table);
  if (!rewritten) return std::unexpected(AgentOpError{"MODEL_CONFIG_INVALID", rewritten.error(), {}, {}});
  Json out = Json::object();
  out["keys"] = engine::collect_table_keys(*table);
  out["toml"] = *rewritten;
  return out;
}

AgentOpResult op_write_atomic(const Json& args) {
  if (auto unknown = refuse_unknown_args(args, {"path", "content", "mode", "keep_owner_only", "faults"})) {
    return std::unexpected(*unknown);
  }
  auto path = string_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  auto content = string_arg(args, "content");
  if (!content) return std::unexpected(content.error());
  // JSON has no octal numbers, so the mode arrives in decimal: 420 means 0644. When it is left
  // out, 0600 (384) is used.
  auto mode = optional_uint(args, "mode");
  if (!mode) return std::unexpected(mode.error());
  auto keep = bool_arg(args, "keep_owner_only", false);
  if (!keep) return std::unexpected(keep.error());
  auto ops = faulty_ops_from(args);
  if (!ops) return std::unexpected(ops.error());
  auto written =
      engine::write_file_atomically(*path, *content, static_cast<std::uint32_t>(mode->value_or(0600)), *keep, **ops);
  if (!written) return std::unexpected(AgentOpError{"WRITE_FAILED", written.error().describe(), {}, {}});
  // Success carries no data; the empty object only sets it apart from an error.
  return Json::object();
}

AgentOpResult op_backup(const Json& args) {
  if (auto unknown = refuse_unknown_args(args, {"path", "label", "faults"})) return std::unexpected(*unknown);
  auto path = string_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  std::string label(engine::kBackupLabel);
  if (args.contains("label")) {
    auto given = string_arg(args, "label");
    if (!given) return std::unexpected(given.error());
    label = *given;
  }
  auto ops = faulty_ops_from(args);
  if (!ops) return std::unexpected(ops.error());
  // This read does not go through `ops`, so the faults asked for can only strike inside
  // create_verified_backup. Both failures are BACKUP_FAILED, and only the message tells them
  // apart.
  auto content = engine::read_file_capped(*path);
  if (!content) return std::unexpected(AgentOpError{"BACKUP_FAILED", "could not read the file to back up", {}, {}});
  auto backup = engine::create_verified_backup(*path, content->view(), label, **ops);
  if (!backup) return std::unexpected(AgentOpError{"BACKUP_FAILED", backup.error().describe(), {}, {}});
  Json out = Json::object();
  out["path"] = backup->string();
  return out;
}

// A lambda without captures converts to the plain function pointer AgentOpFn, which is how the
// fixed `checked` value is bound here.
const AgentOpRegistrar kLock("lock", [](const Json& args) { return op_lock(args, false); });
const AgentOpRegistrar kLockChecked("lock-checked", [](const Json& args) { return op_lock(args, true); });
const AgentOpRegistrar kRevision("revision", op_revision);
const AgentOpRegistrar kStripJsonc("strip-jsonc", op_strip_jsonc);
const AgentOpRegistrar kTomlRead("toml-read", op_toml_read);
const AgentOpRegistrar kWriteAtomic("write-atomic", op_write_atomic);
const AgentOpRegistrar kBackup("backup", op_backup);

}  // namespace

// The match is exact, case included; an unknown name gives nullopt, which faulty_ops_from turns
// into an error.
std::optional<platform::FileOp> file_op_named(std::string_view name) {
  for (const auto& [text, value] : kFileOpNames) {
    if (text == name) return value;
  }
  return std::nullopt;
}

// The caller owns the result and must keep it alive while a file call uses it. All faults land on
// this one object in list order, and the first malformed entry drops the whole set, so an op never
// runs with only some of its faults armed.
std::expected<std::unique_ptr<platform::FaultyFileOps>, AgentOpError> faulty_ops_from(const Json& args) {
  auto ops = std::make_unique<platform::FaultyFileOps>();
  auto found = args.find("faults");
  if (found == args.end()) return ops;
  if (!found->is_array()) return std::unexpected(invalid_args("argument `faults` must be an array"));
  for (const auto& fault : *found) {
    if (!fault.is_object()) return std::unexpected(invalid_args("each fault must be an object"));
    if (auto unknown = refuse_unknown_args(fault, {"op", "nth", "errno", "onward"})) return std::unexpected(*unknown);
    auto name = string_arg(fault, "op");
    if (!name) return std::unexpected(name.error());
    auto nth = optional_uint(fault, "nth");
    if (!nth) return std::unexpected(nth.error());
    auto code = optional_uint(fault, "errno");
    if (!code) return std::unexpected(code.error());
    auto onward = bool_arg(fault, "onward", false);
    if (!onward) return std::unexpected(onward.error());
    const auto op = file_op_named(*name);
    if (!op) return std::unexpected(invalid_args("unknown file operation `" + *name + "`"));
    // Only "op" is required. {"op": "rename"} becomes fail_nth(kRename, 1, EIO), while {"op":
    // "fsync", "nth": 2, "errno": 28, "onward": true} becomes fail_from(kFsync, 2, errno 28).
    const auto error = platform::IoError::from_errno(static_cast<int>(code->value_or(EIO)));
    const std::size_t n = nth->value_or(1);
    if (*onward) {
      ops->fail_from(*op, n, error);
    } else {
      ops->fail_nth(*op, n, error);
    }
  }
  return ops;
}

}  // namespace lorq_dev
