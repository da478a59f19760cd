/*
 * Checks the helpers that prepare log text for display: taking the last lines of a text, joining
 * two batches of lines that may overlap, shortening a failure report and splitting a path into
 * printable parts. Each check passes values built in memory straight to a helper and compares the
 * whole result, so dropped, doubled or reordered lines all fail. The tests share no state and can
 * run in any order.
 */
#include <lorq/manager/log_lines.hpp>

#include <gtest/gtest.h>

namespace lorq::manager {
namespace {

using Lines = std::vector<std::string>;

// Line ends that close the text add no empty lines and use up none of the count: "1\n2\n3\n4\n5\n"
// with count 2 gives "4" and "5". Empty lines at the front or in the middle do stay, so "\nx"
// gives "" and "x".
TEST(TailLogLines, Table) {
  struct Case {
    std::string text;
    std::size_t count;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"a\r\nb\r\n\r\n", 5, {"a", "b"}},
      {"\r\n\n\r\r\n", 5, {}},
      {"", 5, {}},
      {"a\n\nb", 5, {"a", "", "b"}},
      {"a\nb", 0, {}},
      {"1\n2\n3\n4\n5\n", 2, {"4", "5"}},
      {"1\n2\n3", 3, {"1", "2", "3"}},
      {"\nx", 5, {"", "x"}},
      {"a\r\r\nb\r", 5, {"a", "b"}},
      // A carriage return inside a line stays; only trailing ones go.
      {"a\rb\n", 5, {"a\rb"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tail_log_lines(c.text, c.count), c.expected) << '"' << c.text << "\" count " << c.count;
  }
}

TEST(TailLogLines, CutsLongLinesAtTheLimit) {
  auto lines = tail_log_lines(std::string(5000, 'x'), 5);
  ASSERT_EQ(lines.size(), 1U);
  // The marker comes on top of the 4096 kept bytes, so a cut line is 4107 bytes long.
  EXPECT_EQ(lines[0], std::string(4096, 'x') + "[truncated]");

  // A line of exactly the limit stays whole.
  EXPECT_EQ(tail_log_lines(std::string(4096, 'y') + "\n", 1), Lines{std::string(4096, 'y')});

  // The cut never splits a character: "é" (two bytes) straddling byte 4096 goes whole.
  std::string text = std::string(4095, 'z') + "\xC3\xA9" + "tail";
  EXPECT_EQ(tail_log_lines(text, 1), Lines{std::string(4095, 'z') + "[truncated]"});
}

TEST(TailLogLines, WithoutALimitGivesEveryLine) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + "\n";
  // SIZE_MAX stands for no limit, so arithmetic on the count must not wrap: adding 1 to it would
  // give 0.
  auto lines = tail_log_lines(text, SIZE_MAX);
  ASSERT_EQ(lines.size(), 300U);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 299");
}

// An overlap is an end of `earlier` that equals the start of `later`, and it is kept once. The
// limit then keeps the newest lines: a, b, c with b, c, d joins to a, b, c, d, and limit 2 leaves
// c, d.
TEST(MergeLogLines, Table) {
  struct Case {
    Lines earlier;
    Lines later;
    std::size_t limit;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "c"}, {"b", "c", "d"}, 10, {"a", "b", "c", "d"}},
      {{"a", "b"}, {"c", "d"}, 10, {"a", "b", "c", "d"}},
      {{"a", "b"}, {"a", "b"}, 10, {"a", "b"}},
      {{"a", "b", "c"}, {"b", "c", "d"}, 2, {"c", "d"}},
      // The largest overlap is tried first; y, x differs from x, y, so only x overlaps.
      {{"x", "y", "x"}, {"x", "y", "z"}, 10, {"x", "y", "x", "y", "z"}},
      {{}, {"a"}, 10, {"a"}},
      {{"a"}, {}, 10, {"a"}},
      {{"a", "b"}, {"c"}, 0, {}},
      // Overlap compares whole lines byte for byte.
      {{"a", "b "}, {"b", "c"}, 10, {"a", "b ", "b", "c"}},
      {{"a", "b", "c"}, {"a", "b", "c", "d"}, 3, {"b", "c", "d"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_log_lines(c.earlier, c.later, c.limit), c.expected);
  }
}

TEST(TailFailureLines, KeepsTheFailureMessageInFront) {
  Lines lines = {"stage=log_open code=ROUTER_START_FAILED"};
  for (int i = 1; i <= 10; ++i) lines.push_back("log " + std::to_string(i));

  // The message counts towards the limit, so 3 leaves room for the two newest lines.
  EXPECT_EQ(tail_failure_lines(lines, lines[0], 3), (Lines{lines[0], "log 9", "log 10"}));
  EXPECT_EQ(tail_failure_lines(lines, lines[0], 1), (Lines{lines[0]}));
  EXPECT_EQ(tail_failure_lines(lines, lines[0], 0), Lines{});
  // The list holds 11 lines, message included, so from this limit on it comes back whole, without
  // a second copy of the message.
  EXPECT_EQ(tail_failure_lines(lines, lines[0], 11), lines);
  EXPECT_EQ(tail_failure_lines(lines, lines[0], 50), lines);
  // Another first line is not kept.
  EXPECT_EQ(tail_failure_lines(lines, "something else", 3), (Lines{"log 8", "log 9", "log 10"}));
}

// The root is a part of its own, doubled and trailing slashes add none, and "." and ".." stay
// unresolved. Bytes that are not valid UTF-8 become U+FFFD; the unfinished sequence E2 82 gives a
// single one.
TEST(PathComponentTexts, Table) {
  struct Case {
    std::string path;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"2026-03-01/14-05-09.log", {"2026-03-01", "14-05-09.log"}},
      {"/var/log/lorq", {"/", "var", "log", "lorq"}},
      {"./a/./b/../c", {".", "a", "b", "..", "c"}},
      {"a//b/", {"a", "b"}},
      {"/", {"/"}},
      {"", {}},
      {"bad\xFF"
       "name/ok",
       {"bad\xEF\xBF\xBD"
        "name",
        "ok"}},
      {"cut\xE2\x82", {"cut\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_component_texts(std::filesystem::path(c.path)), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace lorq::manager
