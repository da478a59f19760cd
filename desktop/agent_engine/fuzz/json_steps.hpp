// The steps the JSON fuzz target and its corpus test run over one input: the JSONC
// reader, both JSON readers, and the merges and removals of Claude Code's env and
// opencode's provider over whatever object the bytes hold.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_reading.hpp"
#include "render/render.hpp"

namespace lorq::agent_engine::fuzz {

inline lorq::agent::desktop::ClaudeConfig fuzz_claude_config() {
  lorq::agent::desktop::ClaudeConfig config;
  config.primary.model = "m1";
  config.haiku.value = lorq::agent::desktop::InheritPrimary{true};
  config.sonnet.value = lorq::agent::desktop::ModelSelection{"m2", "Two", std::nullopt};
  config.opus.value = lorq::agent::desktop::InheritPrimary{true};
  return config;
}

inline lorq::agent::desktop::OpenCodeConfig fuzz_opencode_config() {
  lorq::agent::desktop::OpenCodeConfig config;
  config.default_model = "gpt";
  lorq::agent::desktop::OpenCodeModel model;
  model.limit = lorq::agent::desktop::ModelLimit{1000, std::nullopt, 100};
  config.models["gpt"] = model;
  return config;
}

// Whether the bytes, read as JSONC, held a JSON object. A refusal is an answer; only a
// crash or a sanitizer report is a finding.
inline bool run_json_steps(std::string_view bytes) {
  constexpr std::string_view kRouter = "http://127.0.0.1:8787";
  constexpr std::string_view kApi = "http://127.0.0.1:8787/v1";
  (void)parse_json_object(bytes);
  const std::optional<std::string> json = strip_jsonc(bytes);
  // The read-back's look without a copy never passes a text that stripping changes.
  if (jsonc_keeps_text(bytes) && json != bytes) std::abort();
  if (!json) return false;
  const auto existing = parse_json_object_as_written(*json);
  if (!existing) return false;
  (void)merge_claude_env(*existing, fuzz_claude_config(), kRouter, "k", {"ANTHROPIC_SMALL_FAST_MODEL"});
  (void)remove_claude_env_fragment(*existing, {"env.ANTHROPIC_MODEL", "env.ANTHROPIC_AUTH_TOKEN", "model"});
  (void)merge_opencode_provider(*existing, fuzz_opencode_config(), kApi, "k", true);
  (void)remove_opencode_provider_fragment(*existing, true);
  // As the cleanup reads and rewrites a file: members in its order, in its own layout.
  if (const auto in_order = parse_json_object_in_file_order(*json)) {
    const JsonLayout layout = json_layout_of(bytes, *in_order);
    (void)remove_claude_env_fragment(*in_order, {"env.ANTHROPIC_MODEL", "env.ANTHROPIC_AUTH_TOKEN"}, {}, nullptr,
                                     layout);
    (void)remove_opencode_provider_fragment(*in_order, true, {}, nullptr, layout);
  }
  return true;
}

}  // namespace lorq::agent_engine::fuzz
