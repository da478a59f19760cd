/*
 * Carries one chat turn from stored history to image requests. build_workbench_system_prompt makes
 * the message list for the model. split_image_directive takes the model's answer apart into text
 * for the user and image directives, using parse_image_directive for each JSON candidate.
 * detect_image_intent then turns those directives, or failing that the user's own words, into
 * requests with a reference asset where one is needed. The functions share no mutable state, and
 * text is handled as UTF-8 bytes, decoded only where character boundaries matter.
 */
#include <lorq/workbench/orchestrate.hpp>

#include <algorithm>

#include <lorq/contract/unicode_text.hpp>

namespace lorq::workbench {

// The reply format described here is what split_image_directive and parse_image_directive read:
// the fence tag "image" and the keys action, prompt and size. A change to the protocol text has to
// be matched in both.
const std::string_view kWorkbenchSystemPrompt =
    "你是对话生图助手。既能闲聊，也能出图。\n"
    "\n"
    "规则：\n"
    "1. 用一两句简洁中文回复。可见文字里不要写英文画面描述，不要复述 prompt，不要贴 JSON。\n"
    "2. 需要出图或改图时，只在回复最末尾输出：\n"
    "```image\n"
    "{\"action\":\"generate\",\"prompt\":\"完整画面描述\",\"size\":\"1024x1024\"}\n"
    "```\n"
    "action 只能是 generate 或 edit。改图用 edit，并写出完整新 prompt。\n"
    "3. prompt 只放在上面的 JSON 里，要具体：主体、构图、光线、材质、色彩、风格。\n"
    "4. 只聊天、不需要图时，禁止输出 image 块。\n"
    "5. 用户附带了参考图时，必须用 action=edit，并基于参考图写完整新 prompt。\n"
    "6. 不要使用 markdown 图片或外链。不要解释这个协议。";

namespace {

using contract::Json;

constexpr std::string_view kFence = "```";
// Entries are separated by '|' and matched as plain substrings by contains_any_keyword, so "draw"
// is also found in "drawing".
constexpr std::string_view kImageKeywords =
    "画|绘|生成|出一张|做一张|来一张|重画|改成|改一下|换成|imagine|draw|generate|render|paint|illustration";
// Consulted only once kImageKeywords has matched and a latest asset exists; it decides between
// edit and generate.
constexpr std::string_view kEditKeywords = "改成|改一下|换成|重画成|变成";
// These must stay lower case, because they are searched in lowered user text.
constexpr std::string_view kEnglishEditPhrases[] = {"change it to", "make it", "turn it into", "replace with",
                                                    "redo as"};
// Counted in bytes: four Chinese characters of three bytes each just reach it. Shorter prompts are
// not hunted for in the visible text, where such a short phrase could occur naturally.
constexpr std::size_t kEchoMinBytes = 12;
constexpr std::size_t kEchoHeadCharacters = 36;

// The code point at `at` and its length; a broken sequence counts as one byte.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  // `at` must be inside the text; the byte is read without a check.
  const auto b0 = static_cast<unsigned char>(text[at]);
  // The lead byte's high bits give the length. A stray continuation byte (10xxxxxx) falls through
  // to 1 and is reported as U+FFFD below.
  std::size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 1;
  // Failures report a length of 1, never 0, so loops that advance by the length always move on.
  if (at + length > text.size()) return {0xfffd, 1};
  if (length == 1) return {b0 < 0x80 ? b0 : 0xfffd, 1};
  // The shift leaves just the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three,
  // 0x07 for four.
  char32_t cp = b0 & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if ((b & 0xc0) != 0x80) return {0xfffd, 1};
    cp = (cp << 6) | (b & 0x3f);
  }
  return {cp, length};
}

// Includes the ideographic space U+3000, common in Chinese text, which an ASCII test would miss.
bool is_white_space(char32_t c) {
  return (c >= 0x9 && c <= 0xd) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Bytes from 0x80 up are left alone, so multi-byte characters survive and byte offsets stay the
// same as in the input.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position without advancing `at`, so the loop below would
  // never end.
  if (from.empty()) return;
  std::string out;
  std::size_t at = 0;
  while (true) {
    const auto found = text.find(from, at);
    if (found == std::string::npos) break;
    // Replacement text goes to a separate buffer and is not searched again; the pass runs once
    // from left to right.
    out.append(text, at, found - at).append(to);
    at = found + from.size();
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

std::optional<Json> read_loose_json(std::string_view text) {
  contract::JsonReadOptions options;
  // Model output that repeats a key is still accepted rather than refused as a whole.
  options.refuse_duplicate_keys = false;
  auto value = contract::read_json(text, options);
  if (!value) return std::nullopt;
  return *value;
}

// The balanced "{...}" starting at `open`, strings and their escapes respected.
std::optional<std::size_t> matching_brace(std::string_view text, std::size_t open) {
  // Braces inside strings do not count: for {"a":"}"} the result is 8, the last brace, not 6.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::nullopt;
}

void add_directive(std::vector<ImageDirective>& out, std::string_view text, std::string_view default_size) {
  auto directive = parse_image_directive(text, default_size);
  if (directive && !directive->prompt.empty()) out.push_back(std::move(*directive));
}

Json chat_message(std::string_view role, std::string_view content) {
  Json out = Json::object();
  out["content"] = std::string(content);
  out["role"] = std::string(role);
  return out;
}

}  // namespace

std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, length] = decode(text, begin);
    if (!is_white_space(cp)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Walks back over continuation bytes to the lead byte, so a multi-byte space such as U+3000 is
    // removed whole.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    auto [cp, length] = decode(text, start);
    // A decoded length that does not end exactly at `end` means a broken sequence; trimming stops
    // there and keeps the bytes.
    if (start + length != end || !is_white_space(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  // Advances by whole code points, so the cut never falls inside a valid character. A broken byte
  // counts as one character.
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at += decode(text, at).second;
  return std::string(text.substr(0, at));
}

WorkbenchResult<Json> build_workbench_system_prompt(const ChatPromptInput& input) {
  std::vector<Json> messages;
  messages.push_back(chat_message("system", kWorkbenchSystemPrompt));
  if (input.latest_prompt) {
    messages.push_back(chat_message("system", "上一张已生成的画面描述：" + *input.latest_prompt +
                                                  "。用户若改图，action 用 edit，并写出完整新 prompt。"));
  }
  for (const auto& entry : input.history) {
    // An entry with no text, no prompts and no note would become an empty message, so it is left
    // out.
    if (entry.visible_text.empty() && entry.image_prompts.empty() && !entry.reference_note) continue;
    std::string content = entry.visible_text;
    if (!entry.image_prompts.empty()) {
      content += "\n\n[已生成图片] ";
      for (std::size_t i = 0; i < entry.image_prompts.size(); ++i) {
        if (i != 0) content += " / ";
        content += entry.image_prompts[i];
      }
    }
    if (entry.reference_note) {
      // A note that is present but empty still means a reference was attached; only its
      // description is missing.
      content += entry.reference_note->empty()
                     ? "\n\n[用户附带了参考图。改图必须 action=edit]"
                     : "\n\n[用户附带了参考图：" + *entry.reference_note + "。改图必须 action=edit]";
    }
    messages.push_back(chat_message(entry.role, content));
  }
  // A reference wins over force_image: with both set, the edit instruction below is sent and this
  // one is not.
  if (input.force_image && !input.has_reference) {
    messages.push_back(
        chat_message("system", "用户要求直接出图。必须输出 image 块，action=generate。先用一句话确认。"));
  } else if (input.has_reference) {
    messages.push_back(chat_message("system", "用户附带了参考图。必须输出 image 块，action=edit。先用一句话确认。"));
  }
  while (true) {
    Json list = Json::array();
    for (const auto& message : messages) list.push_back(message);
    // The limit applies to the serialised bytes, so JSON quoting and the role keys count too. The
    // list is rebuilt and measured again after each removal.
    if (contract::to_compact(list).size() <= kMaxChatMessagesBytes) return list;
    // The oldest message whose role is not "system" goes first, one at a time. Instructions are
    // kept, and the remaining history may start in the middle of an exchange.
    auto first = std::find_if(messages.begin(), messages.end(),
                              [](const Json& m) { return m["role"].get<std::string>() != "system"; });
    // With only system messages left there is nothing more to drop, so the call fails instead of
    // cutting an instruction.
    if (first == messages.end()) return std::unexpected(WorkbenchErrorKind::kInputTooLarge);
    messages.erase(first);
  }
}

std::optional<ImageDirective> parse_image_directive(std::string_view text, std::string_view default_size) {
  const std::string trimmed = trim_unicode(text);
  auto value = read_loose_json(trimmed);
  if (!value) {
    // Models often leave a comma before the closing brace.
    std::string repaired;
    // Turns {"prompt":"a",} into {"prompt":"a"}. It runs only after the plain read has failed, so
    // text that already parses is never altered.
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
      if (trimmed[i] == ',') {
        std::size_t next = i + 1;
        while (next < trimmed.size() &&
               (trimmed[next] == ' ' || trimmed[next] == '\t' || trimmed[next] == '\n' || trimmed[next] == '\r')) {
          ++next;
        }
        if (next < trimmed.size() && (trimmed[next] == '}' || trimmed[next] == ']')) continue;
      }
      repaired.push_back(trimmed[i]);
    }
    value = read_loose_json(repaired);
    if (!value) return std::nullopt;
  }
  // Either key is enough to count as a directive; other JSON is rejected, which lets
  // split_image_directive leave it in the visible text.
  if (!value->is_object() || (!value->contains("prompt") && !value->contains("action"))) return std::nullopt;
  ImageDirective out;
  const auto action = value->find("action");
  // Anything but the exact string "edit", including a missing or non-string action, becomes
  // "generate".
  out.action =
      action != value->end() && action->is_string() && action->get<std::string>() == "edit" ? "edit" : "generate";
  const auto prompt = value->find("prompt");
  // A missing or non-string prompt becomes empty instead of failing; add_directive and the bare
  // JSON step both discard such a directive.
  out.prompt = prompt != value->end() && prompt->is_string() ? trim_unicode(prompt->get<std::string>()) : "";
  const auto size = value->find("size");
  // An empty size string is kept here and replaced by the default later, in detect_image_intent.
  out.size = size != value->end() && size->is_string() ? size->get<std::string>() : std::string(default_size);
  return out;
}

SplitAnswer split_image_directive(std::string_view answer, std::string_view default_size) {
  SplitAnswer out;
  std::string visible;
  // 1. Fenced blocks.
  std::size_t pos = 0;
  while (true) {
    const auto fence = answer.find(kFence, pos);
    if (fence == std::string_view::npos) {
      visible.append(answer.substr(pos));
      break;
    }
    visible.append(answer.substr(pos, fence - pos));
    const std::size_t after = fence + kFence.size();
    const auto line_end = answer.find('\n', after);
    const std::string info = ascii_lower(
        trim_unicode(answer.substr(after, (line_end == std::string_view::npos ? answer.size() : line_end) - after)));
    // A block with another tag is not a directive: its fence stays visible and the scan resumes
    // right behind it.
    if (!(info.empty() || info == "json" || info == "image" || info == "jsonc")) {
      visible.append(kFence);
      pos = after;
      continue;
    }
    const auto close = line_end == std::string_view::npos ? std::string_view::npos : answer.find(kFence, line_end);
    // With no closing fence, the rest goes into `visible` with its fence, which step 2 needs to
    // find it.
    if (close == std::string_view::npos) {
      visible.append(answer.substr(fence));
      break;
    }
    // The block leaves the visible text even when its body yields no directive.
    add_directive(out.directives, answer.substr(line_end, close - line_end), default_size);
    // Keeps the text before and after the removed block from running together on one line.
    visible.push_back('\n');
    pos = close + kFence.size();
  }
  // 2. A block still open: everything from its fence is hidden.
  if (const auto last = visible.rfind(kFence); last != std::string::npos) {
    // Skips white space, the tag's letters and the line break, so parsing starts at the JSON body.
    std::size_t at = last + kFence.size();
    while (at < visible.size() && (visible[at] == ' ' || (visible[at] >= '\t' && visible[at] <= '\r'))) ++at;
    while (at < visible.size() && is_ascii_letter(visible[at])) ++at;
    while (at < visible.size() && (visible[at] == '\r' || visible[at] == '\n')) ++at;
    // An answer with complete JSON but no closing fence still gives its directive. This must come
    // before the resize, since the view points into `visible`.
    add_directive(out.directives, std::string_view(visible).substr(at), default_size);
    visible.resize(last);
  }
  // 3. Bare JSON objects that carry a directive.
  {
    std::string kept;
    std::size_t at = 0;
    while (at < visible.size()) {
      const auto open = visible.find('{', at);
      if (open == std::string::npos) break;
      auto close = matching_brace(visible, open);
      if (!close) {
        // An unbalanced brace is kept as text and the search moves on by one character, so a
        // complete object further on is still found.
        kept.append(visible, at, open + 1 - at);
        at = open + 1;
        continue;
      }
      kept.append(visible, at, open - at);
      const std::string_view candidate = std::string_view(visible).substr(open, *close + 1 - open);
      auto directive = parse_image_directive(candidate, default_size);
      // An object that is not a usable directive is kept whole, and objects nested in it are not
      // tried.
      if (directive && !directive->prompt.empty()) {
        out.directives.push_back(std::move(*directive));
      } else {
        kept.append(candidate);
      }
      at = *close + 1;
    }
    if (at < visible.size()) kept.append(visible, at, std::string::npos);
    // Replaced only now, because `candidate` was a view into the old string.
    visible = std::move(kept);
  }
  // 4. Echoed prompts.
  for (const auto& directive : out.directives) {
    // The line filter below runs only for directives that pass this test, so an English answer
    // without any directive keeps its lines.
    if (directive.prompt.size() < kEchoMinBytes) continue;
    replace_all(visible, directive.prompt, "");
    // The head also catches echoes that the exact removal misses, such as a prompt repeated with a
    // changed ending.
    const std::string head = first_characters(directive.prompt, kEchoHeadCharacters);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < visible.size()) {
      auto end = visible.find('\n', start);
      std::string line = visible.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    std::string joined;
    bool first = true;
    for (const auto& line : lines) {
      if (!keep_visible_line(line, head)) continue;
      if (!first) joined.push_back('\n');
      joined += line;
      first = false;
    }
    visible = std::move(joined);
  }
  // 5. At most one blank line in a row.
  replace_all(visible, "\n\n\n", "\n\n");
  out.visible_text = trim_unicode(visible);
  return out;
}

bool keep_visible_line(std::string_view line, std::string_view prompt_head) {
  // `prompt_head` must not be empty: an empty string is found in everything, and every non-blank
  // line would be dropped.
  const std::string trimmed = trim_unicode(line);
  if (trimmed.empty()) return true;
  if (trimmed.find(prompt_head) != std::string::npos) return false;
  // The reverse case: the line is itself a piece of the head, as when the echo was broken over
  // several lines.
  if (prompt_head.find(first_characters(trimmed, kEchoHeadCharacters)) != std::string_view::npos) return false;
  if (trimmed.size() > kEchoHeadCharacters) {
    std::size_t letters = 0;
    for (char c : trimmed) letters += is_ascii_letter(c) ? 1 : 0;
    // Drops lines made mostly of ASCII letters, taken as an English picture description. The share
    // is of bytes: 28 letters in 50 bytes give 56 and the line goes, 27 give 54 and it stays. Each
    // Chinese character adds three bytes and no letters.
    if (letters * 100 / trimmed.size() >= 56) return false;
  }
  return true;
}

bool contains_any_keyword(std::string_view text, std::string_view keywords) {
  const std::string lowered = ascii_lower(text);
  while (true) {
    const auto bar = keywords.find('|');
    const std::string_view entry = keywords.substr(0, bar);
    // Empty entries are skipped, since an empty string would match every text.
    if (!entry.empty()) {
      // ASCII entries ignore case; others are compared byte for byte with the original text.
      if (is_ascii(entry) ? lowered.find(ascii_lower(entry)) != std::string::npos
                          : text.find(entry) != std::string_view::npos) {
        return true;
      }
    }
    if (bar == std::string_view::npos) return false;
    keywords.remove_prefix(bar + 1);
  }
}

WorkbenchResult<std::vector<ImageRequest>> detect_image_intent(const std::vector<ImageDirective>& directives,
                                                               std::string_view user_text, bool force_image,
                                                               const std::optional<std::string>& explicit_reference,
                                                               const std::optional<std::string>& latest_asset,
                                                               std::string_view default_size, bool english) {
  std::vector<ImageRequest> out;
  for (const auto& directive : directives) {
    if (directive.prompt.empty()) continue;
    out.push_back(ImageRequest{directive.action, directive.prompt,
                               directive.size.empty() ? std::string(default_size) : directive.size, std::nullopt});
  }
  // The user's words count only when the model gave no usable directive, and the whole user text
  // then serves as the prompt.
  if (out.empty()) {
    if (explicit_reference || force_image) {
      out.push_back(ImageRequest{"generate", std::string(user_text), std::string(default_size), std::nullopt});
    } else if (contains_any_keyword(user_text, kImageKeywords)) {
      bool edit = false;
      // Without an earlier image the request stays "generate", so this fallback does not run into
      // kNoReference below.
      if (latest_asset) {
        edit = contains_any_keyword(user_text, kEditKeywords);
        if (!edit && english) {
          const std::string lowered = ascii_lower(user_text);
          for (auto phrase : kEnglishEditPhrases) edit = edit || lowered.find(phrase) != std::string::npos;
        }
      }
      out.push_back(
          ImageRequest{edit ? "edit" : "generate", std::string(user_text), std::string(default_size), std::nullopt});
    }
  }
  for (auto& request : out) {
    // An explicit reference turns every request into an edit of that asset, whatever the model
    // asked for.
    if (explicit_reference) {
      request.action = "edit";
      request.reference_asset_id = explicit_reference;
    } else if (request.action == "edit") {
      // One edit without an asset to work on fails the whole list, not just that request.
      if (!latest_asset) return std::unexpected(WorkbenchErrorKind::kNoReference);
      request.reference_asset_id = latest_asset;
    }
  }
  // Checked last so that it covers directive prompts and user text alike. An empty result is a
  // success and means no image is wanted.
  for (const auto& request : out) {
    if (request.prompt.size() > kMaxImagePromptBytes) return std::unexpected(WorkbenchErrorKind::kInputTooLarge);
  }
  return out;
}

}  // namespace lorq::workbench
