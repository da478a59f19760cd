// The bounds of what the engine reads of an Agent's file: where nesting counts (never inside
// a string, comments stripped for JSONC), a file of exactly the size bound against one byte
// more, and the refusal that names the Agent, the file, the bound and its rule.
#include "base/file_bounds.hpp"

#include <gtest/gtest.h>

#include <string>

#include <lorq/agent/warnings.hpp>
#include <lorq/test_support/file_test_support.hpp>
#include "base/file_reading.hpp"

namespace lorq::agent_engine {
namespace {

using contract::testing::put_file;
using contract::testing::ScratchDir;
using lorq::agent::Agent;
using lorq::agent::Format;

// An object holding `levels - 1` lists inside one another: `levels` levels in all.
std::string nested(std::size_t levels, std::string_view inner = "1") {
  return R"({"a":)" + std::string(levels - 1, '[') + std::string(inner) + std::string(levels - 1, ']') + "}";
}

TEST(FileBounds, NestingCountsObjectsAndListsAsTheReaderReadsThem) {
  struct Case {
    std::string name;
    std::string text;
    bool deep;
  };
  const Case cases[] = {
      {"flat", R"({"a":1})", false},
      {"at the bound", nested(127), false},
      {"one past the bound", nested(128), true},
      {"far past, unclosed", std::string(5000, '['), true},
      {"brackets inside a string", R"({"a":")" + std::string(500, '[') + R"("})", false},
      {"an escaped quote keeps the string open", R"({"a":"\")" + std::string(500, '{') + R"("})", false},
      {"an escaped backslash closes it", R"({"a":"\\","b":)" + std::string(200, '[') + "}", true},
      {"broken before the bound", R"({"a":,)" + std::string(200, '[') + "}", false},
      {"one object more around the bound", R"({"b":)" + nested(127) + "}", true},
      {"siblings side by side", "[" + nested(126) + "," + nested(126) + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_nests_deeper_than(c.text, kMaxAgentJsonDepth), c.deep);
    // The engine's own reader refuses exactly what is past the bound (of the texts it reads).
    if (c.name != "far past, unclosed" && c.name != "an escaped backslash closes it" &&
        c.name != "broken before the bound") {
      EXPECT_EQ(!parse_json_as_written(c.text).has_value(), c.deep);
    }
  }
}

TEST(FileBounds, TheRefusalNamesTheAgentTheFileAndTheBound) {
  ScratchDir scratch;
  const auto at = [&scratch](std::string_view name) { return scratch / std::string(name); };
  struct Case {
    std::string name;
    Agent agent;
    Format format;
    std::string file;
    std::string bytes;
    std::string message;  // after "<Agent> <path> "; empty: no bound broken
    std::string rule;
  };
  const std::string too_large = "is larger than 16777216 bytes, the most the engine reads";
  const std::string too_deep = "nests objects and lists deeper than 127 levels, the most the engine reads";
  const std::string too_deep_toml = "nests keys, arrays and tables deeper than 128 levels, the most the engine reads";
  const Case cases[] = {
      {"exactly the size bound", Agent::kClaude, Format::kJson, "exact.json", std::string(kMaxAgentFileBytes, ' '), "",
       ""},
      {"one byte past it", Agent::kClaude, Format::kJson, "over.json", std::string(kMaxAgentFileBytes + 1, ' '),
       too_large, "file_too_large"},
      {"a TOML file past it", Agent::kCodex, Format::kToml, "config.toml", std::string(kMaxAgentFileBytes + 1, '#'),
       too_large, "file_too_large"},
      {"deep JSON", Agent::kCodex, Format::kJson, "auth.json", nested(128), too_deep, "file_too_deep"},
      {"JSON at the depth bound", Agent::kOpencode, Format::kJson, "at.json", nested(127), "", ""},
      {"deep JSONC", Agent::kOpencode, Format::kJsonc, "deep.jsonc", "// {[\n" + nested(128), too_deep,
       "file_too_deep"},
      // Comments are no nesting: stripped, the text is at the bound.
      {"brackets in JSONC comments", Agent::kOpencode, Format::kJsonc, "comments.jsonc",
       "/* " + std::string(300, '[') + " */" + nested(127) + "// {{{", "", ""},
      // TOML's bound is its reader's: each array a level.
      {"deep TOML", Agent::kCodex, Format::kToml, "deep.toml", "a = " + std::string(200, '[') + std::string(200, ']'),
       too_deep_toml, "file_too_deep"},
      {"TOML one past its bound", Agent::kCodex, Format::kToml, "over.toml",
       "a = " + std::string(129, '[') + std::string(129, ']'), too_deep_toml, "file_too_deep"},
      {"TOML at its bound", Agent::kCodex, Format::kToml, "at.toml",
       "a = " + std::string(128, '[') + std::string(128, ']'), "", ""},
      {"TOML broken, not deep", Agent::kCodex, Format::kToml, "broken.toml", "a = [1,", "", ""},
      {"broken, not deep", Agent::kClaude, Format::kJson, "broken.json", R"({"a":)", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(at(c.file), c.bytes);
    const auto bound = agent_file_bound_error(c.agent, at(c.file), c.format);
    if (c.message.empty()) {
      EXPECT_FALSE(bound.has_value()) << bound->message;
      continue;
    }
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(*bound, (OperationError{contract::ErrorCode::kConfigInvalid,
                                      std::string(lorq::agent::agent_display_name(c.agent)) + " " +
                                          at(c.file).string() + " " + c.message,
                                      at(c.file).string(), c.rule}));
    EXPECT_TRUE(lorq::agent::is_warning_code(c.rule));
  }
  EXPECT_FALSE(agent_file_bound_error(Agent::kClaude, at("missing.json"), Format::kJson).has_value());
}

}  // namespace
}  // namespace lorq::agent_engine
