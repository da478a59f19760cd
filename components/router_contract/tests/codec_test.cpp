/*
 * Pins down the text forms that the contract library reads and writes: base64, base32, hex, RFC
 * 3339 times and UUIDs, together with the buffer that holds secrets. Most tests run a table of
 * inputs through an encoder or parser and compare with fixed answers, and the refusal tables
 * matter as much as the accepted ones. The time tests also keep two functions apart: one checks
 * the spelling alone, the other must in addition fit the instant into a Timestamp.
 */
#include <lorq/contract/codec.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/contract/uuid.hpp>
#include <lorq/test_support/rfc3339_cases.hpp>

#include <gtest/gtest.h>

namespace lorq::contract {
namespace {

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Each row is checked in both directions. The last row's bytes reach the digits where the
// alphabets differ, `+` and `/` against `-` and `_`.
TEST(TextCodecs, Rfc4648Vectors) {
  struct Case {
    std::string plain, base64, base64url, base32;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "MY======"},
      {"fo", "Zm8=", "Zm8", "MZXQ===="},
      {"foo", "Zm9v", "Zm9v", "MZXW6==="},
      {"foob", "Zm9vYg==", "Zm9vYg", "MZXW6YQ="},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "MZXW6YTB"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI======"},
      {"\xfb\xff", "+/8=", "-_8", "7P7Q===="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.base64);
    EXPECT_EQ(base64url_encode(as_bytes(c.plain)), c.base64url);
    EXPECT_EQ(base32_encode(as_bytes(c.plain)), c.base32);
    EXPECT_EQ(text_of(base64_decode(c.base64).value()), c.plain);
    EXPECT_EQ(text_of(base64url_decode(c.base64url).value()), c.plain);
    EXPECT_EQ(text_of(base32_decode(c.base32).value()), c.plain);
  }
}

TEST(TextCodecs, StrictDecodersRefuse) {
  // The URL form takes no padding and no `+` or `/`. `Zh` fails on its spare bits: `h` is 33,
  // binary 100001, and the four low bits left over after one byte must be zero. A lone `Z` carries
  // six bits, too few for a byte.
  for (const char* bad : {"Zg==", "Zh", "Z", "Zm9v+", "Zm9v/", "Zm 9v", "Zm9v\n"}) {
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  }
  // Here padding is required and must be exact, so `Zm9vYg` without `==` is refused, as is the URL
  // alphabet.
  for (const char* bad : {"Zg=", "Zh==", "Zm9v-_==", "Z===", "Zm9vYg", "Zm9\xc3", "Zm9\x00"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  // `MZ` leaves two spare bits, 01, that are not zero, whereas the accepted `MY` leaves 00. Lower
  // case is refused, unlike in hex.
  for (const char* bad : {"MY=====", "my======", "MZ======"}) {
    EXPECT_FALSE(base32_decode(bad).has_value()) << bad;
  }
}

TEST(TextCodecs, Hex) {
  // The length is given because the first byte is NUL, which would otherwise end the literal at
  // once.
  const std::string bytes("\x00\x7f\xff", 3);
  EXPECT_EQ(hex_encode(as_bytes(bytes)), "007fff");
  EXPECT_EQ(text_of(hex_decode("007FFF").value()), bytes);
  // An odd number of digits cannot form whole bytes.
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

TEST(SecureBufferTest, GrowsKeepsContentsAndCompares) {
  SecureBuffer buffer;
  // 100 appends of four bytes make 400, enough to see that growth keeps the earlier contents.
  for (int i = 0; i < 100; ++i) buffer.append("key-");
  EXPECT_EQ(buffer.size(), 400u);
  EXPECT_EQ(buffer.view().substr(0, 8), "key-key-");
  SecureBuffer copy = buffer;
  EXPECT_TRUE(copy == buffer);
  copy.resize(4);
  EXPECT_EQ(copy.view(), "key-");
  SecureBuffer moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  EXPECT_EQ(moved.view(), "key-");
  moved.clear();
  EXPECT_TRUE(moved.empty());
  // clear() wipes the whole capacity, not only the visible bytes.
  moved.resize(4);
  // These four positions held `key-` before, so zeros after growing again show that no old bytes
  // come back.
  EXPECT_EQ(moved.view(), std::string(4, '\0'));
}

// Appending must leave the bytes already in the buffer in place. With kRefuse, invalid UTF-8 makes
// the call return false; with kReplace, the bad byte becomes U+FFFD and the call succeeds.
TEST(SecureBufferTest, CompactJsonIsWrittenStraightIn) {
  const std::string bad_utf8 = "a\xff";
  struct Case {
    const char* name;
    Json value;
    InvalidUtf8 invalid;
    bool written;
    std::string text;  // what follows the prefix already in the buffer
  };
  const Case cases[] = {
      {"object in insertion order", Json{{"z", 1}, {"a", {true, nullptr, 1.5, "\u00e9\n"}}}, InvalidUtf8::kRefuse, true,
       R"({"z":1,"a":[true,null,1.5,"é\n"]})"},
      {"invalid UTF-8 refused", Json{{"k", bad_utf8}}, InvalidUtf8::kRefuse, false, ""},
      {"invalid UTF-8 replaced", Json{{"k", bad_utf8}}, InvalidUtf8::kReplace, true, "{\"k\":\"a\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecureBuffer out("prefix:");
    EXPECT_EQ(append_compact_json(out, c.value, c.invalid), c.written);
    // After a refusal only the return value is checked; what the buffer then holds is not pinned
    // down here.
    if (!c.written) continue;
    EXPECT_EQ(out.view(), "prefix:" + c.text);
    if (c.invalid == InvalidUtf8::kRefuse) {
      // Skips the seven characters of `prefix:` so that the rest can be compared with the ordinary
      // writer's output.
      EXPECT_EQ(out.view().substr(7), to_compact(c.value));
    }
  }
}

TEST(SecureWipe, LeavesEmptyString) {
  // At 52 characters the text exceeds the inline storage of the common std::string
  // implementations, so its bytes sit on the heap.
  std::string secret = "sk-very-secret-value-that-is-long-enough-to-allocate";
  secure_wipe(secret);
  EXPECT_TRUE(secret.empty());
}

TEST(Rfc3339, ParsesForms) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::int64_t nanos;
  };
  // Offsets are subtracted to reach UTC, so 04:19:28+01:00 and 23:19:28-04:00 on the day before
  // name the same second, 1797304768. A tenth fraction digit is accepted and dropped. The limits
  // come from a signed 64-bit count of nanoseconds, whose maximum is 9223372036.854775807 seconds.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1970-01-01t00:00:00z", 0, 0},
      {"2026-12-15T03:19:28.5Z", 1797304768, 500000000},
      {"2026-12-15T04:19:28.123456789+01:00", 1797304768, 123456789},
      {"2026-12-14T23:19:28-04:00", 1797304768, 0},
      {"2024-02-29T12:00:00.1234567891Z", 1709208000, 123456789},
      {"2026-12-15 03:19:28Z", 1797304768, 0},
      // A leap second reads as the next day's first instant.
      {"2016-12-31T23:59:60.5Z", 1483228800, 500000000},
      // The first and last whole seconds a Timestamp holds.
      {"1677-09-21T00:12:44Z", -9223372036, 0},
      {"2262-04-11T23:47:16.854775807Z", 9223372036, 854775807},
  };
  for (const auto& c : cases) {
    auto at = parse_rfc3339(c.text);
    ASSERT_TRUE(at.has_value()) << c.text;
    EXPECT_EQ(unix_seconds(*at), c.seconds) << c.text;
    // Taking the whole seconds away leaves the nanoseconds within that second.
    EXPECT_EQ((at->time_since_epoch() - std::chrono::seconds(unix_seconds(*at))).count(), c.nanos) << c.text;
  }
  // Second 60 is refused at 03:19, though 23:59:60 is accepted above. The range applies to the UTC
  // instant: 2262-04-12T00:00:00+00:01 is 23:59 on 11 April, past the last moment at 23:47:16.
  for (const char* bad :
       {"", "2026-12-15", "2026-02-30T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T03:19:60Z", "2026-12-15T03:19:28",
        "2026-12-15T03:19:28.Z", "2026-12-15T03:19:28+0100", "2026-12-15T03:19:28Zx",
        // Outside what a Timestamp holds.
        "5385-01-02T03:04:05+00:00", "2262-04-11T23:47:17Z", "2262-04-12T00:00:00+00:01", "1677-09-21T00:12:43Z",
        "0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

TEST(Rfc3339, SharedTableOfTexts) {
  for (const auto& c : lorq::test_support::kRfc3339Cases) {
    // One flag serves both functions, so an accepted text in the shared table must also lie within
    // the range of a Timestamp.
    EXPECT_EQ(parse_rfc3339(c.text).has_value(), c.accepted) << c.text;
    EXPECT_EQ(is_rfc3339(c.text), c.accepted) << c.text;
  }
}

// The check of a stored text takes every year four digits spell, where a Timestamp stops.
TEST(Rfc3339, CheckTakesEveryFourDigitYear) {
  // `checked` is the answer of is_rfc3339 and `parsed` that of parse_rfc3339; no row is parsed
  // without being checked. Calendar rules hold outside the Timestamp range too: year 0000 is a
  // leap year and 0001 is not. A leap second must end a UTC day, so 23:59:60+00:01, which is
  // 23:58:60 in UTC, fails, while an offset that carries the instant past year 9999 does not
  // matter.
  struct Case {
    const char* text;
    bool checked;
    bool parsed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"0000-01-01T00:00:00Z", true, false},
           {"0000-01-01T00:00:00+23:59", true, false},
           {"0000-01-01T00:00:00-23:59", true, false},
           {"0000-02-29T12:00:00Z", true, false},
           {"1676-12-31T23:59:59.999999999Z", true, false},
           {"1677-09-21T00:12:43Z", true, false},
           {"1677-09-21T00:12:44Z", true, true},
           {"2262-04-11T23:47:16.854775807Z", true, true},
           {"2262-04-11T23:47:16.854775808Z", true, false},
           {"2263-01-01T00:00:00Z", true, false},
           {"9999-12-31T23:59:59.999999999-23:59", true, false},
           {"9999-12-31T23:59:60Z", true, false},
           {"9999-12-31T23:59:60+00:01", false, false},
           {"0001-02-29T00:00:00Z", false, false},
           {"1676-13-01T00:00:00Z", false, false},
           {"2263-02-29T00:00:00Z", false, false},
           {"9999-12-32T00:00:00Z", false, false},
           {"10000-01-01T00:00:00Z", false, false},
           {"-0001-01-01T00:00:00Z", false, false},
           {"999-12-31T00:00:00Z", false, false},
           {"9999-12-31T23:59:59", false, false},
       }) {
    EXPECT_EQ(is_rfc3339(c.text), c.checked) << c.text;
    EXPECT_EQ(parse_rfc3339(c.text).has_value(), c.parsed) << c.text;
  }
}

// The second argument is the number of fraction digits, and leaving it out prints whole seconds.
TEST(Rfc3339, FormatsWithChosenPrecision) {
  Timestamp at = from_unix_seconds(1797304768) + std::chrono::nanoseconds(123456789);
  EXPECT_EQ(format_rfc3339(at), "2026-12-15T03:19:28Z");
  EXPECT_EQ(format_rfc3339(at, 3), "2026-12-15T03:19:28.123Z");
  EXPECT_EQ(format_rfc3339(at, 9), "2026-12-15T03:19:28.123456789Z");
  // One second before the epoch must land in 1969, which covers negative counts.
  EXPECT_EQ(format_rfc3339(from_unix_seconds(-1)), "1969-12-31T23:59:59Z");
}

TEST(UuidTest, VersionFourAndForms) {
  auto id = new_uuid_v4();
  ASSERT_TRUE(id.has_value());
  std::string text = id->to_string();
  ASSERT_EQ(text.size(), 36u);
  // Index 14 opens the third group, after 8 + 1 + 4 + 1 characters, and holds the version; index
  // 19 opens the fourth and holds the variant.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_NE(new_uuid_text(), text);
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Whatever the spelling, printing gives the lower-case hyphenated form back.
  for (const char* form : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto parsed = parse_uuid(form);
    ASSERT_TRUE(parsed.has_value()) << form;
    EXPECT_EQ(parsed->to_string(), canonical);
  }
  // In turn: one digit short, the right 36 characters with a hyphen out of place, an opening brace
  // without its partner, and a letter that is not hex.
  for (const char* bad : {"67e55044-10b1-426f-9247-bb680e5fe0c", "67e5504410b1-426f-9247-bb680e5fe0c8-",
                          "{67e55044-10b1-426f-9247-bb680e5fe0c8", "g7e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(parse_uuid(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace lorq::contract
