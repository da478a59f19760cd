// The page keeps its own copies of native lists: the command names, the error codes, and
// the rules of a failure's details it has a sentence for (a chosen file's causes, the Agent
// state folder's, a model configuration's), the words of the Agent engine's warning codes,
// and the white space a key loses at its ends. Each copy is read from the page's source and
// held to the native list.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/agent/desktop_model_check.hpp>
#include <lorq/agent/warnings.hpp>
#include <lorq/agent_engine/error.hpp>
#include <lorq/contract/json_scan.hpp>
#include <lorq/desktop/command_dispatcher.hpp>
#include <lorq/desktop/credential_store.hpp>
#include <lorq/desktop/window_error_codes.hpp>
#include <lorq/platform/file_failure.hpp>

namespace lorq::desktop::testing {
namespace {

// The text of a page source file between `open` and the first `close` after it; nullopt
// (and a failure) when either is missing.
std::optional<std::string> block_in(const std::string& file, std::string_view open, std::string_view close) {
  std::ifstream in(std::string(LORQ_WEB_SOURCE_DIR) + "/" + file);
  EXPECT_TRUE(in) << file;
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  const auto begin = source.find(open);
  const auto end = source.find(close, begin);
  EXPECT_NE(begin, std::string::npos) << file << " lacks " << open;
  EXPECT_NE(end, std::string::npos) << file << " lacks " << close;
  if (begin == std::string::npos || end == std::string::npos) return std::nullopt;
  return source.substr(begin, end - begin);
}

// The quoted texts between `open` and the first `close` after it in a page source file.
std::vector<std::string> quoted_in(const std::string& file, std::string_view open, std::string_view close) {
  const auto found_block = block_in(file, open, close);
  if (!found_block) return {};
  const std::string& block = *found_block;
  std::vector<std::string> found;
  for (auto open_quote = block.find('\''); open_quote != std::string::npos;) {
    const auto close_quote = block.find('\'', open_quote + 1);
    if (close_quote == std::string::npos) break;
    found.push_back(block.substr(open_quote + 1, close_quote - open_quote - 1));
    open_quote = block.find('\'', close_quote + 1);
  }
  return found;
}

// Sorted; a name twice shows twice, so duplicates fail the comparison as well.
template <class Range>
std::vector<std::string> sorted(const Range& names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::ranges::sort(out);
  return out;
}

TEST(PageLists, CommandNamesAreTheTablesNames) {
  std::vector<std::string> table;
  for (const auto& command : command_table()) table.emplace_back(command.name);
  const auto page = quoted_in("lib/bridge/commands.ts", "export const COMMAND_NAMES = {", "} as const;");
  EXPECT_EQ(sorted(page), sorted(table));
}

TEST(PageLists, ErrorCodesAreTheWindowsCodes) {
  const auto native = window_error_codes();
  const auto page = quoted_in("lib/bridge/errorCodes.ts", "export const COMMAND_ERROR_CODES = [", "] as const;");
  EXPECT_EQ(sorted(page), sorted(native));
}

// The texts of a page family's block (between `open` and the first `close` after it), by key:
// each `'key': 'text'` (the text in single or double quotes, on the key's line or the next).
std::map<std::string, std::string> texts_in(const std::string& file, std::string_view open, std::string_view close) {
  std::map<std::string, std::string> found;
  const auto found_block = block_in(file, open, close);
  if (!found_block) return found;
  const std::string& block = *found_block;
  // The quoted text starting at `at`, its quotes undone; `at` moves past it.
  const auto quoted = [&](std::size_t& at) -> std::optional<std::string> {
    at = block.find_first_not_of(" \n", at);
    if (at == std::string::npos || (block[at] != '\'' && block[at] != '"')) return std::nullopt;
    const char quote = block[at];
    std::string out;
    for (++at; at < block.size() && block[at] != quote; ++at) {
      if (block[at] == '\\' && at + 1 < block.size()) ++at;
      out.push_back(block[at]);
    }
    ++at;
    return out;
  };
  for (auto at = block.find("'agents.warning."); at != std::string::npos; at = block.find("'agents.warning.", at)) {
    auto key = quoted(at);
    if (!key || at >= block.size() || block[at] != ':') break;
    ++at;
    auto value = quoted(at);
    EXPECT_TRUE(value.has_value()) << *key;
    EXPECT_FALSE(found.contains(*key)) << *key << " twice";
    if (value) found[*key] = *value;
  }
  return found;
}

std::vector<std::string> placeholders(std::string_view text) {
  auto names = lorq::agent::warning_param_names(text);
  std::ranges::sort(names);
  return names;
}

// Every warning code of the engine has its words in both of the page's languages, with
// the parameters the engine gives it; the page words no code the engine lacks.
TEST(PageLists, EngineWarningsHaveBothTexts) {
  const std::string file = "lib/i18n/families/agentWarnings.ts";
  const std::map<std::string, std::map<std::string, std::string>> languages = {
      {"zh-CN", texts_in(file, "const zhCN = {", "} as const;")},
      {"en", texts_in(file, "  en: {", "\n  },")},
  };
  for (const auto& [language, texts] : languages) {
    SCOPED_TRACE(language);
    std::vector<std::string> keys;
    for (const auto& spec : lorq::agent::kWarningSpecs) {
      const std::string key = "agents.warning." + std::string(spec.code);
      keys.push_back(key);
      const auto found = texts.find(key);
      if (found == texts.end()) {
        ADD_FAILURE() << key << " has no text";
        continue;
      }
      EXPECT_EQ(placeholders(found->second), placeholders(spec.english)) << key << ": " << found->second;
    }
    std::vector<std::string> page;
    for (const auto& [key, text] : texts) page.push_back(key);
    EXPECT_EQ(page, sorted(keys));
  }
}

TEST(PageLists, DetailRulesAreTheNativeRules) {
  EXPECT_EQ(sorted(quoted_in("lib/bridge/failure.ts", "export const FILE_FAILURE_RULES = [", "] as const;")),
            sorted(platform::kFileFailureRules));
  EXPECT_EQ(sorted(quoted_in("lib/bridge/failure.ts", "export const STATE_FOLDER_RULES = [", "] as const;")),
            sorted(agent_engine::kStateFolderRules));
  EXPECT_EQ(
      sorted(quoted_in("features/agents/configRuleText.ts", "export const MODEL_CONFIG_RULES = [", "] as const;")),
      sorted(agent::desktop::kModelConfigDocumentRules));
  // An Agent file past the engine's bounds is refused with an engine warning code, which the
  // desktop passes on and the page words as that warning.
  const auto agent_file_rules = quoted_in("lib/bridge/failure.ts", "export const AGENT_FILE_RULES = [", "] as const;");
  EXPECT_EQ(sorted(agent_file_rules), (std::vector<std::string>{"file_too_deep", "file_too_large"}));
  for (const auto& rule : agent_file_rules) EXPECT_TRUE(agent::is_warning_code(rule)) << rule;
}

// The white space a key loses at its ends: the page trims the characters the desktop trims
// and refuses at the ends of a stored key, every one and no other.
TEST(PageLists, KeyWhiteSpaceIsTheDesktopsTrim) {
  std::vector<std::string> native;
  for (std::uint32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    contract::detail::append_utf8(text, c);
    if (!trim_credential_key(text).empty()) continue;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(c));
    native.emplace_back(hex);
  }
  EXPECT_EQ(sorted(quoted_in("features/api_keys/api/credential.ts", "export const KEY_WHITE_SPACE = [", "] as const;")),
            sorted(native));
}

TEST(WindowErrorCodes, HoldEachCodeOnceWithTheWindowsOwnAndThePassedThrough) {
  const auto codes = window_error_codes();
  auto unique = sorted(codes);
  EXPECT_EQ(std::ranges::unique(unique).begin(), unique.end());
  for (std::string_view code : {"MANAGER_FAILED", "INVALID_PATH", "EXPORT_FAILED", "CREDENTIAL_NOT_FOUND",
                                "UPDATE_BUSY", "INVALID_PARAMS", "CLIENT_CERT_REJECTED", "WORKBENCH_FAILED"}) {
    EXPECT_NE(std::ranges::find(codes, code), codes.end()) << code;
  }
}

}  // namespace
}  // namespace lorq::desktop::testing
