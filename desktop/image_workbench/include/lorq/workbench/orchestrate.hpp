#pragma once
// Chat-to-image orchestration, pure functions: the chat request's messages, the split of
// an answer into its visible text and image directives, and the final image requests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/contract/json.hpp>
#include <lorq/workbench/error_kind.hpp>

namespace lorq::workbench {

struct ImageDirective {
  std::string action;  // "generate" or "edit"
  std::string prompt;
  std::string size;
};

struct SplitAnswer {
  std::string visible_text;
  std::vector<ImageDirective> directives;
};

struct ImageRequest {
  std::string action;
  std::string prompt;
  std::string size;
  std::optional<std::string> reference_asset_id;
};

struct ChatHistoryEntry {
  std::string role;
  std::string visible_text;
  std::vector<std::string> image_prompts;
  std::optional<std::string> reference_note;
};

struct ChatPromptInput {
  std::optional<std::string> latest_prompt;
  std::vector<ChatHistoryEntry> history;
  bool force_image = false;
  bool has_reference = false;
};

inline constexpr std::size_t kMaxChatMessagesBytes = 262'144;
inline constexpr std::size_t kMaxImagePromptBytes = 20'480;

extern const std::string_view kWorkbenchSystemPrompt;

// The messages ({content, role} objects), oldest turns dropped until the compact JSON fits
// in 262,144 bytes; kInputTooLarge when only system messages are left and it still does not.
WorkbenchResult<contract::Json> build_workbench_system_prompt(const ChatPromptInput& input);
std::optional<ImageDirective> parse_image_directive(std::string_view text, std::string_view default_size);
SplitAnswer split_image_directive(std::string_view answer, std::string_view default_size);
WorkbenchResult<std::vector<ImageRequest>> detect_image_intent(const std::vector<ImageDirective>& directives,
                                                               std::string_view user_text, bool force_image,
                                                               const std::optional<std::string>& explicit_reference,
                                                               const std::optional<std::string>& latest_asset,
                                                               std::string_view default_size, bool english);
bool contains_any_keyword(std::string_view text, std::string_view keywords);
bool keep_visible_line(std::string_view line, std::string_view prompt_head);

// The first `count` characters (code points) of `text`.
std::string first_characters(std::string_view text, std::size_t count);
// `text` without Unicode white space at either end.
std::string trim_unicode(std::string_view text);

}  // namespace lorq::workbench
