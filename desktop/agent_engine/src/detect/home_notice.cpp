// The line a write or cleanup says when HOME points away from the home the Agents' files are
// found from, and where it is said.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <lorq/agent_engine/home_notice.hpp>
#include <lorq/contract/unicode_text.hpp>
#include "detect/detection.hpp"

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;

// `equivalent` sees through links but needs existing paths, so spelling is compared when it fails
// or says no. Appending an empty part makes `/home/u` and `/home/u/` match.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec) && !ec) return true;
  return a.lexically_normal() == b.lexically_normal() || (a / "").lexically_normal() == (b / "").lexically_normal();
}

// Compares path text only and resolves no links. Against `/home/u`, the file
// `/home/u/.codex/auth.json` is inside, while `/home/v/x` becomes `../v/x` and is not.
bool inside(const fs::path& file, const fs::path& folder) {
  const fs::path relative = file.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hold `sink_mutex` for as long as the returned reference is used.
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> said;
  return said;
}

// The account's home while HOME names another folder; nullopt otherwise.
std::optional<fs::path> home_elsewhere(const DetectionEnvironment& environment) {
  if (!environment.get_env) return std::nullopt;
  const std::string home_variable = environment.get_env("HOME");
  // An unset or empty HOME names no other folder, so there is nothing to tell.
  if (home_variable.empty()) return std::nullopt;
  auto home = agent_home_folder(environment);
  if (!home || same_folder(*home, home_variable)) return std::nullopt;
  return home;
}

}  // namespace

std::optional<std::string> files_home_notice(const DetectionEnvironment& environment,
                                             const std::vector<std::string>& paths) {
  const auto home = home_elsewhere(environment);
  if (!home) return std::nullopt;
  // `get_env` is known to be set here, since `home_elsewhere` returns nothing without it.
  const std::string home_variable = environment.get_env("HOME");
  std::vector<std::string> files;
  for (const auto& path : paths) {
    // Agents without an auth file contribute an empty path, which is dropped here along with files
    // that lie outside the account's home.
    if (!path.empty() && inside(path, *home)) files.push_back(path);
  }
  if (files.empty()) return std::nullopt;
  std::string line = "HOME is " + contract::to_valid_utf8(home_variable) + ", but the Agents' files are found from " +
                     contract::to_valid_utf8(home->native()) + ", the account's home; about to change";
  for (std::size_t i = 0; i < files.size(); ++i) line += (i == 0 ? " " : ", ") + files[i];
  line += " (CLAUDE_CONFIG_DIR, OPENCODE_CONFIG and CODEX_HOME lead them elsewhere)";
  return line;
}

std::optional<std::string> agent_files_home_notice(const DetectionEnvironment& environment,
                                                   const std::vector<lorq::agent::Agent>& agents) {
  auto located = resolve_agent_config_paths(environment);
  if (!located) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& [agent, state] : *located) {
    if (std::find(agents.begin(), agents.end(), agent) == agents.end()) continue;
    paths.push_back(state.path);
    paths.push_back(state.auth_path);
  }
  return files_home_notice(environment, paths);
}

// An empty function turns the notices off, as the functions below test the sink before using it.
void set_agent_files_notice_sink(std::function<void(std::string_view)> said) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(said);
}

bool agent_files_notice_wanted(const DetectionEnvironment& environment) {
  {
    // The lock covers only the look at the sink; the home lookup needs no lock.
    std::lock_guard lock(sink_mutex());
    if (!sink()) return false;
  }
  return home_elsewhere(environment).has_value();
}

void say_files_notice(const DetectionEnvironment& environment, const std::vector<std::string>& paths) {
  // Held while the sink runs, so it cannot be replaced in mid-call. The sink must therefore not
  // call back into the functions that take this mutex, which is not recursive.
  std::lock_guard lock(sink_mutex());
  if (!sink()) return;
  if (auto line = files_home_notice(environment, paths)) sink()(*line);
}

void say_agent_files_notice(const DetectionEnvironment& environment, const std::vector<lorq::agent::Agent>& agents) {
  std::lock_guard lock(sink_mutex());
  // Checked first, so without a sink neither the paths nor the home are looked up.
  if (!sink()) return;
  if (auto line = agent_files_home_notice(environment, agents)) sink()(*line);
}

}  // namespace lorq::agent_engine
