/*
 * Checks the steps between a chat and an image job: building the messages for the model, splitting
 * its answer into visible text and image directives, and settling which image actions follow. The
 * steps are tested apart, each on hand-written input. The expected Chinese strings are compared
 * exactly, so rewording a note in the code means changing it here too.
 */
#include <gtest/gtest.h>

#include <lorq/workbench/orchestrate.hpp>

namespace lorq::workbench {
namespace {

TEST(WorkbenchOrchestrate, SystemPromptIsFixed) {
  // Pins the byte length of the prompt, so an edit that changes the length must be matched here.
  EXPECT_EQ(kWorkbenchSystemPrompt.size(), 752U);
  ChatPromptInput input;
  input.latest_prompt = "a fox";
  // The assistant entry with neither text nor prompts is left out: two leading messages, two kept
  // entries and the forced-image note make five.
  input.history = {{"user", "draw", {}, std::string()},
                   {"assistant", "", {}, std::nullopt},
                   {"assistant", "ok", {"a fox", "a cat"}, std::nullopt}};
  input.force_image = true;
  auto messages = build_workbench_system_prompt(input);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 5U);
  // The note says that the user attached a reference image and that changing it requires
  // action=edit.
  EXPECT_EQ(contract::to_compact((*messages)[2]),
            R"({"content":"draw\n\n[用户附带了参考图。改图必须 action=edit]","role":"user"})");
  EXPECT_EQ((*messages)[3]["content"], "ok\n\n[已生成图片] a fox / a cat");
  // The note says that the user wants an image at once: an image block with action=generate is
  // required, after one sentence of confirmation.
  EXPECT_EQ((*messages)[4]["content"], "用户要求直接出图。必须输出 image 块，action=generate。先用一句话确认。");

  ChatPromptInput big;
  // Forty entries of just over 10,000 bytes come to more than 400,000. Each ends in its own
  // number, so the last two characters tell which entry survived.
  for (int i = 0; i < 40; ++i) big.history.push_back({"user", std::string(10'000, 'x') + std::to_string(i), {}, {}});
  auto trimmed = build_workbench_system_prompt(big);
  ASSERT_TRUE(trimmed);
  EXPECT_LE(contract::to_compact(*trimmed).size(), kMaxChatMessagesBytes);
  // The newest entry must still be there, whole and last; past its 10,000 x's only the 39 is left.
  EXPECT_EQ(trimmed->back()["content"].get<std::string>().substr(10'000), "39");
}

TEST(WorkbenchOrchestrate, Splitter) {
  struct Case {
    std::string answer;
    std::string visible;
    std::size_t directives;
  };
  const std::string block = "```image\n{\"action\":\"generate\",\"prompt\":\"a fox\",\"size\":\"1024x1024\"}\n```";
  // An unfinished fence is hidden but yields nothing, and an empty prompt is removed without a
  // directive. A trailing comma inside the object is tolerated. In bare JSON a brace within a
  // string does not end the object, and an object with no prompt stays in the text.
  const std::vector<Case> cases = {
      {block, "", 1},
      {"好的\n```image\n{\"prompt\":\"a f", "好的", 0},
      {"好的\n```json\n{\"prompt\":\"a fox\",}\n```", "好的", 1},
      {"x\n```\n{\"prompt\":\"\"}\n```", "x", 0},
      {"see ```python\nprint(1)\n``` after", "see ```python\nprint(1)", 0},
      {"a {\"prompt\":\"a } fox\"} b", "a  b", 1},
      {"a {\"other\":1} b", "a {\"other\":1} b", 0},
  };
  for (const auto& c : cases) {
    auto split = split_image_directive(c.answer, "1024x1024");
    EXPECT_EQ(split.visible_text, c.visible) << c.answer;
    EXPECT_EQ(split.directives.size(), c.directives) << c.answer;
  }
  // The capitalised Edit is read as generate, the prompt is trimmed, and the missing size comes
  // from the second argument.
  auto edit = parse_image_directive(R"({"action":"Edit","prompt":" p "})", "1792x1024");
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->action, "generate");
  EXPECT_EQ(edit->prompt, "p");
  EXPECT_EQ(edit->size, "1792x1024");
  // Here the comma follows the object instead of standing inside it, and the parse fails.
  EXPECT_FALSE(parse_image_directive(R"({"prompt":"p"},)", "s"));

  // Echoed prompt lines and long English lines leave the visible text.
  const std::string prompt = "A red fox standing in fresh snow at dawn, soft light";
  auto echo = split_image_directive("好的\n" + prompt +
                                        "\nThis is a long English description of the scene\n```image\n{\"prompt\":\"" +
                                        prompt + "\"}\n```",
                                    "1024x1024");
  EXPECT_EQ(echo.visible_text, "好的");
}

TEST(WorkbenchOrchestrate, Intent) {
  const std::optional<std::string> none;
  const std::optional<std::string> latest = std::string(64, 'a');
  // A greeting asks for no image, which is an empty list and not an error, even though an earlier
  // image exists.
  auto only_chat = detect_image_intent({}, "你好", false, none, latest, "1024x1024", false);
  ASSERT_TRUE(only_chat);
  EXPECT_TRUE(only_chat->empty());
  auto forced = detect_image_intent({}, "你好", true, none, none, "1024x1024", false);
  ASSERT_EQ(forced->size(), 1U);
  EXPECT_EQ((*forced)[0].action, "generate");
  EXPECT_EQ((*forced)[0].prompt, "你好");
  // The text means "change it to blue". With an earlier image it becomes an edit of that image;
  // without one it falls back to generate.
  auto change = detect_image_intent({}, "改成蓝色", false, none, latest, "1024x1024", false);
  EXPECT_EQ((*change)[0].action, "edit");
  EXPECT_EQ((*change)[0].reference_asset_id, latest);
  EXPECT_EQ((*detect_image_intent({}, "改成蓝色", false, none, none, "1024x1024", false))[0].action, "generate");
  // The same text gives edit or generate depending on the last argument alone.
  EXPECT_EQ((*detect_image_intent({}, "draw it and make it blue", false, none, latest, "s", true))[0].action, "edit");
  EXPECT_EQ((*detect_image_intent({}, "draw it and make it blue", false, none, latest, "s", false))[0].action,
            "generate");
  EXPECT_TRUE(detect_image_intent({}, "make it blue", false, none, latest, "s", true)->empty());
  const std::optional<std::string> reference = std::string(64, 'b');
  // An explicit reference turns a generate directive into an edit and wins over the latest image;
  // the empty size is filled from the size argument.
  auto referenced = detect_image_intent({{"generate", "p", ""}}, "x", false, reference, latest, "s", false);
  EXPECT_EQ((*referenced)[0].action, "edit");
  EXPECT_EQ((*referenced)[0].reference_asset_id, reference);
  EXPECT_EQ((*referenced)[0].size, "s");
  // Unlike the text above, an edit directive with no image to work on is an error and does not
  // fall back to generate.
  EXPECT_EQ(detect_image_intent({{"edit", "p", "s"}}, "x", false, none, none, "s", false).error(),
            WorkbenchErrorKind::kNoReference);
  // 20,481 is 20 x 1,024 + 1 bytes of prompt.
  EXPECT_EQ(
      detect_image_intent({{"generate", std::string(20'481, 'p'), "s"}}, "x", false, none, none, "s", false).error(),
      WorkbenchErrorKind::kInputTooLarge);
}

}  // namespace
}  // namespace lorq::workbench
