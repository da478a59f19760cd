// Preview, write and cleanup of each Agent's own file at 0.1, 1 and 10 MB, in five shapes
// (many top-level members, many members in the object our entries live in, deep nesting,
// long strings, long arrays), beside nlohmann-json's own parse and dump of the same text in
// the same run (for Codex's config.toml: of the same data written as JSON, and toml++'s own
// parse of the same text, the reader every Codex step goes through). Each step is
// measured in CPU time of the process, through the Agent operations service as the window
// calls it, on a scratch home. Prints one row per Agent, shape and size, then the ratios the
// goals are put in: the 10 MB row over the 1 MB row, and each write over nlohmann.
//
//   build/<dir>/bench/agent_file_bench [rounds] [--skip-after SECONDS] [--only AGENT] [--shape WORD]
//
// A size is skipped when the row of the size below it took longer than SECONDS in all
// (default 60), so that a quadratic path does not run for an hour.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include <lorq/agent/agent.hpp>
#include <lorq/agent_engine/engine.hpp>
#include <lorq/contract/secure_buffer.hpp>

namespace {

namespace fs = std::filesystem;
namespace engine = lorq::agent_engine;
using lorq::agent::Agent;

// One Agent's section of the model configuration, as a write for that Agent alone sends it.
std::string config_for(Agent agent) {
  switch (agent) {
    case Agent::kClaude:
      return R"({"version":1,"claude":{"primary":{"model":"m1"},"haiku":{"inherit_primary":true},)"
             R"("sonnet":{"inherit_primary":true},"opus":{"model":"m2"}}})";
    case Agent::kOpencode:
      return R"({"version":1,"opencode":{"default_model":"m1","models":{"m1":{},"m2":{}}}})";
    case Agent::kCodex:
      return R"({"version":1,"codex":{"model":"m2"}})";
  }
  return {};
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "agent_file_bench: %s\n", what.c_str());
  std::exit(1);
}

double cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

template <class Fn>
double cpu_of(Fn&& fn) {
  const double start = cpu_ms();
  fn();
  return cpu_ms() - start;
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// ---- the user's files ------------------------------------------------------------------

enum class Shape { kMembers, kParent, kDeep, kStrings, kArrays };
constexpr Shape kShapes[] = {Shape::kMembers, Shape::kParent, Shape::kDeep, Shape::kStrings, Shape::kArrays};

const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::kMembers:
      return "top members";
    case Shape::kParent:
      return "our object's members";
    case Shape::kDeep:
      return "deep nesting";
    case Shape::kStrings:
      return "long strings";
    case Shape::kArrays:
      return "long arrays";
  }
  return "";
}

std::string padded(std::size_t n) {
  std::string digits = std::to_string(n);
  return std::string(digits.size() < 7 ? 7 - digits.size() : 0, '0') + digits;
}

std::string indent(std::size_t level) { return std::string(level * 2, ' '); }

// Number spellings users write, every one kept as written.
constexpr const char* kNumbers[] = {
    "1",        "-0", "1.0", "1e16", "18446744073709551615", "3.14159", "-2.5e-7", "123456789012345678901234567890",
    "0.000001", "42"};

// A long string with escapes, non-ASCII text and plain runs.
std::string long_string(std::size_t bytes, std::size_t seed) {
  std::string out;
  while (out.size() < bytes) {
    out += "line " + std::to_string(seed++) + " caf\xC3\xA9 \\\"quoted\\\" tab\\t \\u00e9 path C:\\\\dir ";
  }
  return out;
}

// One nested value of `levels` levels: objects and arrays in turn, a number at the bottom.
void deep_json(std::string& out, std::size_t levels, std::size_t level, std::size_t seed) {
  if (levels == 0) {
    out += kNumbers[seed % std::size(kNumbers)];
    return;
  }
  if (levels % 2 == 0) {
    out += "{\n" + indent(level + 1) + "\"n" + std::to_string(levels) + "\": ";
    deep_json(out, levels - 1, level + 1, seed);
    out += "\n" + indent(level) + "}";
  } else {
    out += "[\n" + indent(level + 1);
    deep_json(out, levels - 1, level + 1, seed);
    out += ",\n" + indent(level + 1) + "true\n" + indent(level) + "]";
  }
}

// The members of an object at `level` until `out` reaches `bytes`: each "name": value.
void json_members(std::string& out, Shape shape, std::size_t bytes, std::size_t level, bool string_values) {
  const std::string pad = indent(level);
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ",\n";
    out += pad + "\"k" + padded(i) + "\": ";
    switch (shape) {
      case Shape::kMembers:
      case Shape::kParent:
        if (string_values) {
          out += "\"value " + std::to_string(i) + "\"";
        } else {
          out += "{\n" + pad + "  \"name\": \"entry " + std::to_string(i) + "\",\n" + pad +
                 "  \"limit\": " + kNumbers[i % std::size(kNumbers)] + "\n" + pad + "}";
        }
        break;
      case Shape::kDeep:
        deep_json(out, 48, level, i);
        break;
      case Shape::kStrings:
        out += "\"" + long_string(64 * 1024, i) + "\"";
        break;
      case Shape::kArrays: {
        out += "[";
        const std::string item_pad = "\n" + pad + "  ";
        for (std::size_t n = 0; n < 200000 && out.size() < bytes; ++n) {
          out += (n ? "," : "") + item_pad + kNumbers[n % std::size(kNumbers)];
        }
        out += "\n" + pad + "]";
        break;
      }
    }
  }
}

// settings.json or opencode.json of about `bytes` bytes, written as our encoder writes it.
std::string json_file(Agent agent, Shape shape, std::size_t bytes) {
  std::string out = "{\n";
  if (shape == Shape::kParent) {
    // Claude Code's env holds texts; opencode's providers are objects.
    out += agent == Agent::kClaude ? "  \"env\": {\n" : "  \"provider\": {\n";
    json_members(out, shape, bytes, 2, agent == Agent::kClaude);
    out += "\n  }\n}\n";
    return out;
  }
  json_members(out, shape, bytes, 1, false);
  out += "\n}\n";
  return out;
}

// config.toml of about `bytes` bytes in the same shapes.
std::string toml_file(Shape shape, std::size_t bytes) {
  std::string out = "approval_policy = \"never\"\n";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    const std::string key = "k" + padded(i);
    switch (shape) {
      case Shape::kMembers:
        out += key + " = \"value " + std::to_string(i) + "\"\n";
        break;
      case Shape::kParent:
        out += "\n[model_providers." + key + "]\nname = \"entry " + std::to_string(i) +
               "\"\nbase_url = \"https://example.com/" + std::to_string(i) + "/v1\"\nwire_api = \"responses\"\n";
        break;
      case Shape::kDeep: {
        out += "\n[" + key;
        for (int level = 0; level < 24; ++level) out += ".n" + std::to_string(level);
        out += "]\nv = [";
        for (int level = 0; level < 24; ++level) out += "[";
        out += "1, 2.5";
        for (int level = 0; level < 24; ++level) out += "]";
        out += "]\n";
        break;
      }
      case Shape::kStrings:
        out += key + " = \"" + long_string(64 * 1024, i) + "\"\n";
        break;
      case Shape::kArrays: {
        static constexpr const char* kTomlNumbers[] = {"1",       "-0",      "1.0",      "1e16", "9223372036854775807",
                                                       "3.14159", "-2.5e-7", "0.000001", "42",   "0x1F"};
        out += key + " = [";
        for (std::size_t n = 0; n < 200000 && out.size() < bytes; ++n) {
          out += std::string(n ? "," : "") + "\n    " + kTomlNumbers[n % std::size(kTomlNumbers)];
        }
        out += "\n]\n";
        break;
      }
    }
  }
  return out;
}

// ---- one Agent through the service ------------------------------------------------------

struct Bench {
  fs::path home;
  std::shared_ptr<engine::AgentService> service;
  engine::CatalogClaims claims;
  std::map<Agent, std::string> catalog_tokens;  // a catalog token names the Agents it is for
};

fs::path agent_file(const Bench& bench, Agent agent) {
  switch (agent) {
    case Agent::kClaude:
      return bench.home / ".claude" / "settings.json";
    case Agent::kOpencode:
      return bench.home / ".config" / "opencode" / "opencode.json";
    case Agent::kCodex:
      return bench.home / ".codex" / "config.toml";
  }
  return {};
}

void remove_backups(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".bak-") != std::string::npos) fs::remove(entry.path());
  }
}

struct Steps {
  double preview = 0;
  double write = 0;
  double cleanup = 0;
  std::string refused;  // the message of a refusal, where the step failed
};

// One round: the user's file put in place (not measured), then preview, write, and the
// cleanup (its preview and its write), each in CPU milliseconds.
Steps run_round(Bench& bench, Agent agent, const std::string& text) {
  const fs::path path = agent_file(bench, agent);
  put(path, text);
  if (agent == Agent::kCodex) fs::remove(bench.home / ".codex" / "auth.json");
  Steps steps;
  const std::vector<Agent> agents = {agent};
  const std::string& catalog_token = bench.catalog_tokens.at(agent);
  const engine::AgentConfigRequest preview_request{agents, {}, catalog_token, config_for(agent)};
  std::optional<lorq::agent::AgentPreview> preview;
  std::string error;
  steps.preview = cpu_of([&] {
    auto made = engine::agent_service_preview(*bench.service, preview_request, std::nullopt);
    if (made) {
      preview = std::move(*made);
    } else {
      error = made.error().message;
    }
  });
  if (!preview) {
    steps.refused = "preview: " + error;
    return steps;
  }
  engine::AgentWriteRequest request;
  request.agents = agents;
  request.catalog_token = catalog_token;
  request.model_config = config_for(agent);
  request.revision_token = preview->revision_token;
  request.approve_managed_overwrite = preview->managed_config_drift;
  request.approve_codex_auth_change = preview->requires_codex_auth_approval;
  request.api_key = lorq::contract::SecureBuffer(std::string_view("sk-bench-0123456789abcdef"));
  const auto offered =
      [&](const engine::CertifiedCatalog&) -> std::expected<std::vector<std::string>, engine::OperationError> {
    return bench.claims.models;
  };
  bool written = false;
  steps.write = cpu_of([&] {
    auto outcome = engine::agent_engine_write(*bench.service, request, offered, std::nullopt);
    written = outcome.has_value();
    if (!outcome) error = outcome.error().message;
  });
  if (!written) {
    steps.refused = "write: " + error;
    return steps;
  }
  bool cleaned = false;
  steps.cleanup = cpu_of([&] {
    auto cleanup = engine::agent_service_cleanup_preview(*bench.service, agent, std::nullopt);
    if (!cleanup) {
      error = cleanup.error().message;
      return;
    }
    auto outcome = engine::agent_engine_cleanup_write(*bench.service, agent, cleanup->revision_token,
                                                      cleanup->managed_config_drift, std::nullopt);
    cleaned = outcome.has_value();
    if (!outcome) error = outcome.error().message;
  });
  if (!cleaned) steps.refused = "cleanup: " + error;
  remove_backups(path.parent_path());
  return steps;
}

struct Row {
  Agent agent;
  Shape shape;
  std::size_t bytes;
  double preview = 0;
  double write = 0;
  double cleanup = 0;
  double nlohmann = 0;
  double tomlpp = 0;  // Codex: toml++'s parse of the same text
  std::string refused;
  bool skipped = false;
};

// The Agent's name as the program shows it; its text is a literal, so it ends in a NUL.
const char* agent_label(Agent agent) { return lorq::agent::agent_display_name(agent).data(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  double skip_after = 60;
  std::optional<std::string> only;
  std::optional<std::string> only_shape;  // the first word of a shape's name
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--skip-after") == 0 && i + 1 < argc) {
      skip_after = std::strtod(argv[++i], nullptr);
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--shape") == 0 && i + 1 < argc) {
      only_shape = argv[++i];
    } else {
      rounds = std::max(1, static_cast<int>(std::strtol(argv[i], nullptr, 10)));
    }
  }
  char name[] = "/tmp/lorq-agent-file-bench-XXXXXX";
  if (::mkdtemp(name) == nullptr) fail("cannot make a scratch folder");
  const fs::path root = name;
  Bench bench;
  bench.home = root / "home";
  fs::create_directories(bench.home / ".claude");
  fs::create_directories(bench.home / ".config" / "opencode");
  fs::create_directories(bench.home / ".codex");

  engine::AgentServiceOptions options;
  options.state_dir = root / "data" / "agent-transactions";
  options.environment.home = bench.home;
  options.environment.get_env = [](std::string_view) { return std::string(); };
  auto service = engine::open_agent_service(std::move(options));
  if (!service) fail("open: " + service.error().message);
  bench.service = *service;
  const std::vector<Agent> all = {Agent::kClaude, Agent::kOpencode, Agent::kCodex};
  bench.claims.models = {"m1", "m2"};
  bench.claims.owner = "desktop";
  bench.claims.router_base_url = "http://127.0.0.1:19099";
  bench.claims.deployment_id = "vornelith-production";
  bench.claims.protocol_version = "4";
  for (const Agent agent : all) {
    bench.claims.agents = {agent};
    auto models = engine::agent_engine_models(*bench.service, {agent}, bench.claims.models, bench.claims, std::nullopt);
    if (!models) fail("models: " + models.error().message);
    bench.catalog_tokens[agent] = models->catalog_token;
  }

  constexpr std::size_t kSizes[] = {100'000, 1'000'000, 10'000'000};
  std::vector<Row> rows;
  std::size_t sink = 0;
  std::printf(
      "CPU ms, median of %d rounds at 10 MB, %d at 1 MB and %d at 0.1 MB; nlohmann: parse and dump of the same text "
      "(Codex: the same data as JSON)\n",
      rounds, rounds * 3, rounds * 9);
  std::printf("%-12s %-21s %6s %10s %10s %10s %10s %8s %10s %8s\n", "Agent", "shape", "MB", "preview", "write",
              "cleanup", "nlohmann", "w/nl", "toml++", "w/t++");
  for (const Agent agent : all) {
    if (only && *only != lorq::agent::agent_name(agent)) continue;
    for (const Shape shape : kShapes) {
      if (only_shape && !std::string_view(shape_name(shape)).starts_with(*only_shape)) continue;
      double previous_total = 0;
      for (const std::size_t bytes : kSizes) {
        Row row{agent, shape, bytes};
        if (previous_total > skip_after * 1000) {
          row.skipped = true;
          rows.push_back(row);
          std::printf("%-12s %-21s %6.1f   skipped (the size below took %.0f s)\n", agent_label(agent),
                      shape_name(shape), static_cast<double>(bytes) / 1e6, previous_total / 1000);
          std::fflush(stdout);
          continue;
        }
        const std::string text = agent == Agent::kCodex ? toml_file(shape, bytes) : json_file(agent, shape, bytes);
        const std::string json_text = agent == Agent::kCodex ? json_file(Agent::kClaude, shape, bytes) : text;
        std::vector<double> preview;
        std::vector<double> write;
        std::vector<double> cleanup;
        std::vector<double> reference;
        std::vector<double> toml_reference;
        // A first round that is not counted takes the process's first growth to this size
        // (page faults linear in the size), which would weigh on the median of a few rounds.
        // The smaller sizes then run three and nine times as many rounds: a round of a few
        // milliseconds moves with every hiccup of the machine, and the 10 MB row over the
        // 1 MB row is read from their medians.
        const int size_rounds = rounds * (bytes >= 10'000'000 ? 1 : bytes >= 1'000'000 ? 3 : 9);
        (void)run_round(bench, agent, text);
        for (int round = 0; round < size_rounds; ++round) {
          Steps steps = run_round(bench, agent, text);
          preview.push_back(steps.preview);
          write.push_back(steps.write);
          cleanup.push_back(steps.cleanup);
          if (!steps.refused.empty()) row.refused = steps.refused;
          reference.push_back(cpu_of([&] {
            nlohmann::json value = nlohmann::json::parse(json_text);
            sink += value.dump().size();
          }));
          if (agent == Agent::kCodex) {
            toml_reference.push_back(cpu_of([&] {
              try {
                sink += toml::parse(text).size();
              } catch (const toml::parse_error&) {
                fail("toml++ refused the benchmark's config.toml");
              }
            }));
          }
        }
        // Detection reads every Agent's file: none is left for the rows of the others.
        fs::remove(agent_file(bench, agent));
        fs::remove(bench.home / ".codex" / "auth.json");
        row.preview = median(preview);
        row.write = median(write);
        row.cleanup = median(cleanup);
        row.nlohmann = median(reference);
        if (!toml_reference.empty()) row.tomlpp = median(toml_reference);
        previous_total = row.preview + row.write + row.cleanup;
        char toml_columns[32] = "         -        -";
        if (row.tomlpp > 0) {
          std::snprintf(toml_columns, sizeof toml_columns, "%10.1f %8.2f", row.tomlpp, row.write / row.tomlpp);
        }
        std::printf("%-12s %-21s %6.1f %10.1f %10.1f %10.1f %10.1f %8.2f %s%s%s\n", agent_label(agent),
                    shape_name(shape), static_cast<double>(text.size()) / 1e6, row.preview, row.write, row.cleanup,
                    row.nlohmann, row.write / row.nlohmann, toml_columns, row.refused.empty() ? "" : "  refused at ",
                    row.refused.c_str());
        std::fflush(stdout);
        rows.push_back(row);
      }
    }
  }

  // The goals, as ratios of this run.
  std::printf("\n10 MB over 1 MB (goal: at most 12) and write over nlohmann (goal: at most 5)\n");
  std::printf("%-12s %-21s %9s %9s %9s %12s\n", "Agent", "shape", "preview", "write", "cleanup", "max w/nl");
  bool met = true;
  for (std::size_t i = 2; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (row.bytes != 10'000'000) continue;
    const Row& one = rows[i - 1];
    double worst_write = 0;
    for (std::size_t j = i - 2; j <= i; ++j) {
      if (!rows[j].skipped && rows[j].refused.empty())
        worst_write = std::max(worst_write, rows[j].write / rows[j].nlohmann);
    }
    met = met && worst_write <= 5;
    if (row.skipped) {
      met = false;
      std::printf("%-12s %-21s %9s %9s %9s %12.2f\n", agent_label(row.agent), shape_name(row.shape), "-", "-", "-",
                  worst_write);
      continue;
    }
    // Only a 10 MB file past a size limit may be refused, and only at its preview.
    for (std::size_t j = i - 2; j <= i; ++j) {
      const std::string& refused = rows[j].refused;
      if (!refused.empty() &&
          (j != i || !refused.starts_with("preview: ") || refused.find("limit") == std::string::npos)) {
        met = false;
      }
    }
    const auto ratio = [&](double big, double small) { return small > 0 ? big / small : 0.0; };
    const double p = ratio(row.preview, one.preview);
    const double w = row.refused.empty() ? ratio(row.write, one.write) : 0.0;
    const double c = row.refused.empty() ? ratio(row.cleanup, one.cleanup) : 0.0;
    met = met && p <= 12 && w <= 12 && c <= 12;
    std::printf("%-12s %-21s %9.2f %9s %9s %12.2f%s\n", agent_label(row.agent), shape_name(row.shape), p,
                row.refused.empty() ? std::to_string(w).substr(0, 5).c_str() : "refused",
                row.refused.empty() ? std::to_string(c).substr(0, 5).c_str() : "refused", worst_write,
                row.refused.empty() ? "" : "  (10 MB refused)");
  }
  std::printf("goals %s\n", met ? "met" : "missed");
  fs::remove_all(root);
  return sink == 0 ? 1 : 0;
}
