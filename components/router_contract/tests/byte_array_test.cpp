// The array-of-bytes road: the reader packing plain byte numbers, and records read from such
// a node. Both must answer exactly what the ordinary road answers, faults included.
#include <lorq/contract/record.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lorq::contract {
namespace {

struct Blob {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> name;
};

}  // namespace

template <>
struct Record<Blob> {
  static constexpr std::string_view kName = "Blob";
  static constexpr auto kFields =
      std::make_tuple(field("bytes", &Blob::bytes), field("name", &Blob::name, FieldMode::kOptional));
};

namespace {

JsonReadOptions options(bool pack, std::size_t depth = 8) {
  JsonReadOptions out;
  out.refuse_duplicate_keys = false;
  out.max_depth = depth;
  out.pack_byte_arrays = pack;
  return out;
}

void expect_same_reading(const std::string& text, std::size_t depth = 8) {
  SCOPED_TRACE(text);
  auto packed = read_json_node(text, options(true, depth));
  auto plain = read_json_node(text, options(false, depth));
  ASSERT_EQ(packed.has_value(), plain.has_value());
  if (!plain) {
    EXPECT_EQ(packed.error().kind, plain.error().kind);
    EXPECT_EQ(packed.error().describe(), plain.error().describe());
    EXPECT_EQ(packed.error().offset, plain.error().offset);
    EXPECT_EQ(packed.error().pointer, plain.error().pointer);
    return;
  }
  EXPECT_EQ(to_compact(json_from_node(*packed)), to_compact(json_from_node(*plain)));
  EXPECT_EQ(packed->end, plain->end);
}

TEST(ByteArrayReader, PacksPlainByteNumbersOnly) {
  auto node = read_json_node("{\"a\":[0, 1,\n255 ],\"b\":[1,256],\"c\":[]}", options(true));
  ASSERT_TRUE(node.has_value()) << node.error().describe();
  const JsonNode& a = node->members[0].second;
  EXPECT_TRUE(a.packed);
  EXPECT_TRUE(a.items.empty());
  EXPECT_EQ(a.bytes, (std::vector<std::uint8_t>{0, 1, 255}));
  EXPECT_FALSE(node->members[1].second.packed);
  EXPECT_EQ(node->members[1].second.items.size(), 2U);
  EXPECT_FALSE(node->members[2].second.packed);
}

TEST(ByteArrayReader, ReadsTheSameValuesAndTheSameFaultsAsTheOrdinaryRoad) {
  for (const std::string text :
       {"[0,1,255]", " [ 7 ,\t8 ]\r\n", "[]", "[256]", "[999]", "[2550]", "[-1]", "[-0]", "[1.0]", "[1e2]", "[1E2]",
        "[\"1\"]", "[[1]]", "[[1,2],[3]]", "[01]", "[00]", "[1,]", "[,1]", "[1 2]", "[25 5]", "[1", "[1,2", "[1,2] x",
        "{\"a\":[1,2],\"a\":[3]}", "[1,\"\xff\"]", "[1,tru]", "[1,{}]",
        // Faults and spaces among plain numbers, far from the text's end.
        "[1,22,255,1.5,7,8,9,10]", "[10,200,256,1,2,3,4]", "[100,010,1,2,3,4,5]", "[1,2,3,4e1,5,6,7]",
        "[12,34 ,56, 78,9,10]", "[255,255,2555,1,1,1]", "[1,2,3,-4,5,6,7]", "[1,2,3]    ", "[1,2,3,]    ", "[7,8,9,0]",
        "[07,8,9,10]", "[0,0,0,0,0]"}) {
    expect_same_reading(text);
  }
  std::string every = "[";
  for (int i = 0; i < 256; ++i) every += std::to_string(i) + (i < 255 ? "," : "]");
  expect_same_reading(every);
  expect_same_reading(every + "   ");
  auto all = read_json_node(every, options(true));
  ASSERT_TRUE(all.has_value());
  ASSERT_TRUE(all->packed);
  ASSERT_EQ(all->bytes.size(), 256U);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(all->bytes[static_cast<std::size_t>(i)], i);
  // Depth: the outermost value counts as one; a packed array still is one level.
  expect_same_reading("[[[1,2]]]", 3);
  expect_same_reading("[[[[1,2]]]]", 3);
  expect_same_reading("{\"a\":{\"b\":[1]}}", 2);
}

struct NodeCase {
  std::string text;
  std::string message;  // empty when it decodes
};

// The record read from the packed node against the record read from the text's Json value:
// the dispatcher's answer to the window depends on it.
TEST(RecordFromNode, AnswersExactlyAsFromItsJsonValue) {
  const std::vector<NodeCase> cases = {
      {R"({"bytes":[1,2,255]})", ""},
      {R"({"bytes":[]})", ""},
      {R"({"bytes":[-0]})", ""},
      {R"({"bytes":[1,257]})", "invalid value: integer `257`, expected u8"},
      {R"({"bytes":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"bytes":[-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"bytes":[1.0]})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"bytes":[1e2]})", "invalid type: floating point `100.0`, expected u8"},
      {R"({"bytes":["1"]})", "invalid type: string \"1\", expected u8"},
      {R"({"bytes":[[1]]})", "invalid type: sequence, expected u8"},
      {R"({"bytes":[{}]})", "invalid type: map, expected u8"},
      {R"({"bytes":1})", "invalid type: integer `1`, expected a sequence"},
      {R"({"bytes":null})", "invalid type: unit value, expected a sequence"},
      {R"({})", "missing field `bytes`"},
      {R"({"bytes":[1],"extra":0})", "unknown field `extra`, expected `bytes` or `name`"},
      // Names in ascending order, as a Json value gives them: the fault of `bytes` comes first.
      {R"({"zeta":1,"bytes":[300]})", "invalid value: integer `300`, expected u8"},
      // Of a repeated name the last value counts.
      {R"({"bytes":[1],"bytes":[300]})", "invalid value: integer `300`, expected u8"},
      {R"({"bytes":[300],"bytes":[1]})", ""},
      // The array form, also when the record's own array is a packed one.
      {R"([[1,2]])", "invalid length 1, expected struct Blob with 2 elements"},
      {R"([[1,2],null])", ""},
      {R"([1,2])", "invalid type: integer `1`, expected a sequence"},
      {R"([[1],"a","b"])", "invalid length 3, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Blob"},
      {R"(5)", "invalid type: integer `5`, expected struct Blob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto node = read_json_node(c.text, options(true));
    ASSERT_TRUE(node.has_value()) << node.error().describe();
    auto value = read_json(c.text, options(false));
    ASSERT_TRUE(value.has_value());
    auto from_value = decode_json<Blob>(*value);
    auto from_node = decode_json_node<Blob>(std::move(*node));
    ASSERT_EQ(from_node.has_value(), c.message.empty()) << (from_node ? "" : from_node.error().message);
    ASSERT_EQ(from_value.has_value(), c.message.empty());
    if (from_node) {
      EXPECT_EQ(from_node->bytes, from_value->bytes);
      EXPECT_EQ(from_node->name, from_value->name);
    } else {
      EXPECT_EQ(from_node.error().message, c.message);
      EXPECT_EQ(from_value.error().message, c.message);
      EXPECT_FALSE(from_node.error().syntax);
    }
  }
}

}  // namespace
}  // namespace lorq::contract
