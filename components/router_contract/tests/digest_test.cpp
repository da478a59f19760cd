/*
 * Compares SHA-256 digests in lower-case hex with known values, for inputs from empty to a million
 * bytes. The text and the byte overload are both called, and they have to agree.
 */
#include <lorq/contract/codec.hpp>
#include <lorq/contract/digest.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorq::contract {
namespace {

TEST(Sha256Hex, KnownDigests) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Two blocks: the padding runs into a second one.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // The length stands in for the input in the message, as one input is a million characters
    // long.
    EXPECT_EQ(sha256_hex(std::string_view(c.input)), c.digest) << c.input.size() << " bytes";
    EXPECT_EQ(sha256_hex(as_bytes(c.input)), c.digest) << c.input.size() << " bytes";
  }
}

TEST(Sha256Hex, TextIsTakenByLengthNotUpToAZeroByte) {
  // The explicit length keeps all three bytes; built from the literal alone, the string would end
  // after "a".
  const std::string with_zero("a\0b", 3);
  EXPECT_EQ(sha256_hex(with_zero), sha256_hex(as_bytes(with_zero)));
  EXPECT_EQ(sha256_hex(with_zero), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

}  // namespace
}  // namespace lorq::contract
