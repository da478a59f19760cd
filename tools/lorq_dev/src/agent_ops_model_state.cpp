// lorq-dev agent ops of the last-applied model state: read it as the engine does, or
// write given bytes into place (a fixture; the engine itself writes it only through the
// journaled apply). Revisions use the driver's stand-in MAC.
#include <lorq/contract/digest.hpp>
#include <lorq/contract/record.hpp>
#include "apply/atomic_file.hpp"
#include "models/model_state.hpp"

#include "agent_ops.hpp"
#include "agent_ops_files.hpp"

namespace lorq_dev {
namespace {

using lorq::contract::Json;
namespace engine = lorq::agent_engine;

// Reads the model state file of a state directory and answers its Agent names and whether it
// exists, or writes given content to that file. Both ops build their file operations from the
// arguments, so a requested fault reaches the engine's own read or write. The read passes in a
// plain SHA-256 over path and content as its MAC function, so it needs no signing key.
std::optional<std::string> sidecar_mac(std::string_view path, std::string_view content) {
  // The NUL bytes keep the parts apart: without the second one, path "ab" with content "c" would
  // hash like path "a" with content "bc". Of the 64 hex digits the first 43 are kept.
  return lorq::contract::sha256_hex("sidecar" + std::string(1, '\0') + std::string(path) + '\0' + std::string(content))
      .substr(0, 43);
}

AgentOpResult op_sidecar_read(const Json& args) {
  if (auto unknown = refuse_unknown_args(args, {"state_dir", "key_generation", "faults"}))
    return std::unexpected(*unknown);
  auto state_dir = string_arg(args, "state_dir");
  if (!state_dir) return std::unexpected(state_dir.error());
  auto generation = string_arg(args, "key_generation");
  if (!generation) return std::unexpected(generation.error());
  auto ops = faulty_ops_from(args);
  if (!ops) return std::unexpected(ops.error());
  auto read = engine::read_model_state(sidecar_mac, *state_dir, *generation, **ops);
  if (!read) {
    return std::unexpected(
        AgentOpError{std::string(lorq::contract::enum_name(read.error().code)), read.error().message, {}, {}});
  }
  Json out = Json::object();
  Json agents = Json::array();
  for (const auto& [name, record] : read->state.agents) agents.push_back(std::string(lorq::agent::agent_name(name)));
  out["agents"] = std::move(agents);
  out["exists"] = read->revision.exists;
  return out;
}

AgentOpResult op_sidecar_write(const Json& args) {
  if (auto unknown = refuse_unknown_args(args, {"state_dir", "content", "faults"})) return std::unexpected(*unknown);
  auto state_dir = string_arg(args, "state_dir");
  if (!state_dir) return std::unexpected(state_dir.error());
  auto content = string_arg(args, "content");
  if (!content) return std::unexpected(content.error());
  auto ops = faulty_ops_from(args);
  if (!ops) return std::unexpected(ops.error());
  // The content is not checked here, so a malformed state can be put in place for `sidecar-read`
  // to meet. Mode 0600 leaves the file to its owner alone.
  auto written = engine::write_file_atomically(std::filesystem::path(*state_dir) / engine::kModelStateFileName,
                                               *content, 0600, true, **ops);
  if (!written) return std::unexpected(AgentOpError{"WRITE_FAILED", written.error().describe(), {}, {}});
  return Json::object();
}

const AgentOpRegistrar kSidecarRead("sidecar-read", op_sidecar_read);
const AgentOpRegistrar kSidecarWrite("sidecar-write", op_sidecar_write);

}  // namespace
}  // namespace lorq_dev
