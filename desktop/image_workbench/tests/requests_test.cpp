/*
 * Checks how request records are decoded from JSON: which shapes are accepted, and the exact text
 * of the error for those that are not. Each case parses a literal and hands the value to
 * decode_json for one request type. The messages are compared whole, so field names, their order
 * and the wording all count.
 */
#include <gtest/gtest.h>

#include <lorq/workbench/requests.hpp>

namespace lorq::workbench {
namespace {

using contract::decode_json;
using contract::Json;

// Dereferences the result unchecked, so the text must be valid JSON; only the decoding step is
// under test.
Json parse(std::string_view text) { return *contract::read_json(text); }

TEST(WorkbenchRequests, SendRequestForms) {
  // The object form may leave out reference_asset_id, which then reads as none.
  auto plain = decode_json<SendRequest>(parse(R"({"conversation_id":"c","text":"t","force_image":true})"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->reference_asset_id);
  // A list is accepted too, with the values in field order, but it must have all four: the
  // optional last one is written as null here and its absence is refused below.
  EXPECT_TRUE(decode_json<SendRequest>(parse(R"(["c","t",false,null])")));

  struct Case {
    const char* json;
    const char* message;
  };
  const Case refused[] = {
      {R"(["c","t",false])", "invalid length 3, expected struct SendRequest with 4 elements"},
      {R"({"conversation_id":"c","text":"t","forceImage":true})",
       "unknown field `forceImage`, expected one of `conversation_id`, `text`, `force_image`, `reference_asset_id`"},
      {R"({"conversation_id":"c","text":"t","force_image":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"("c")", "invalid type: string \"c\", expected struct SendRequest"},
  };
  for (const auto& c : refused) {
    auto decoded = decode_json<SendRequest>(parse(c.json));
    ASSERT_FALSE(decoded) << c.json;
    EXPECT_EQ(decoded.error().message, c.message);
  }
}

TEST(WorkbenchRequests, OtherRecords) {
  // A null size and the two absent models all read as none.
  auto options = decode_json<SetOptionsRequest>(parse(R"({"conversation_id":"c","size":null})"));
  ASSERT_TRUE(options);
  EXPECT_FALSE(options->chat_model || options->image_model || options->size);
  EXPECT_EQ(decode_json<RegenerateRequest>(parse(R"({"conversation_id":"c"})")).error().message,
            "missing field `job_id`");
  // Each item must fit a byte, so 256 and -1 fail on either side of 0 to 255. An empty list
  // decodes.
  EXPECT_FALSE(decode_json<ImportBytesRequest>(parse(R"({"bytes":[256]})")));
  EXPECT_FALSE(decode_json<ImportBytesRequest>(parse(R"({"bytes":[-1]})")));
  EXPECT_TRUE(decode_json<ImportBytesRequest>(parse(R"({"bytes":[]})")));
  // A record with a single field still needs its object around it; the bare id is refused.
  EXPECT_EQ(decode_json<ConversationIdRequest>(parse(R"("c_1")")).error().message,
            "invalid type: string \"c_1\", expected struct ConversationIdRequest");
}

}  // namespace
}  // namespace lorq::workbench
