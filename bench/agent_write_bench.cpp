// A preview and a write of all three Agents through the Agent operations service, beside
// `cp` of the same bytes in the same run: what the safety steps (planning, revisions,
// verified backups, the journal, atomic replaces with their flushes, verification) cost
// over copying the files. Prints the median of each and the ratios.
//
//   build/<dir>/bench/agent_write_bench [rounds]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent_engine/engine.hpp>
#include <lorq/contract/secure_buffer.hpp>

// Sets up a scratch home, obtains one catalog token, then times three things in turn each round on
// the steady clock: the preview, the write, and a child `cp` of the files the write leaves behind.
// Home, service and catalog token are shared by the rounds, while the revision token and approval
// flags pass from a round's preview to its own write. The order inside a round matters: `cp` needs
// files that the setup does not create, and backups are deleted only after its clock has stopped.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace engine = lorq::agent_engine;
using lorq::agent::Agent;

// Holds a section for each of the three Agents, so one request covers them all. The models it
// names, m1 and m2, are the ones main lists in claims.models; change both together.
constexpr std::string_view kConfig =
    R"({"version":1,"claude":{"primary":{"model":"m1"},"haiku":{"inherit_primary":true},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"model":"m2"}},)"
    R"("opencode":{"default_model":"m1","models":{"m1":{},"m2":{}}},"codex":{"model":"m2"}})";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "agent_write_bench: %s\n", what.c_str());
  std::exit(1);
}

// The stream is a temporary, so the file is flushed and closed before this returns and the next
// reader sees the whole text.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Files the size a user's own tend to be: a few kilobytes of settings the write keeps.
void make_home(const fs::path& home) {
  // The JSON texts stay open while the loop appends entries; the closing brackets are added in the
  // put calls below. Here "]}}" ends the allow array, permissions and the root object.
  std::string claude = R"({"theme":"dark","permissions":{"allow":[)";
  std::string opencode = R"({"theme":"system","keybinds":{)";
  // This key has to precede the [projects...] tables: in TOML, a key after a table header belongs
  // to that table.
  std::string codex = "approval_policy = \"never\"\n";
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    claude += std::string(i ? "," : "") + "\"Bash(tool-" + n + " --flag)\"";
    opencode += std::string(i ? "," : "") + "\"action_" + n + "\":\"ctrl+" + n + "\"";
    codex += "[projects.\"/home/user/src/project-" + n + "\"]\ntrust_level = \"trusted\"\n";
  }
  put(home / ".claude" / "settings.json", claude + "]}}");
  put(home / ".config" / "opencode" / "opencode.json", opencode + "}}");
  put(home / ".codex" / "config.toml", codex);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty. With 51
// times it picks index 25, the true middle; with 4 it picks index 2, the upper of the two middle
// ones.
double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// `cp` of `files` into `folder`, run directly (no shell), waited for.
void copy_with_cp(const std::vector<fs::path>& files, const fs::path& folder) {
  std::vector<std::string> words = {"cp", "-f"};
  for (const auto& file : files) words.push_back(file.string());
  words.push_back(folder.string());
  std::vector<char*> argv;
  // argv points into the strings of `words`, so every word must be added before this loop: a later
  // push_back could move them and leave the pointers dangling.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) fail("cannot start cp");
  int status = 0;
  // A `cp` killed by a signal or ending with a non-zero status stops the run, so a partial copy is
  // not timed as a full one.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("cp failed");
}

// Scans the folder of each file, so .codex, which holds two of them, is visited twice; the second
// pass finds its backups already gone.
void remove_backups(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      if (entry.path().filename().string().find(".bak-") != std::string::npos) fs::remove(entry.path());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is raised to 1, which keeps the lists given to
  // median non-empty.
  const int rounds = argc > 1 ? std::max(1, static_cast<int>(std::strtol(argv[1], nullptr, 10))) : 51;
  // A writable array, because mkdtemp replaces the X's in place.
  char name[] = "/tmp/lorq-agent-write-bench-XXXXXX";
  if (::mkdtemp(name) == nullptr) fail("cannot make a scratch folder");
  const fs::path root = name;
  const fs::path home = root / "home";
  const fs::path state_dir = root / "data" / "agent-transactions";
  const fs::path copies = root / "copies";
  make_home(home);
  fs::create_directories(copies);

  engine::AgentServiceOptions options;
  options.state_dir = state_dir;
  options.environment.home = home;
  options.environment.get_env = [](std::string_view) { return std::string(); };
  auto service = engine::open_agent_service(std::move(options));
  if (!service) fail("open: " + service.error().message);
  const std::vector<Agent> agents = {Agent::kClaude, Agent::kOpencode, Agent::kCodex};
  engine::CatalogClaims claims;
  claims.models = {"m1", "m2"};
  claims.agents = agents;
  claims.owner = "desktop";
  claims.router_base_url = "http://127.0.0.1:19099";
  claims.deployment_id = "vornelith-production";
  claims.protocol_version = "4";
  auto models = engine::agent_engine_models(**service, agents, claims.models, claims, std::nullopt);
  if (!models) fail("models: " + models.error().message);

  const engine::AgentConfigRequest preview_request{agents, {}, models->catalog_token, std::string(kConfig)};
  // `cp` puts all of these into one flat folder, so their file names must differ. The last two are
  // not made by make_home and must exist once a write has succeeded, or `cp` fails.
  const std::vector<fs::path> written = {
      home / ".claude" / "settings.json", home / ".config" / "opencode" / "opencode.json",
      home / ".codex" / "config.toml", home / ".codex" / "auth.json", state_dir / "last-applied-model-config.json"};
  std::vector<double> preview_ms;
  std::vector<double> write_ms;
  std::vector<double> cp_ms;
  // One round unmeasured, so every measured one replaces files that exist.
  for (int round = -1; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto preview = engine::agent_service_preview(**service, preview_request, std::nullopt);
    if (!preview) fail("preview: " + preview.error().message);
    const double preview_time = ms_since(start);

    engine::AgentWriteRequest request;
    request.agents = agents;
    request.catalog_token = models->catalog_token;
    request.model_config = std::string(kConfig);
    // Ties the write to the preview just made, so the token is taken anew each round. The two
    // approvals below repeat what that preview reported, since nobody is there to answer.
    request.revision_token = preview->revision_token;
    request.approve_managed_overwrite = preview->managed_config_drift;
    request.approve_codex_auth_change = preview->requires_codex_auth_approval;
    request.api_key = lorq::contract::SecureBuffer(std::string_view("sk-bench-0123456789abcdef"));
    start = std::chrono::steady_clock::now();
    // The router offers the bench's own list.
    const auto offered =
        [&claims](const engine::CertifiedCatalog&) -> std::expected<std::vector<std::string>, engine::OperationError> {
      return claims.models;
    };
    auto outcome = engine::agent_engine_write(**service, request, offered, std::nullopt);
    if (!outcome) fail("write: " + outcome.error().message);
    const double write_time = ms_since(start);

    start = std::chrono::steady_clock::now();
    copy_with_cp(written, copies);
    // Includes starting the process and waiting for its end, not just the copying.
    const double cp_time = ms_since(start);
    remove_backups(written);
    // Comes after the cleanup so that the unmeasured round's backups go too. With 51 rounds the
    // loop runs 52 times and keeps 51 times.
    if (round < 0) continue;
    preview_ms.push_back(preview_time);
    write_ms.push_back(write_time);
    cp_ms.push_back(cp_time);
  }
  // Sizes are read before the scratch folder is removed, and so describe the last round's files.
  std::uintmax_t bytes = 0;
  for (const auto& file : written) bytes += fs::file_size(file);
  fs::remove_all(root);

  const double preview = median(preview_ms);
  const double write = median(write_ms);
  const double cp = median(cp_ms);
  std::printf("agent write of 3 Agents (%zu files, %ju bytes), median of %d rounds\n", written.size(), bytes, rounds);
  std::printf("  preview        %8.3f ms\n", preview);
  std::printf("  write (3 steps)%8.3f ms\n", write);
  std::printf("  cp of the same %8.3f ms\n", cp);
  // Ratios of medians, not medians of per-round ratios: a preview of 1 ms, a write of 6 ms and a
  // `cp` of 2 ms print 3.00 and 3.50.
  std::printf("  ratios: write/cp %.2f, (preview+write)/cp %.2f\n", write / cp, (preview + write) / cp);
  return 0;
}
