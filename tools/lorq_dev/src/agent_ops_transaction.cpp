// lorq-dev agent ops of the journaled apply and the journal recovery. The driver holds no
// signing key: its revisions are keyed with a fixed stand-in MAC, the same in every run,
// so a recovery in a later run checks what an earlier run wrote; with "state_key" the apply
// keys them with the state folder's own signing key and generation instead, so the journal
// it leaves is the one the program's own write would leave. "kill_at_step" stops the
// process with SIGKILL when the apply reaches its n-th step, as a crash would;
// "fault_at_step" fails one file operation at a named step.
#include <signal.h>

#include <lorq/contract/digest.hpp>
#include <lorq/contract/record.hpp>
#include "apply/transaction.hpp"
#include "base/file_revision.hpp"
#include "service/service.hpp"
#include "tokens/trust.hpp"

#include "agent_ops.hpp"
#include "agent_ops_files.hpp"

namespace lorq_dev {
namespace {

using lorq::contract::Json;
namespace engine = lorq::agent_engine;
namespace contract = lorq::contract;
namespace platform = lorq::platform;

engine::RevisionMac stand_in_mac(std::string kind) {
  return [kind](std::string_view path, std::string_view content) -> std::optional<std::string> {
    if (path.empty()) return std::nullopt;
    return lorq::contract::sha256_hex(kind + '\0' + std::string(path) + '\0' + std::string(content)).substr(0, 43);
  };
}

const engine::RevisionKeys& driver_keys() {
  static const engine::RevisionKeys keys{stand_in_mac("agent-file"), stand_in_mac("sidecar"),
                                         stand_in_mac("journal-entry"), stand_in_mac("backup-verification")};
  return keys;
}

// A file of the driver's write set: its revision and content read now, its new content
// given as it is ("content"), its removal ("remove"), or none to be had ("unrenderable").
std::expected<engine::FilePlan, AgentOpError> planned_change(const Json& file, const engine::RevisionKeys& keys) {
  if (!file.is_object()) return std::unexpected(invalid_args("each file must be an object"));
  if (auto unknown = refuse_unknown_args(file, {"path", "content", "remove", "unrenderable", "state"})) {
    return std::unexpected(*unknown);
  }
  auto path = string_arg(file, "path");
  if (!path) return std::unexpected(path.error());
  const bool state = file.value("state", false);
  auto change = engine::plan_file_as_read(state ? keys.sidecar : keys.agent_file, *path);
  if (!change) return std::unexpected(op_error(change.error()));
  change->scope = state ? engine::JournalScope::kManagerState : engine::JournalScope::kAgent;
  if (!state) change->agent = lorq::agent::Agent::kClaude;
  if (state) change->role = "state";
  if (file.value("remove", false)) {
    change->operation = engine::FileOperation::kDelete;
  } else if (file.value("unrenderable", false)) {
    // No way to make the new content: the apply fails while it prepares.
  } else {
    auto content = string_arg(file, "content");
    if (!content) return std::unexpected(content.error());
    change->render_kind = engine::CopyStoredRender{contract::SecureBuffer(*content)};
  }
  return std::move(*change);
}

AgentOpResult op_apply(const Json& args) {
  if (auto unknown = refuse_unknown_args(
          args, {"state_dir", "key_generation", "state_key", "files", "faults", "kill_at_step", "fault_at_step"})) {
    return std::unexpected(*unknown);
  }
  auto state_dir = string_arg(args, "state_dir");
  if (!state_dir) return std::unexpected(state_dir.error());
  std::string generation = args.value("key_generation", std::string("driver"));
  std::optional<engine::RevisionKeys> state_keys;
  if (args.value("state_key", false)) {
    engine::ModelTrustState trust;
    if (auto read = engine::read_token_signing_key(*state_dir, trust); !read)
      return std::unexpected(op_error(read.error()));
    state_keys = engine::revision_keys_for(*trust.key);
    generation = trust.key->generation;
  }
  auto files = args.find("files");
  if (files == args.end() || !files->is_array())
    return std::unexpected(invalid_args("argument `files` must be an array"));
  engine::WriteSet set;
  set.agents = {lorq::agent::Agent::kClaude};
  for (const auto& file : *files) {
    auto change = planned_change(file, state_keys ? *state_keys : driver_keys());
    if (!change) return std::unexpected(change.error());
    set.files.push_back(std::move(*change));
  }
  auto ops = faulty_ops_from(args);
  if (!ops) return std::unexpected(ops.error());
  engine::TransactionEnv env;
  env.ops = ops->get();
  const int kill_at = args.value("kill_at_step", 0);
  // {"step", "op"}: the next call of `op` fails once the apply first reaches `step`.
  std::optional<std::pair<std::string, platform::FileOp>> fault_at;
  if (auto found = args.find("fault_at_step"); found != args.end()) {
    if (!found->is_object()) return std::unexpected(invalid_args("argument `fault_at_step` must be an object"));
    auto step = string_arg(*found, "step");
    auto op_name = string_arg(*found, "op");
    if (!step) return std::unexpected(step.error());
    if (!op_name) return std::unexpected(op_name.error());
    const auto op = file_op_named(*op_name);
    if (!op) return std::unexpected(invalid_args("unknown file operation `" + *op_name + "`"));
    fault_at.emplace(std::move(*step), *op);
  }
  int steps = 0;
  platform::FaultyFileOps* faulty = ops->get();
  env.on_step = [&](std::string_view step) {
    if (++steps == kill_at) ::raise(SIGKILL);
    if (fault_at && step == fault_at->first) {
      faulty->fail_nth(fault_at->second, faulty->calls(fault_at->second) + 1);
      fault_at.reset();
    }
  };
  auto outcome =
      engine::apply_agent_transaction(state_keys ? *state_keys : driver_keys(), *state_dir, generation, set, "", env);
  if (!outcome) return std::unexpected(op_error(outcome.error()));
  Json out = Json::object();
  out["transaction_id"] = outcome->transaction_id;
  Json agents = Json::array();
  for (const auto& status : outcome->agents) {
    Json one = Json::object();
    one["agent"] = std::string(contract::enum_name(status.agent));
    one["success"] = status.success;
    one["changed"] = status.changed;
    one["backups"] = status.backups;
    agents.push_back(std::move(one));
  }
  out["agents"] = std::move(agents);
  return out;
}

AgentOpResult op_recover(const Json& args) {
  if (auto unknown = refuse_unknown_args(args, {"state_dir", "key_generation", "allowed", "no_key", "faults"})) {
    return std::unexpected(*unknown);
  }
  auto state_dir = string_arg(args, "state_dir");
  if (!state_dir) return std::unexpected(state_dir.error());
  std::vector<std::filesystem::path> allowed;
  if (auto found = args.find("allowed"); found != args.end()) {
    if (!found->is_array()) return std::unexpected(invalid_args("argument `allowed` must be an array"));
    for (const auto& path : *found) {
      if (!path.is_string()) return std::unexpected(invalid_args("argument `allowed` must hold strings"));
      allowed.emplace_back(path.get<std::string>());
    }
  }
  auto ops = faulty_ops_from(args);
  if (!ops) return std::unexpected(ops.error());
  engine::TransactionEnv env;
  env.ops = ops->get();
  std::optional<engine::RevisionKeys> keys;
  if (!args.value("no_key", false)) keys = driver_keys();
  auto recovered = engine::recover_agent_journal(keys, args.value("key_generation", std::string("driver")), *state_dir,
                                                 allowed, env);
  if (!recovered) return std::unexpected(op_error(recovered.error()));
  return Json::object();
}

const AgentOpRegistrar kApply("apply", op_apply);
const AgentOpRegistrar kRecover("recover", op_recover);

}  // namespace
}  // namespace lorq_dev
