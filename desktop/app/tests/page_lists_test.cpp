// The page keeps its own copies of native lists: the command names, the error codes, and
// the rules of a failure's details it has a sentence for (a chosen file's causes, the Agent
// state folder's, a model configuration's). Each copy is read from the page's source and
// held equal to the native list.

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/agent/desktop_model_check.hpp>
#include <lorq/agent_engine/error.hpp>
#include <lorq/desktop/command_dispatcher.hpp>
#include <lorq/desktop/window_error_codes.hpp>
#include <lorq/platform/file_failure.hpp>

namespace lorq::desktop::testing {
namespace {

// The quoted texts between `open` and the first `close` after it in a page source file.
std::vector<std::string> quoted_in(const std::string& file, std::string_view open, std::string_view close) {
  std::ifstream in(std::string(LORQ_WEB_SOURCE_DIR) + "/" + file);
  EXPECT_TRUE(in) << file;
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  const auto begin = source.find(open);
  const auto end = source.find(close, begin);
  EXPECT_NE(begin, std::string::npos) << file << " lacks " << open;
  EXPECT_NE(end, std::string::npos) << file << " lacks " << close;
  if (begin == std::string::npos || end == std::string::npos) return {};
  const std::string block = source.substr(begin, end - begin);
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

TEST(PageLists, DetailRulesAreTheNativeRules) {
  EXPECT_EQ(sorted(quoted_in("lib/bridge/failure.ts", "export const FILE_FAILURE_RULES = [", "] as const;")),
            sorted(platform::kFileFailureRules));
  EXPECT_EQ(sorted(quoted_in("lib/bridge/failure.ts", "export const STATE_FOLDER_RULES = [", "] as const;")),
            sorted(agent_engine::kStateFolderRules));
  EXPECT_EQ(
      sorted(quoted_in("features/agents/configRuleText.ts", "export const MODEL_CONFIG_RULES = [", "] as const;")),
      sorted(agent::desktop::kModelConfigDocumentRules));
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
