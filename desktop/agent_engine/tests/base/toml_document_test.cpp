/*
 * Feeds TOML text to the reader and checks which texts it takes, then writes the resulting trees
 * and reads them back. The limits are tested on both sides: input size, output size and a nesting
 * depth of 128. Written text must give the same data when read again, which same_toml_data judges
 * more strictly than ordinary comparison does for floats. The final test covers the handoff that
 * passes an already parsed table from one reading to the next.
 */
#include "base/toml_document.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace lorq::agent_engine {
namespace {

// A valid document of exactly `size` bytes: one pair, then a comment that fills the rest.
std::string document_of_size(std::size_t size) {
  // The fixed start takes 13 bytes and the closing newline one, so size must be at least 14. Below
  // that the unsigned subtraction wraps round to a huge count.
  std::string text = "model = \"m\"\n#";
  text.append(size - text.size() - 1, 'c');
  text.push_back('\n');
  return text;
}

TEST(ParseTomlDocument, SizeGate) {
  auto exact = parse_toml_document(document_of_size(kMaxTomlInputBytes));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ((*exact)["model"].value<std::string>(), "m");
  // The longer document is just as valid, with one more byte of comment, so its size alone can be
  // the reason for the refusal.
  EXPECT_FALSE(parse_toml_document(document_of_size(kMaxTomlInputBytes + 1)).has_value());
}

TEST(ParseTomlDocument, RefusesInvalidInputWithoutAReason) {
  const std::string refused[] = {
      "model = \"m\" # caf\xC3 broken\n",  // valid TOML, but a stray byte in a comment
      "a = 1\na = 2\n",                    // repeated key
      "a = \n",                            // syntax
      "[t]\nx = 1\n[t]\ny = 2\n",          // table defined twice
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_toml_document(text).has_value()) << text;
  // Empty text is a valid document: it gives a table without members, not a refusal.
  auto empty = parse_toml_document("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(SerializeTomlDocument, RewritesInAscendingOrderWithoutComments) {
  const std::string source =
      "# user's notes\n"
      "zeta = 1 # trailing\n"
      "model = \"gpt\"\n"
      "alpha = [1, 2]\n"
      "[profiles.z]\nk = true\n"
      "[profiles.a]\nk = false\n";
  auto table = parse_toml_document(source);
  ASSERT_TRUE(table.has_value());
  auto text = serialize_toml_document(*table);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->find('#'), std::string::npos);
  EXPECT_LT(text->find("alpha"), text->find("model"));
  EXPECT_LT(text->find("model"), text->find("zeta"));
  // Ascending order holds among the plain pairs and among the sections separately. The sections
  // come after the pairs, so profiles follows zeta although p sorts before z.
  EXPECT_LT(text->find("zeta"), text->find("profiles"));
  EXPECT_LT(text->find("profiles.a"), text->find("profiles.z"));
  auto again = parse_toml_document(*text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *table);
}

TEST(SerializeTomlDocument, OutputCap) {
  // Find the writer's overhead for one string pair, then aim at the cap exactly.
  auto written_size = [](std::size_t value_size) {
    TomlTable table;
    table.insert("k", std::string(value_size, 'v'));
    return serialize_toml_document(table);
  };
  auto probe = written_size(10);
  ASSERT_TRUE(probe.has_value());
  // What is left after taking off the ten characters of the value is the key, the equals sign, the
  // quotes and the line end. That stays the same for any length of this value, as "v" needs no
  // escape, so cap minus overhead lands on the cap exactly.
  const std::size_t overhead = probe->size() - 10;

  auto exact = written_size(kMaxTomlOutputBytes - overhead);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), kMaxTomlOutputBytes);
  auto over = written_size(kMaxTomlOutputBytes - overhead + 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), kTomlOutputTooLarge);
}

// A tree whose text would not read back as the same tree (here one nested past the
// reader's bound, as a merge into a deep file could make it) is refused, never handed on
// to replace the user's file.
TEST(SerializeTomlDocument, ATreeThatWouldNotReadBackIsRefused) {
  TomlTable table;
  toml::table* at = &table;
  // Each round inserts an empty table under "k" and steps into it. The pointer stays good because
  // later inserts go into the new table, not the one that holds it. With "v" the tree ends 131
  // levels deep.
  for (int i = 0; i < 130; ++i) at = at->insert("k", toml::table{}).first->second.as_table();
  at->insert("v", 1);
  auto text = serialize_toml_document(table);
  ASSERT_FALSE(text.has_value());
  // The caller gets the error for a failed read-back, not kTomlTooDeep, which the reader gives for
  // a text that is nested too far.
  EXPECT_EQ(text.error(), kTomlReadBackDiffers);
}

TEST(ReadTomlDocument, RefusesDeepNestingBeforeTheReaderSeesIt) {
  const auto repeat = [](std::string_view part, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += part;
    return text;
  };
  struct Case {
    std::string text;
    bool accepted;
  };
  // The depth of a value counts key segments and the arrays around it. 127 quoted segments and "a"
  // make 128 and pass; one more is refused. The array directly under x is at depth 1, so 128
  // brackets pass and 129 do not. The four long texts would overrun a reader that recurses once
  // per level, and the two with unclosed brackets are also bad syntax, yet depth is the error
  // expected.
  const Case cases[] = {
      {repeat("a.", 50'000) + "a = 1\n", false},
      {"[" + repeat("a.", 50'000) + "a]\n", false},
      {"x = " + repeat("[", 50'000) + "\n", false},
      {"x = " + repeat("{ a = ", 50'000) + "\n", false},
      {repeat("\"q\".", 127) + "a = 1\n", true},
      {repeat("\"q\".", 128) + "a = 1\n", false},
      {"[" + repeat("a.", 127) + "a]\n", true},
      {"x = " + repeat("[", 128) + repeat("]", 128) + "\n", true},
      {"x = " + repeat("[", 129) + repeat("]", 129) + "\n", false},
      // Brackets, dots and quotes inside strings and comments do not count.
      {"x = \"" + repeat("[.", 300) + "\" # " + repeat("{.", 300) + "\ny = '''" + repeat("[.'", 300) + "'''\n", true},
  };
  for (const auto& c : cases) {
    auto table = read_toml_document(c.text);
    EXPECT_EQ(table.has_value(), c.accepted) << c.text.substr(0, 80);
    // The length test picks out the four texts with 50,000 repeats. The two short refused ones,
    // 518 and 263 bytes long, are checked for refusal but not for its reason.
    if (!c.accepted && c.text.size() > 1000) {
      EXPECT_EQ(table.error(), kTomlTooDeep);
    }
  }
}

// The bound is on the depth in the tree, whatever mix of headers, dotted keys, arrays and
// inline tables reaches it; what reads within it writes and reads back the same.
TEST(ReadTomlDocument, DepthCountsHeadersKeysAndValuesTogetherAndWhatReadsWrites) {
  // Gives a key of that many segments: dotted(3) is "k.k.k".
  const auto dotted = [](std::size_t segments) {
    std::string key = "k";
    for (std::size_t i = 1; i < segments; ++i) key += ".k";
    return key;
  };
  const auto repeat = [](std::string_view part, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += part;
    return text;
  };
  // Arrays of tables inside each other: the n-th element lies 2n deep.
  const auto table_arrays = [&](std::size_t n) {
    std::string text;
    // A header such as [[k.k]] goes into the last element of the array k, so a further header adds
    // two levels, one for the array and one for its element.
    for (std::size_t i = 1; i <= n; ++i) text += "[[" + dotted(i) + "]]\n";
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // The cases come in pairs around 128. Header 100 and key 28 add up to 128. A table array at 126
  // puts its element at 127 and v at 128. Header 64 and key 56 place the first array at 120, so
  // the ninth lies at 128 and a tenth is too deep. In the mixed case 63 rounds of "[{ k = " leave
  // the next value at 127, where "[[]]" reaches 128. Table arrays move in steps of two, hence 128
  // and then 130.
  const Case cases[] = {
      {"header 100 + key 28", "[" + dotted(100) + "]\n" + dotted(28) + " = 1\n", true},
      {"header 100 + key 29", "[" + dotted(100) + "]\n" + dotted(29) + " = 1\n", false},
      {"header 100 + key 100", "[" + dotted(100) + "]\n" + dotted(100) + " = 1\n", false},
      {"table array 126 + key", "[[" + dotted(126) + "]]\nv = 1\n", true},
      {"table array 127 + key", "[[" + dotted(127) + "]]\nv = 1\n", false},
      {"header 64 + key 56 + 9 arrays",
       "[" + dotted(64) + "]\n" + dotted(56) + " = " + repeat("[", 9) + repeat("]", 9) + "\n", true},
      {"header 64 + key 56 + 10 arrays",
       "[" + dotted(64) + "]\n" + dotted(56) + " = " + repeat("[", 10) + repeat("]", 10) + "\n", false},
      {"key 100 + inline tables to 128", dotted(100) + " = " + repeat("{ k = ", 28) + "1" + repeat(" }", 28) + "\n",
       true},
      {"key 100 + inline tables to 129", dotted(100) + " = " + repeat("{ k = ", 29) + "1" + repeat(" }", 29) + "\n",
       false},
      {"array of inline tables to 128", "a = " + repeat("[{ k = ", 63) + "[[]]" + repeat(" }]", 63) + "\n", true},
      {"array of inline tables to 129", "a = " + repeat("[{ k = ", 63) + "[[[]]]" + repeat(" }]", 63) + "\n", false},
      {"sections in table arrays to 128", table_arrays(64), true},
      {"sections in table arrays to 130", table_arrays(65), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = read_toml_document(c.text);
    ASSERT_EQ(table.has_value(), c.accepted) << (table ? "" : table.error());
    if (!c.accepted) {
      EXPECT_EQ(table.error(), kTomlTooDeep);
      // A refused text leaves no table, so the write and read-back below must be skipped.
      continue;
    }
    auto text = serialize_toml_document(*table);
    ASSERT_TRUE(text.has_value()) << text.error();
    auto again = read_toml_document(*text);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(same_toml_data(*table, *again));
  }
}

// Shapes that broke the reader's own assumptions: each is an answer, never a crash or an
// assertion (this runs with the reader's assertions and the sanitizers on).
TEST(ReadTomlDocument, ReaderEdgeShapes) {
  struct Case {
    std::string_view text;
    bool accepted;
  };
  // Non-ASCII letters are refused in bare keys and bare values but taken inside quotes and
  // comments. Numbers out of range are refused, not rounded to infinity or wrapped: 2^63 fails
  // while -2^63, the lowest 64-bit integer, passes. A leading byte order mark is accepted. Its
  // literal is split in two because the "a" after \xBF would otherwise be read as another hex
  // digit of that escape.
  const Case cases[] = {
      {"2\xC3\xA9 = 1\n", false},
      {"\xC3\xA9 = 1\n", false},
      {"a = 2\xC3\xA9\n", false},
      {"a = [1, \xC3\xA9]\n", false},
      {"[\xC3\xA9]\n", false},
      {"a = \"\"\"x\\\xC3\xA9\"\"\"\n", false},
      {"a = \"\"\"x\\ \xC3\xA9\"\"\"\n", false},
      {"a = 1979-05-2\"\"\"7T0\xC3\xA9\"\"\"\n", false},
      {"a = 2'\xC3\xA9'\n", false},
      {"odt1 = 1979-05-27T:32:00Z\n", false},
      {"a = [1, 2x, 3]\n", false},
      {"a = { b = 0x }\n", false},
      {"a = [ 1979-05-27 07:32:00Z, 07:32:00.5, 1e5, -0.0, +inf, 0b1_0, true ]\n", true},
      {"a = {b1e=[1,}\n", false},
      {"a = [1,,2]\n", false},
      {"a = }\n", false},
      {"a = [ 1, # c\n 2, ]\n", true},
      {"[ =\n", false},
      {"[[ =]]\n", false},
      {"[[[a]]]\n", false},
      {"a = 1e999\n", false},
      {"a = -1e400\n", false},
      // A backslash with white space after it but more on its line, before a line-ending one.
      {"a = \"\"\"x\\ \\\n  \\\n\xC3\xA9\"\"\"\n", false},
      {"a = \"\"\"\\\n\\ \\\n\xC3\xA9\"\"\"\n", false},
      {"a = \"\"\"\\ \\\n\xC3\xA9\"\"\"\n", false},
      {"a = \"\"\"\\ x\"\"\"\n", false},
      {"a = 9223372036854775808\n", false},
      {"a = -9223372036854775808\n", true},
      {"a = \"\xC3\xA9\" # \xC3\xA9\n\"\xC3\xA9\" = '\xC3\xA9'\n", true},
      {"\xEF\xBB\xBF"
       "a = 1\n",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(read_toml_document(c.text).has_value(), c.accepted) << c.text;
}

// Values as tomllib reads them; a run of line-ending backslashes trims as one.
TEST(ReadTomlDocument, LineEndingBackslashesBeforeNonAsciiKeepTheValue) {
  // A backslash at the end of a line removes the line break and the white space up to the next
  // character, and blanks may stand between it and the break. An escaped \n after it is content
  // and stays. So does U+2003 in the last case, since TOML counts just space and tab as white
  // space.
  const struct {
    std::string_view text;
    std::string_view value;
  } cases[] = {
      {"a = \"\"\"x\\\n   \n  \xC3\xA9y\"\"\"\n", "x\xC3\xA9y"},
      {"a = \"\"\"x\\\n  z\"\"\"\n", "xz"},
      {"a = \"\"\"\\\n\\\n\xC3\xA9\"\"\"\n", "\xC3\xA9"},
      {"a = \"\"\"x\\\n \\\n \xC3\xA9\"\"\"\n", "x\xC3\xA9"},
      {"a = \"\"\"\\ \n\\ \n\xC3\xA9\"\"\"\n", "\xC3\xA9"},
      {"a = \"\"\"\\\n\\\n\\\n\xC3\xA9\"\"\"\n", "\xC3\xA9"},
      {"a = \"\"\"\\\r\n  \\\r\n\t\xC3\xA9\"\"\"\r\n", "\xC3\xA9"},
      {"a = \"\"\"\\\n\\n\xC3\xA9\"\"\"\n", "\n\xC3\xA9"},
      {"a = \"\"\"x\\\n\n  \\  \n\n \xC3\xA9y\\\n  \\\n\xE2\x80\x83z\"\"\"\n", "x\xC3\xA9y\xE2\x80\x83z"},
  };
  for (const auto& c : cases) {
    auto table = read_toml_document(c.text);
    ASSERT_TRUE(table.has_value()) << c.text << table.error();
    EXPECT_EQ((*table)["a"].value<std::string>(), std::string(c.value)) << c.text;
  }
}

// Each value written, read back and compared bit for bit, and the text shown for the
// forms that matter.
TEST(SerializeTomlDocument, ValuesReadBackExactly) {
  struct Case {
    std::string_view source;
    std::string_view written;
  };
  // Integers keep their base, with hex digits in lower case, but lose underscores. A string with a
  // backslash may be written in single quotes, while one that contains a single quote, a line
  // break or a control character gets double quotes and escapes. Whole floats keep ".0" or an
  // exponent, as they would read back as integers without it. The quoted keys come out sorted, the
  // empty one first.
  const Case cases[] = {
      {"[profiles.\"bob's\"]\nk = 1\n", "[profiles.\"bob's\"]\nk = 1\n"},
      {"\"tab\\tkey\" = 1\n\"line\\nkey\" = 2\n\"\" = 3\n", "\"\" = 3\n\"line\\nkey\" = 2\n\"tab\\tkey\" = 1\n"},
      {"a = \"Use '''fences'''\\nalways\"\n", "a = \"Use '''fences'''\\nalways\"\n"},
      {"a = \"\\nx\"\n", "a = \"\\nx\"\n"},
      {"a = \"\\n\\r\xF0\x9F\x98\x80\"\n", "a = \"\\n\\r\xF0\x9F\x98\x80\"\n"},
      {"a = 'C:\\Users\\me'\n", "a = 'C:\\Users\\me'\n"},
      {"a = \"q'\\\\\\u0001\\u007F\"\n", "a = \"q'\\\\\\u0001\\u007F\"\n"},
      {"a = -9223372036854775808\n", "a = -9223372036854775808\n"},
      {"a = 0xDEADbeef\nb = 0o17\nc = 0b101\nd = 1_000\n", "a = 0xdeadbeef\nb = 0o17\nc = 0b101\nd = 1000\n"},
      {"a = -0.0\nb = inf\nc = -inf\nd = nan\n", "a = -0.0\nb = inf\nc = -inf\nd = nan\n"},
      {"a = 5e-324\nb = 1.7976931348623157e308\nc = 1e22\nd = 100.0\n",
       "a = 5e-324\nb = 1.7976931348623157e+308\nc = 1e+22\nd = 100.0\n"},
      {"a = 1979-05-27T07:32:00.999999-07:30\nb = 1979-05-27T00:32:00Z\nc = 1979-05-27T00:32:00\n"
       "d = 1979-05-27\ne = 07:32:00.5\n",
       "a = 1979-05-27T07:32:00.999999-07:30\nb = 1979-05-27T00:32:00Z\nc = 1979-05-27T00:32:00\n"
       "d = 1979-05-27\ne = 07:32:00.5\n"},
  };
  for (const auto& c : cases) {
    auto table = read_toml_document(c.source);
    ASSERT_TRUE(table.has_value()) << c.source << table.error();
    auto text = serialize_toml_document(*table);
    ASSERT_TRUE(text.has_value()) << c.source << text.error();
    EXPECT_EQ(*text, c.written) << c.source;
    auto again = read_toml_document(*text);
    ASSERT_TRUE(again.has_value()) << *text;
    // Comparing the data as well as the text catches a value whose written form looks right but
    // reads back as another type or another float.
    EXPECT_TRUE(same_toml_data(*table, *again)) << *text;
  }
}

TEST(SerializeTomlDocument, LaysOutSectionsAsBefore) {
  const std::string source =
      "z = 1\na = { b = 1, c = { d = 2 } }\ne = {}\narr = [1, [2, 3], { x = 1 }]\n"
      "[[aot]]\np = 1\n[[aot]]\nq = { r = 1 }\n[[aot.sub]]\ns = 1\n"
      "[t.u]\nv = 1\n[w]\n[x.y.z]\n";
  auto table = read_toml_document(source);
  ASSERT_TRUE(table.has_value()) << table.error();
  auto text = serialize_toml_document(*table);
  ASSERT_TRUE(text.has_value()) << text.error();
  // Pairs come first, then the sections, then the arrays of tables, which is why aot stands last
  // although it sorts before t. Tables that were inline stay inline, and t and x get no header of
  // their own because they hold nothing but subtables. The indented aot.sub belongs to the second
  // element of aot.
  EXPECT_EQ(*text,
            "a = { b = 1, c = { d = 2 } }\narr = [ 1, [ 2, 3 ], { x = 1 } ]\ne = {}\nz = 1\n"
            "\n[t.u]\nv = 1\n\n[w]\n\n[x.y.z]\n"
            "\n[[aot]]\np = 1\n\n[[aot]]\nq = { r = 1 }\n\n    [[aot.sub]]\n    s = 1\n");
}

TEST(SerializeTomlDocument, LongArraysWrapButNeverInsideAnInlineTable) {
  toml::array long_array;
  for (int i = 0; i < 40; ++i) long_array.push_back("item");
  toml::table inner{{"list", long_array}};
  // The table is built in code, so nothing marks it as inline until this call; otherwise it would
  // be written as a section.
  inner.is_inline(true);
  TomlTable table;
  table.insert("list", long_array);
  table.insert("inline", std::move(inner));
  auto text = serialize_toml_document(table);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_NE(text->find("list = [\n    'item',\n"), std::string::npos) << *text;
  const std::size_t inline_line = text->find("inline = {");
  ASSERT_NE(inline_line, std::string::npos);
  // The first line break after the opening brace must be the one right behind the closing brace.
  // The match starts at the blank before the brace, so that break is two characters on. A wrapped
  // array inside would put a line break earlier.
  EXPECT_EQ(text->find('\n', inline_line), text->find(" }\n", inline_line) + 2) << *text;
}

TEST(SameTomlData, FloatsBitForBitAndTypes) {
  const auto one = [](auto value) {
    TomlTable table;
    table.insert("v", value);
    return table;
  };
  EXPECT_FALSE(same_toml_data(one(0.0), one(-0.0)));
  // NaN is the exception to the bitwise rule: its sign is ignored, and it equals itself here,
  // which == denies. Zeros do differ by sign, although == calls them equal.
  EXPECT_TRUE(same_toml_data(one(std::nan("")), one(-std::nan(""))));
  EXPECT_FALSE(same_toml_data(one(1.0), one(std::int64_t{1})));
  EXPECT_FALSE(same_toml_data(one(std::string("a")), one(std::string("a\n"))));
  // An inline table and a section with the same members are the same data; layout does not count.
  EXPECT_TRUE(same_toml_data(*read_toml_document("a = { b = [1, 2.5] }"), *read_toml_document("[a]\nb = [1, 2.5]")));
  EXPECT_FALSE(same_toml_data(*read_toml_document("a = { b = 1 }"), *read_toml_document("a = { b = 1, c = 2 }")));
}

TEST(CollectTableKeys, AscendingByteOrder) {
  // The keys are given out of order, and "model" is a prefix of "model_providers", so it must sort
  // before it.
  auto table = parse_toml_document("model_providers = {}\nmodel = \"m\"\ncli_auth_credentials_store = \"file\"\n");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(collect_table_keys(*table),
            (std::vector<std::string>{"cli_auth_credentials_store", "model", "model_providers"}));
  EXPECT_TRUE(collect_table_keys(TomlTable{}).empty());
}

// The planning takes detection's table only for the very bytes detection read, once; any
// other bytes (a file changed between the two readings) are read afresh.
TEST(TomlHandoff, ServesTheKeptTableOnlyForTheSameBytesOnce) {
  const std::string read = "model = \"a\"\n";
  struct Case {
    const char* name;
    std::string later;  // what the planning read
    std::string model;  // the model of the table it gets
  };
  const Case cases[] = {
      {"same bytes", read, "kept"},
      {"one byte more", read + "\n", "a"},
      {"one byte changed", "model = \"b\"\n", "b"},
      {"a prefix", "model = \"a\"", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handoff for each case, because a served table is gone afterwards.
    TomlHandoff handoff;
    // A table no reading of `read` gives, to tell it from a fresh reading.
    TomlTable kept;
    kept.insert_or_assign("model", "kept");
    handoff.keep(contract::SecureBuffer(std::string_view(read)), std::move(kept));
    auto first = handoff.parse(c.later);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["model"].value<std::string>(), c.model);
    auto again = handoff.parse(c.later);
    ASSERT_TRUE(again.has_value());
    // For the same bytes the second call has to parse the text itself and gives "a"; in the other
    // cases the kept table must not turn up late either.
    EXPECT_NE((*again)["model"].value<std::string>(), "kept");
  }
  TomlHandoff empty;
  // With nothing kept the text goes to the reader, so its refusal comes through.
  EXPECT_FALSE(empty.parse("a = \n").has_value());
}

}  // namespace
}  // namespace lorq::agent_engine
