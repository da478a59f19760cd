#include "base/file_reading.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine {
namespace {

namespace fs = std::filesystem;
using contract::testing::put_file;
using contract::testing::ScratchDir;

TEST(ReadFileCapped, ReadsUpToTheCapAndRefusesOneByteMore) {
  ScratchDir dir;
  put_file(dir / "exact", std::string(kMaxAgentFileBytes, 'a'));
  put_file(dir / "over", std::string(kMaxAgentFileBytes + 1, 'a'));

  auto exact = read_file_capped(dir / "exact");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), kMaxAgentFileBytes);

  auto over = read_file_capped(dir / "over");
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(is_file_too_large(over.error()));
}

TEST(ReadFileCapped, RefusesWhatIsNotARegularFileWithoutBlocking) {
  ScratchDir dir;
  put_file(dir / "real", "{}");
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_TRUE(read_file_capped(dir / "missing").error().is_not_found());
  EXPECT_TRUE(read_file_capped(dir / "link").error().is_os(ELOOP));
  EXPECT_TRUE(read_file_capped(dir / "folder").error().is_os(EISDIR));
  // A FIFO without a writer would block a plain open; it is refused at once.
  EXPECT_TRUE(read_file_capped(dir / "fifo").error().is_os(EINVAL));
  EXPECT_EQ(read_file_capped(dir / "real")->view(), "{}");
}

TEST(StripJsonc, Cases) {
  // The verdicts are opencode's JSONC rules: a comment counts as one space, a line comment
  // ends at CR or LF, and a comma with only space and comments before `]` or `}` is allowed,
  // but not one alone in `[]` or `{}`. A result that is not JSON is refused later.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", ""},
      {R"({"url": "http://x//y"})", R"({"url": "http://x//y"})"},
      {"[1, 2, ]", "[1, 2 ]"},
      {"{\"a\": 1,\n}", "{\"a\": 1\n}"},
      // A trailing comma with comments after it, before the bracket.
      {"{ \"theme\": \"dark\", // my theme\n }", "{ \"theme\": \"dark\"  \n }"},
      {"[1, /* a */ /* b */ ]", "[1     ]"},
      {"[1, // a\r\n]", "[1  \r\n]"},
      // A comment between two tokens keeps them apart.
      {"{\"a\":1/**/2}", "{\"a\":1 2}"},
      {"1 /* c */2", "1  2"},
      // No value before the comma: the comma stays, and the result is not JSON.
      {"[,]", "[,]"},
      {"{,}", "{,}"},
      {"[ /* c */ , ]", "[   , ]"},
      {"[1,,]", "[1,,]"},
      {"[1,", "[1,"},
      {"[1, ", "[1, "},
      {"[1, /* open", std::nullopt},
      {R"({"a": "say \"hi\" // no"})", R"({"a": "say \"hi\" // no"})"},
      {R"({"a": "\\"})", R"({"a": "\\"})"},
      {R"({"a": "x,]"})", R"({"a": "x,]"})"},
      {"{\"a\": \"open", std::nullopt},
      {"{/* never closed", std::nullopt},
      {"1 /*/ still open", std::nullopt},
      {"1 // tail", "1  "},
      // A line comment ends at CR as well as at LF; the line break stays.
      {"1 // c\r\n2", "1  \r\n2"},
      {"1 // c\r2", "1  \r2"},
      {"1 /", "1 /"},
      {"a/b", "a/b"},
      {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_jsonc(c.in), c.out) << c.in;
    // Where the look without a copy says the text stays, stripping gives it back.
    if (jsonc_keeps_text(c.in)) {
      EXPECT_EQ(c.out, c.in) << c.in;
    }
  }
}

// The look the read-back takes instead of stripping: true only for a text strip_jsonc
// gives back unchanged, so the encoders' texts pass without a copy.
TEST(JsoncKeepsText, Cases) {
  struct Case {
    std::string in;
    bool keeps;
  };
  const Case cases[] = {
      {"", true},
      {"{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}\n", true},
      {R"({"url":"http://x//y","c":"/* no */"})", true},
      {R"({"a":"say \"hi\" // no"})", true},
      {R"({"a":"\\"})", true},
      {R"({"a":"x,]","b":"x, }"})", true},
      {"a/b", true},
      {"1 /", true},
      {"\xEF\xBB\xBF{}", true},
      {"1 // tail", false},
      {"{\"a\":1/**/}", false},
      {"[1, 2, ]", false},
      {"{\"a\": 1,\n}", false},
      {"[1, /* a */ ]", false},
      {"{\"a\": \"open", false},
      {R"({"a":"\"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonc_keeps_text(c.in), c.keeps) << c.in;
    if (c.keeps) {
      EXPECT_EQ(strip_jsonc(c.in), c.in) << c.in;
    }
  }
}

TEST(ParseJsonObject, Cases) {
  struct Case {
    std::string in;
    std::optional<std::string> sorted;
  };
  std::string deep_ok = std::string(126, '[') + std::string(126, ']');
  std::string too_deep = std::string(127, '[') + std::string(127, ']');
  const Case cases[] = {
      {"{}", "{}"},
      {"\xEF\xBB\xBF{}", "{}"},
      {" {\"b\": 1, \"a\": {\"d\": 2, \"c\": 3}} \r\n", R"({"a":{"c":3,"d":2},"b":1})"},
      {R"({"a": 1, "a": 2})", R"({"a":2})"},
      {R"({"n": 18446744073709551615, "m": -9223372036854775808})",
       R"({"m":-9223372036854775808,"n":18446744073709551615})"},
      {"{\"x\": " + deep_ok + "}", "{\"x\":" + deep_ok + "}"},
      {"{\"x\": " + too_deep + "}", std::nullopt},
      {"[]", std::nullopt},
      {"\"text\"", std::nullopt},
      {"{} x", std::nullopt},
      {"{,}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_object(c.in);
    if (!c.sorted) {
      EXPECT_FALSE(parsed.has_value()) << c.in.substr(0, 40);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.in.substr(0, 40);
    EXPECT_EQ(contract::to_compact(*parsed), *c.sorted);
  }
}

// What the reader of users' files must give: the contract's strict reader (no repeated-name
// refusal, 127 levels) with every number as its text and every object's members sorted, the
// last of a repeated name kept.
contract::Json reference_value(const contract::JsonNode& node) {
  using Type = contract::JsonNode::Type;
  switch (node.type) {
    case Type::kNull:
      return nullptr;
    case Type::kBoolean:
      return node.boolean;
    case Type::kInteger:
    case Type::kUnsigned:
    case Type::kFloat:
      return json_number_text(node.text);
    case Type::kString:
      return node.text;
    case Type::kArray: {
      contract::Json array = contract::Json::array();
      for (const auto& item : node.items) array.push_back(reference_value(item));
      return array;
    }
    case Type::kObject: {
      std::vector<std::size_t> order(node.members.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return node.members[a].first < node.members[b].first; });
      contract::Json object = contract::Json::object();
      for (std::size_t k = 0; k < order.size(); ++k) {
        if (k + 1 < order.size() && node.members[order[k + 1]].first == node.members[order[k]].first) continue;
        const auto& [name, member] = node.members[order[k]];
        json_member_list(object).emplace_back(name, reference_value(member));
      }
      return object;
    }
  }
  return nullptr;
}

std::optional<contract::Json> reference_read(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  contract::JsonReadOptions options;
  options.refuse_duplicate_keys = false;
  auto node = contract::read_json_node(text, options);
  if (!node) return std::nullopt;
  return reference_value(*node);
}

// The one-pass reader of users' files takes exactly the texts the strict reader takes and
// gives the same value: at each edge of the grammar, and for every byte of every seed of the
// JSON corpus replaced by bytes that break or bend it.
TEST(ParseJsonAsWritten, TakesWhatTheStrictReaderTakes) {
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  // 40 members in falling order of their names, every fourth name given again.
  std::string many_members = "{";
  for (int i = 40; i > 0; --i) {
    many_members += "\"k" + std::to_string(i % 4 == 0 ? 4 : i) + "\":" + std::to_string(i) + (i > 1 ? "," : "}");
  }
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  std::vector<std::string> values = {
      "0",
      "-0",
      "01",
      "1.",
      ".5",
      "1e",
      "1e+",
      "1E-2",
      "-",
      "--1",
      "+1",
      "1e400",
      "-1e400",
      "1e-400",
      std::string(400, '9'),
      std::string(300, '9'),
      "18446744073709551616",
      "-9223372036854775809",
      "1.5e308",
      "\"\\u00e9\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"",
      "\"\\udc00\"",
      "\"\\ud83dx\"",
      "\"\\ud83d\\u0041\"",
      "\"\x01\"",
      "\"\x7F\"",
      "\"\xC0\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xE2\x82\"",
      "\"caf\xC3\xA9\"",
      "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u00G0\"",
      "\"\\u0000\"",
      "\"open",
      "true",
      "false",
      "null",
      "tru",
      "nul",
      "True",
      "[1,]",
      "[,1]",
      "[1 2]",
      "[]",
      "{}",
      deep,
      too_deep,
      R"({"b":1,"a":2,"b":3})",
      // Repeated names out of order, in an object sorted in place and in one past that size.
      R"({"c":1,"a":2,"c":3,"b":4,"a":5,"c":6,"b":{"y":1,"x":2,"y":3}})",
      many_members,
      R"({"a" 1})",
      R"({"a":1,})",
      R"({1:2})",
      "[\f]",
      "[\xC2\xA0]",
      std::string("[1]\0", 4),
  };
  std::vector<std::string> texts;
  for (const auto& value : values) {
    texts.push_back("{\"v\": " + value + "}");
    texts.push_back(value);
    // The same value in a member a partial read leaves out.
    texts.push_back("{\"w\": " + value + ", \"v\": 0}");
  }
  texts.push_back("\xEF\xBB\xBF\xEF\xBB\xBF{}");
  texts.push_back(" \t\r\n{} \t\r\n");
  for (const auto& entry : fs::directory_iterator(LORQ_JSON_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (entry.path().extension() == ".jsonc") seed = strip_jsonc(seed).value_or(seed);
    texts.push_back(seed);
    // Every byte of the short seeds; of a long one (the deep seed) every eleventh.
    const std::size_t step = seed.size() > 256 ? 11 : 1;
    for (std::size_t i = 0; i < seed.size(); i += step) {
      texts.push_back(seed.substr(0, i));
      for (const char c : std::string_view("\"\\,:}]0e-.\n\x80\xC3\x00", 14)) {
        std::string changed = seed;
        changed[i] = c;
        texts.push_back(std::move(changed));
      }
    }
  }
  for (const auto& text : texts) {
    const auto expected = reference_read(text);
    const auto got = parse_json_as_written(text);
    ASSERT_EQ(got.has_value(), expected.has_value()) << text.substr(0, 80);
    if (got) {
      ASSERT_EQ(*got, *expected) << text.substr(0, 80);
    }
    EXPECT_EQ(parse_json_object_as_written(text).has_value(), expected && expected->is_object()) << text.substr(0, 80);
    // Members left out are read as strictly: the same texts pass, and of an object only the
    // named members remain.
    static const std::vector<std::string_view> kNames = {"v", "model"};
    const auto some = parse_json_members_as_written(text, kNames);
    ASSERT_EQ(some.has_value(), expected.has_value()) << text.substr(0, 80);
    if (some && expected->is_object()) {
      contract::Json want = contract::Json::object();
      for (const auto& [name, value] : expected->items()) {
        if (name == "v" || name == "model") json_member_list(want).emplace_back(name, value);
      }
      ASSERT_EQ(*some, want) << text.substr(0, 80);
    } else if (some) {
      ASSERT_EQ(*some, *expected) << text.substr(0, 80);
    }
  }
}

TEST(ProbePathAncestry, Cases) {
  ScratchDir dir;
  put_file(dir / "file", "x");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  put_file(dir / "protected", "x");
  ::chmod((dir / "protected").c_str(), 0444);
  fs::create_symlink(dir / "file", dir / "link");

  EXPECT_TRUE(probe_path_ancestry(dir / "file"));
  // Not writable by its mode, for root as well; a link is never written through.
  EXPECT_FALSE(probe_path_ancestry(dir / "protected"));
  EXPECT_FALSE(probe_path_ancestry(dir / "link"));
  EXPECT_FALSE(probe_path_ancestry(dir / "folder"));
  EXPECT_FALSE(probe_path_ancestry(dir / "fifo"));
  EXPECT_TRUE(probe_path_ancestry(dir / "missing.json"));
  EXPECT_TRUE(probe_path_ancestry(dir / "a" / "b" / "missing.json"));
  // The nearest existing ancestor is a file: nothing can be created below it.
  EXPECT_FALSE(probe_path_ancestry(dir / "file" / "below.json"));
  EXPECT_FALSE(probe_path_ancestry("relative-without-parent.json"));
}

TEST(InspectTargetPath, Cases) {
  using R = TargetPathReason;
  ScratchDir dir;
  put_file(dir / "settings.json", "{}");
  fs::create_symlink(dir / "settings.json", dir / "link.json");
  fs::create_symlink(dir / "nowhere", dir / "dangling.json");
  fs::create_directory(dir / "folder.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  put_file(dir / "read-only.json", "{}");
  ::chmod((dir / "read-only.json").c_str(), 0444);
  // Another user's file in a folder of ours: a rename would replace it. Only root can make one.
  const bool foreign = ::geteuid() == 0;
  put_file(dir / "foreign.json", "{}");
  if (foreign) {
    ASSERT_EQ(::chown((dir / "foreign.json").c_str(), 65534, 65534), 0);
  }
  struct Case {
    fs::path path;
    bool exists;
    std::vector<R> reasons;
    std::string link_target;
  };
  std::vector<Case> cases = {
      {dir / "settings.json", true, {}, ""},
      {dir / "missing.json", false, {}, ""},
      {dir / "missing" / "settings.json", false, {R::kParentUnavailable}, ""},
      {dir / "link.json", true, {R::kLink}, (dir / "settings.json").string()},
      {dir / "dangling.json", true, {R::kLink}, (dir / "nowhere").string()},
      {dir / "folder.json", true, {R::kNonRegular}, ""},
      {dir / "fifo.json", true, {R::kNonRegular}, ""},
      {dir / "read-only.json", true, {R::kNotWritable}, ""},
      // Below a plain file (ENOTDIR): missing, as the path cannot exist, with no usable parent.
      {dir / "settings.json" / "x.json", false, {R::kParentUnavailable}, ""},
  };
  if (foreign) cases.push_back({dir / "foreign.json", true, {R::kNotWritable}, ""});
  for (const auto& c : cases) {
    auto state = inspect_target_path(c.path);
    EXPECT_EQ(state.path, c.path.string());
    EXPECT_EQ(state.exists, c.exists) << c.path;
    EXPECT_EQ(state.reasons, c.reasons) << c.path;
    EXPECT_EQ(state.link_target, c.link_target) << c.path;
  }
  // Looking never changes what is looked at.
  EXPECT_EQ(fs::status(dir / "read-only.json").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(fs::read_symlink(dir / "link.json"), dir / "settings.json");
}

// The write takes its preparation's object only for the very bytes the preparation read,
// read the same way (stripped of JSONC comments or not), once; anything else is read afresh.
TEST(JsonHandoff, ServesAKeptObjectOnlyForTheSameBytesReadTheSameWayOnce) {
  const std::string settings = R"({"theme":"dark"})";
  const std::string jsonc = "{\"model\": \"a\" // mine\n}";
  struct Case {
    const char* name;
    std::string later;   // what the write read
    bool stripped;       // how it reads it
    const char* served;  // the name of the kept object it is given, or "" for none
  };
  const Case cases[] = {
      {"same bytes", settings, false, "settings"},
      {"same JSONC bytes, stripped", jsonc, true, "jsonc"},
      {"same bytes read the other way", settings, true, ""},
      {"same JSONC bytes, not stripped", jsonc, false, ""},
      {"one byte more", settings + "\n", false, ""},
      {"one byte changed", R"({"theme":"Dark"})", false, ""},
      {"a prefix", settings.substr(0, settings.size() - 1), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonHandoff handoff;
    // Objects no reading of the kept bytes gives, to tell them from a fresh reading.
    handoff.keep(contract::SecureBuffer(std::string_view(settings)), false, contract::Json{{"kept", "settings"}});
    handoff.keep(contract::SecureBuffer(std::string_view(jsonc)), true, contract::Json{{"kept", "jsonc"}});
    auto first = handoff.take(c.later, c.stripped);
    if (std::string_view(c.served).empty()) {
      EXPECT_FALSE(first.has_value());
      continue;
    }
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["kept"], c.served);
    EXPECT_FALSE(handoff.take(c.later, c.stripped).has_value());
  }
  JsonHandoff empty;
  EXPECT_FALSE(empty.take(settings, false).has_value());
}

}  // namespace
}  // namespace lorq::agent_engine
