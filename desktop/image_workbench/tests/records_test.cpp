/*
 * Checks the index format of the workbench store: its exact written bytes, what decode_index
 * accepts or refuses, and how asset ids become file paths. Most tests decode a hand-written text,
 * encode the snapshot again and search or compare the result. Keys the format does not know must
 * survive that round trip, while a bad value in a known key fails the whole read.
 */
#include <gtest/gtest.h>

#include <lorq/workbench/records.hpp>

namespace lorq::workbench {
namespace {

// Compared byte for byte: two-space indent, this key order, null for no selection, and no newline
// at the end.
constexpr std::string_view kEmptyIndex = R"({
  "version": 1,
  "min_reader_version": 1,
  "selected_conversation_id": null,
  "conversations": [],
  "messages": [],
  "jobs": [],
  "assets": []
})";

// The extra members land inside the conversation, after its own keys, so they must be empty or
// begin with a comma. The text leaves out min_reader_version and selected_conversation_id, which a
// read has to accept. It begins with the brace of the top object, so inserting at position 1 adds
// a top-level key.
std::string with_conversation(std::string_view extra_members) {
  return std::string(R"({"version":1,"conversations":[{"id":"c_1","title":"t","created_at":"a","updated_at":"b",)"
                     R"("selected_size":"1024x1024","message_ids":[])") +
         std::string(extra_members) + R"(}],"messages":[],"jobs":[],"assets":[]})";
}

TEST(WorkbenchRecords, EmptySnapshotHasExactBytesAndRoundTrips) {
  EXPECT_EQ(encode_index(Snapshot{}), kEmptyIndex);
  auto read = decode_index(kEmptyIndex);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->snapshot, Snapshot{});
  EXPECT_EQ(encode_index(read->snapshot), kEmptyIndex);
}

TEST(WorkbenchRecords, ExtraKeysSurviveAfterOwnKeysSortedInsideAndOut) {
  // The further keys go in unsorted at both levels: zeta before alpha, and b before a inside zeta.
  auto read = decode_index(with_conversation(R"(,"zeta":{"b":1,"a":[true]},"alpha":true)"));
  ASSERT_TRUE(read);
  const std::string written = encode_index(read->snapshot);
  const auto ids = written.find("\"message_ids\"");
  const auto alpha = written.find("\"alpha\": true");
  const auto zeta = written.find("\"zeta\"");
  ASSERT_NE(alpha, std::string::npos);
  EXPECT_LT(ids, alpha);
  EXPECT_LT(alpha, zeta);
  // The search starts at zeta because created_at also holds the value "a" earlier in the text.
  EXPECT_LT(written.find("\"a\"", zeta), written.find("\"b\"", zeta));
  // The window's form sorts every object.
  const std::string wire = contract::to_compact(snapshot_wire(read->snapshot));
  EXPECT_NE(wire.find(R"({"alpha":true,"created_at":"a","id":"c_1","message_ids":[],"selected_chat_model":null,)"),
            std::string::npos)
      << wire;
}

// Further keys come back with their bytes: a Json number would round a big integer, turn an
// exponent into a float and drop the sign of -0.
TEST(WorkbenchRecords, FurtherNumbersKeepTheirText) {
  // Values a plain number type would alter: 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit integer holds, -9223372036854775809 is one below the signed minimum, and
  // 1e-400 is too small for a double.
  const std::vector<std::string> numbers = {
      "123456789012345678901234567890",
      "-123456789012345678901234567890",
      "18446744073709551616",
      "-9223372036854775809",
      "9223372036854775807",
      "-0",
      "1E+2",
      "1e-400",
      "1.0",
      "0.1",
      "-0.0",
      "0.30000000000000004",
  };
  for (const auto& number : numbers) {
    // At the top, inside a conversation, and nested in an array and an object.
    const std::string member = R"("k":)" + number;
    std::string text = with_conversation("," + member + R"(,"deep":[{"n":)" + number + "}]");
    text.insert(1, member + ",");
    auto read = decode_index(text);
    ASSERT_TRUE(read) << number;
    const std::string written = encode_index(read->snapshot);
    // The line ends tell the two k keys apart. The top-level one is followed by a brace at the
    // margin, the one in the conversation by a brace four spaces in. Both come last in their
    // object, the inner one because deep sorts before k.
    EXPECT_NE(written.find(R"(  "k": )" + number + "\n}"), std::string::npos) << number << "\n" << written;
    EXPECT_NE(written.find(R"(      "k": )" + number + "\n    }"), std::string::npos) << number << "\n" << written;
    EXPECT_NE(written.find(R"("n": )" + number + "\n"), std::string::npos) << number << "\n" << written;
    // And again after a second read and write.
    auto again = decode_index(written);
    ASSERT_TRUE(again) << number;
    // Writing what was read back must give the same bytes, so repeated saves do not change the
    // file.
    EXPECT_EQ(encode_index(again->snapshot), written) << number;
    EXPECT_EQ(again->snapshot, read->snapshot) << number;
  }
}

TEST(WorkbenchRecords, OptionalKeysAbsentOrNullReadAsNoneAndWriteNull) {
  // Both forms are written back as an explicit null, so a file without the key gains it on the
  // next write.
  for (const auto* member : {"", R"(,"selected_chat_model":null)"}) {
    auto read = decode_index(with_conversation(member));
    ASSERT_TRUE(read) << member;
    EXPECT_FALSE(read->snapshot.conversations[0].selected_chat_model);
    EXPECT_NE(encode_index(read->snapshot).find("\"selected_chat_model\": null"), std::string::npos);
  }
}

TEST(WorkbenchRecords, RepeatedKeyKeepsTheLastValue) {
  auto read = decode_index(with_conversation(R"(,"title":"second")"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->snapshot.conversations[0].title, "second");
  // The earlier title must not be kept as a further key either, or the next write would hold the
  // key twice.
  EXPECT_TRUE(read->snapshot.conversations[0].extra.empty());
}

TEST(WorkbenchRecords, VersionRuleOnRead) {
  struct Case {
    std::string text;
    std::optional<IndexReadFailure> failure;
    // The version expected after a successful read; not compared when the read fails.
    std::uint32_t version;
  };
  const std::string lists = R"("conversations":[],"messages":[],"jobs":[],"assets":[])";
  // Version 0 is read as 1, and a newer version such as 7 is accepted and kept as long as
  // min_reader_version is 1. The text with min_reader_version 2 has no lists and is still
  // incompatible, not corrupt, so that check comes before the lists are needed. 4294967298 is 2^32
  // + 2 and counts as incompatible, while 2^32 itself counts as corrupt.
  const std::vector<Case> cases = {
      {"{\"version\":0," + lists + "}", std::nullopt, 1},
      {"{\"version\":7,\"min_reader_version\":1," + lists + "}", std::nullopt, 7},
      {R"({"version":1,"min_reader_version":2})", IndexReadFailure::kIncompatible, 0},
      {"{\"version\":1,\"min_reader_version\":4294967298," + lists + "}", IndexReadFailure::kIncompatible, 0},
      {"{\"version\":1,\"min_reader_version\":4294967296," + lists + "}", IndexReadFailure::kCorrupt, 0},
      {"{\"version\":-1," + lists + "}", IndexReadFailure::kCorrupt, 0},
      {"{\"version\":1.5," + lists + "}", IndexReadFailure::kCorrupt, 0},
      {"{" + lists + "}", IndexReadFailure::kCorrupt, 0},
      {"", IndexReadFailure::kCorrupt, 0},
      {"[]", IndexReadFailure::kCorrupt, 0},
      {"{\"version\":1," + lists + "} x", IndexReadFailure::kCorrupt, 0},
  };
  for (const auto& c : cases) {
    auto read = decode_index(c.text);
    if (c.failure) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), *c.failure) << c.text;
    } else {
      ASSERT_TRUE(read) << c.text;
      EXPECT_EQ(read->snapshot.version, c.version);
      EXPECT_EQ(read->snapshot.min_reader_version, 1U);
    }
  }
}

TEST(WorkbenchRecords, BadRecordFailsTheWholeRead) {
  // Left without its closing brace, as is the asset below, so that each case can add members
  // before closing it.
  const std::string message = R"({"id":"m","conversation_id":"c","role":"user","visible_text":"","created_at":"a")";
  const std::string asset = R"({"id":"x","format":"png","source":"import",)";
  // In order: job_ids missing, job_ids null, a message that is a string, a width of 2^32, a
  // negative length, a height written as 512.0, and a phase that is a number. A whole value with a
  // decimal point does not count as an integer.
  const std::vector<std::string> bad = {
      R"({"version":1,"conversations":[],"messages":[)" + message + R"(}],"jobs":[],"assets":[]})",
      R"({"version":1,"conversations":[],"messages":[)" + message + R"(,"job_ids":null}],"jobs":[],"assets":[]})",
      R"({"version":1,"conversations":[],"messages":["m"],"jobs":[],"assets":[]})",
      R"({"version":1,"conversations":[],"messages":[],"jobs":[],"assets":[)" + asset +
          R"("byte_len":1,"width":4294967296,"height":1}]})",
      R"({"version":1,"conversations":[],"messages":[],"jobs":[],"assets":[)" + asset +
          R"("byte_len":-1,"width":1,"height":1}]})",
      R"({"version":1,"conversations":[],"messages":[],"jobs":[],"assets":[)" + asset +
          R"("byte_len":1,"width":1,"height":512.0}]})",
      R"({"version":1,"conversations":[],"messages":[)" + message +
          R"(,"job_ids":[],"phase":5}],"jobs":[],"assets":[]})",
  };
  for (const auto& text : bad) EXPECT_FALSE(decode_index(text)) << text;
  // A dangling reference is no fault of the file.
  EXPECT_TRUE(decode_index(R"({"version":1,"conversations":[],"messages":[)" + message +
                           R"(,"job_ids":[],"reference_asset_id":"nowhere"}],"jobs":[],"assets":[]})"));
}

TEST(WorkbenchRecords, AssetPathsOnlyFromLowerCaseDigestIds) {
  const std::string id(64, 'a');
  // The format name jpeg becomes the extension jpg.
  EXPECT_EQ(asset_file_path("/s/assets", id, "jpeg"), std::filesystem::path("/s/assets/" + id + ".jpg"));
  // An id is put into a file path, so one with path parts must give no path at all; an id of the
  // right length in upper case is refused too.
  EXPECT_FALSE(asset_file_path("/s/assets", "../x", "png"));
  EXPECT_FALSE(asset_file_path("/s/assets", std::string(64, 'A'), "png"));
  EXPECT_FALSE(asset_file_path("/s/assets", id, "gif"));
  EXPECT_EQ(workbench_store_paths("/d").index, std::filesystem::path("/d/image-workbench/index.json"));
}

}  // namespace
}  // namespace lorq::workbench
