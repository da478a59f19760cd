#pragma once
// The pieces of a planned or performed change: the rendered managed fragment of one file,
// the effect on one file, and a managed entry that a write overwrites without owning it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/record_road.hpp>
#include <lorq/agent/warnings.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::agent {

// Stands in every fragment where the API key would.
inline constexpr std::string_view kRedactedApiKey = "<redacted-api-key>";
// Appended to a backed-up file's path; the placeholders stand literally.
inline constexpr std::string_view kBackupPatternSuffix = ".bak-<timestamp>-<random>";

enum class WriteMode : std::uint8_t { kMerge, kRebuild };

enum class FileOperation : std::uint8_t { kCreate, kReplace, kDelete, kPreserve, kBackup };

std::string_view write_mode_name(WriteMode mode);
std::string_view file_operation_name(FileOperation operation);
// `path` followed by kBackupPatternSuffix.
std::string backup_pattern_for(std::string_view path);

struct AgentFragment {
  Agent agent = Agent::kClaude;
  std::string role;  // "config" or "auth"
  std::string path;
  Format format = Format::kJson;
  std::string content;  // kRedactedApiKey in place of the API key
};

struct AgentFileEffect {
  // Written only for the files of `agent.preview`.
  Agent agent = Agent::kClaude;
  WriteMode mode = WriteMode::kMerge;
  std::string path;
  std::string role;  // "config", "auth", "state" or ""
  Format format = Format::kJson;
  FileOperation operation = FileOperation::kCreate;
  bool backup_required = false;
  std::string backup_pattern;
  bool backup_sensitive = false;
  // Preview files only: what the change keeps, in English and as codes of kWarningSpecs.
  std::vector<std::string> preserves;
  std::vector<AgentWarning> preserve_scopes;
  // The English text of `warnings`, for callers that know no warning code.
  std::string warning;
  std::vector<AgentWarning> warnings;
};

// Which keys a file effect is written with.
enum class FileEffectForm : std::uint8_t {
  kPreviewFile,  // thirteen keys: agent, mode, ..., preserves, preserve_scopes, warning, warnings
  kStateRecord,  // nine keys: no agent, mode or preserves (cleanup files and state records)
};

struct ManagedCollision {
  Agent agent = Agent::kClaude;
  // "/env/NAME", "/model", "/provider/lorq-router" or "model_providers.lorq-router"
  std::string path;
};

contract::Json fragment_value(const AgentFragment& fragment);
contract::Json fragment_values(const std::vector<AgentFragment>& fragments);
// Sets the effect's warnings and their English text.
void set_warnings(AgentFileEffect& effect, std::vector<AgentWarning> warnings);
contract::Json file_effect_value(const AgentFileEffect& effect, FileEffectForm form);
contract::Json file_effect_values(const std::vector<AgentFileEffect>& effects, FileEffectForm form);
// Each with type "fixed_managed_path" and action "replace".
contract::Json collision_values(const std::vector<ManagedCollision>& collisions);

namespace desktop {

struct AgentFragment {
  std::string agent;
  std::string role;
  std::string path;
  std::string format;
  std::string content;
};

// Always reaches the window with all fourteen keys.
struct AgentFileEffect {
  std::string agent;
  std::string mode;
  std::string path;
  std::string role;
  std::string format;
  std::string operation;
  std::string backup_path;
  bool backup_required = false;
  std::string backup_pattern;
  bool backup_sensitive = false;
  std::vector<std::string> preserves;
  std::vector<AgentWarning> preserve_scopes;
  std::string warning;
  std::vector<AgentWarning> warnings;
};

struct ManagedCollision {
  std::string agent;
  std::string path;
  std::string type;
  std::string action;
};

}  // namespace desktop
}  // namespace lorq::agent

template <>
struct lorq::contract::Record<lorq::agent::desktop::AgentFragment> {
  using T = lorq::agent::desktop::AgentFragment;
  static constexpr std::string_view kName = "AgentFragment";
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields =
      std::make_tuple(field("agent", &T::agent), field("role", &T::role), field("path", &T::path),
                      field("format", &T::format), field("content", &T::content));
};

template <>
struct lorq::contract::Record<lorq::agent::desktop::AgentFileEffect> {
  using T = lorq::agent::desktop::AgentFileEffect;
  static constexpr std::string_view kName = "AgentFileEffect";
  static constexpr auto kFields = std::make_tuple(
      field("agent", &T::agent, FieldMode::kDefaulted), field("mode", &T::mode, FieldMode::kDefaulted),
      field("path", &T::path), field("role", &T::role), field("format", &T::format), field("operation", &T::operation),
      field("backup_path", &T::backup_path, FieldMode::kDefaulted),
      field("backup_required", &T::backup_required, FieldMode::kDefaulted),
      field("backup_pattern", &T::backup_pattern, FieldMode::kDefaulted),
      field("backup_sensitive", &T::backup_sensitive, FieldMode::kDefaulted),
      field("preserves", &T::preserves, FieldMode::kDefaulted),
      field("preserve_scopes", &T::preserve_scopes, FieldMode::kDefaulted),
      field("warning", &T::warning, FieldMode::kDefaulted), field("warnings", &T::warnings, FieldMode::kDefaulted));
};

template <>
struct lorq::contract::Record<lorq::agent::desktop::ManagedCollision> {
  using T = lorq::agent::desktop::ManagedCollision;
  static constexpr std::string_view kName = "ManagedCollision";
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields = std::make_tuple(field("agent", &T::agent), field("path", &T::path),
                                                  field("type", &T::type), field("action", &T::action));
};
