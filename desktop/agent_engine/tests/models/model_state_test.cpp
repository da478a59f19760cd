#include "models/model_state.hpp"

#include <gtest/gtest.h>

#include <lorq/contract/digest.hpp>

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine {
namespace {

using contract::testing::mode_of;
using contract::testing::put_file;
using contract::testing::ScratchDir;

std::optional<std::string> state_fake_mac(std::string_view path, std::string_view content) {
  return contract::sha256_hex(std::string(path) + '\0' + std::string(content)).substr(0, 43);
}

const std::string kCanonical =
    R"({"agents":{"claude":{"files":[{"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"}],)"
    R"("model_config":{},"owned_paths":["env.A","env.B"]}},"key_generation":"g1","version":1})";

std::string read_error(const ScratchDir& dir, const std::string& content, std::string_view generation = "g1") {
  put_file(dir / "last-applied-model-config.json", content, 0644);
  auto read = read_model_state(state_fake_mac, dir.path(), generation);
  return read ? "" : read.error().message;
}

TEST(ModelState, CanonicalBytesOnly) {
  ScratchDir dir;
  auto absent = read_model_state(state_fake_mac, dir.path(), "g1");
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->state.agents.empty());
  EXPECT_EQ(absent->state.key_generation, "g1");
  EXPECT_FALSE(absent->revision.exists);

  EXPECT_EQ(read_error(dir, kCanonical), "");
  EXPECT_EQ(mode_of(dir / "last-applied-model-config.json"), 0600u);
  auto read = read_model_state(state_fake_mac, dir.path(), "g1");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->content.view(), kCanonical);
  EXPECT_EQ(encode_model_state(read->state), kCanonical);

  EXPECT_EQ(read_error(dir, kCanonical + "\n"), "Agent model state is not canonical");
  EXPECT_EQ(read_error(dir, ""), "Agent model state is invalid");
}

TEST(ModelState, Refusals) {
  ScratchDir dir;
  auto with = [&](std::string from, std::string to) {
    std::string text = kCanonical;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string refused[] = {
      with(R"("version":1)", R"("version":2)"),
      with(R"("version":1)", R"("version":"1")"),
      with(R"("version":1)", R"("version":1.0)"),
      with(R"("version":1})", R"("version":1,"z":0})"),
      with(R"("claude")", R"("Claude")"),
      with(R"(["env.A","env.B"])", R"(["env.B","env.A"])"),
      with(R"(["env.A","env.B"])", R"(["env.A","env.A"])"),
      with(R"(["env.A","env.B"])", R"(["env.A "])"),
      with(R"("/h/.claude)", R"("h/.claude)"),
      with(R"("absent")", R"("")"),
      with(R"("model_config":{})", R"("model_config":null)"),
  };
  for (const auto& text : refused) EXPECT_EQ(read_error(dir, text), "Agent model state is invalid") << text;
  EXPECT_EQ(read_error(dir, kCanonical, "g2"), "Agent model state is invalid");
  EXPECT_EQ(read_error(dir, with(R"(["env.A","env.B"])", "[]")), "");
}

// Whether our first write made the file, and the folders it made for it: kept beside the
// older members, which a record of an earlier version holds alone.
TEST(ModelState, TheFileOurWriteCreatedAndItsFolders) {
  ScratchDir dir;
  const std::string file = R"({"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"})";
  auto with_file = [&](const std::string& one) {
    std::string text = kCanonical;
    text.replace(text.find(file), file.size(), one);
    return text;
  };
  const std::string created =
      R"({"created":true,"created_dirs":["/h/.claude"],"path":"/h/.claude/settings.json","revision_mac":"absent",)"
      R"("role":"config"})";
  ASSERT_EQ(read_error(dir, with_file(created)), "");
  auto read = read_model_state(state_fake_mac, dir.path(), "g1");
  ASSERT_TRUE(read.has_value());
  const auto& record = read->state.agents.at(lorq::agent::Agent::kClaude).files.at(0);
  EXPECT_TRUE(record.created);
  EXPECT_EQ(record.created_dirs, std::vector<std::string>{"/h/.claude"});
  EXPECT_EQ(encode_model_state(read->state), with_file(created));
  EXPECT_EQ(read_error(dir, with_file(R"({"created":true,"path":"/h/.claude/settings.json","revision_mac":"absent",)"
                                      R"("role":"config"})")),
            "");
  // An earlier record, without the fact, reads as it always did.
  ASSERT_EQ(read_error(dir, kCanonical), "");
  read = read_model_state(state_fake_mac, dir.path(), "g1");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->state.agents.at(lorq::agent::Agent::kClaude).files.at(0).created);

  const std::string refused[] = {
      R"({"created":false,"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"})",
      R"({"created":"yes","path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"})",
      R"({"created":true,"created_dirs":[],"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"})",
      R"({"created":true,"created_dirs":["h"],"path":"/h/.claude/settings.json","revision_mac":"absent",)"
      R"("role":"config"})",
      R"({"created_dirs":["/h/.claude"],"path":"/h/.claude/settings.json","revision_mac":"absent","role":"config"})",
  };
  for (const auto& one : refused) EXPECT_EQ(read_error(dir, with_file(one)), "Agent model state is invalid") << one;
}

}  // namespace
}  // namespace lorq::agent_engine
