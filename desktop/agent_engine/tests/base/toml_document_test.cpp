#include "base/toml_document.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lorq::agent_engine {
namespace {

// A valid document of exactly `size` bytes: one pair, then a comment that fills the rest.
std::string document_of_size(std::size_t size) {
  std::string text = "model = \"m\"\n#";
  text.append(size - text.size() - 1, 'c');
  text.push_back('\n');
  return text;
}

TEST(ParseTomlDocument, SizeGate) {
  auto exact = parse_toml_document(document_of_size(kMaxTomlInputBytes));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ((*exact)["model"].value<std::string>(), "m");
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
  const std::size_t overhead = probe->size() - 10;

  auto exact = written_size(kMaxTomlOutputBytes - overhead);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), kMaxTomlOutputBytes);
  auto over = written_size(kMaxTomlOutputBytes - overhead + 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), kTomlOutputTooLarge);
}

TEST(CollectTableKeys, AscendingByteOrder) {
  auto table = parse_toml_document("model_providers = {}\nmodel = \"m\"\ncli_auth_credentials_store = \"file\"\n");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(collect_table_keys(*table),
            (std::vector<std::string>{"cli_auth_credentials_store", "model", "model_providers"}));
  EXPECT_TRUE(collect_table_keys(TomlTable{}).empty());
}

}  // namespace
}  // namespace lorq::agent_engine
