#include <lorq/identity/pem.hpp>

#include <lorq/contract/codec.hpp>

#include <gtest/gtest.h>

namespace lorq::identity {
namespace {

contract::Bytes bytes_of(std::size_t count) {
  contract::Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

TEST(WritePem, LinesOf64WithCrLf) {
  // 96 bytes are 128 base64 characters: exactly two full lines.
  std::string pem = write_pem("CERTIFICATE", bytes_of(96));
  std::string expected_start = "-----BEGIN CERTIFICATE-----\r\n";
  ASSERT_TRUE(pem.starts_with(expected_start));
  std::string body = pem.substr(expected_start.size());
  EXPECT_EQ(body.find("\r\n"), 64u);
  EXPECT_EQ(body.find("\r\n", 66), 130u);
  EXPECT_EQ(body.substr(132), "-----END CERTIFICATE-----\r\n");

  // 100 bytes leave a short last line with "=" fill.
  pem = write_pem("X", bytes_of(100));
  EXPECT_NE(pem.find("==\r\n-----END X-----\r\n"), std::string::npos);
  EXPECT_EQ(write_pem("X", {}), "-----BEGIN X-----\r\n-----END X-----\r\n");
}

TEST(ReadPem, RoundTripsWithEitherLineEnd) {
  auto data = bytes_of(200);
  std::string pem = write_pem("CERTIFICATE", data);
  for (const std::string& text : {pem, [&] {
                                    std::string lf;
                                    for (char c : pem) {
                                      if (c != '\r') lf += c;
                                    }
                                    return lf;
                                  }()}) {
    auto block = read_first_pem_block("leading text\n" + text + "trailing");
    ASSERT_TRUE(block);
    EXPECT_EQ(block->label, "CERTIFICATE");
    EXPECT_TRUE(std::equal(block->der.bytes().begin(), block->der.bytes().end(), data.begin(), data.end()));
  }
}

TEST(ReadPem, BlocksInOrderAndMalformedBlocks) {
  std::string a = write_pem("CERTIFICATE", bytes_of(10));
  std::string b = write_pem("PRIVATE KEY", bytes_of(20));
  std::string c = write_pem("CERTIFICATE", bytes_of(30));
  auto blocks = read_pem_blocks("x\n" + a + "between\n" + b + c);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 3u);
  EXPECT_EQ((*blocks)[1].label, "PRIVATE KEY");
  EXPECT_EQ((*blocks)[2].der.size(), 30u);

  auto certificates = read_pem_blocks_labelled(a + b + c, "CERTIFICATE");
  ASSERT_TRUE(certificates);
  EXPECT_EQ(certificates->size(), 2u);

  // A block of another label is skipped undecoded, but must still end.
  std::string bad_other = "-----BEGIN OTHER-----\r\n*not base64*\r\n-----END OTHER-----\r\n";
  EXPECT_TRUE(read_pem_blocks_labelled(bad_other + a, "CERTIFICATE"));
  EXPECT_FALSE(read_pem_blocks(bad_other + a));
  EXPECT_FALSE(read_pem_blocks_labelled(a + "-----BEGIN OTHER-----\r\nAAAA\r\n", "CERTIFICATE"));

  EXPECT_FALSE(read_pem_blocks(a.substr(0, a.find("-----END"))));
  EXPECT_FALSE(read_pem_blocks("-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END PRIVATE KEY-----\r\n"));
  EXPECT_FALSE(read_pem_blocks("-----BEGIN CERTIFICATE\r\nAAAA\r\n-----END CERTIFICATE-----\r\n"));
  EXPECT_FALSE(read_pem_blocks("-----BEGIN CERTIFICATE-----\r\nAA A\r\n-----END CERTIFICATE-----\r\n"));
  EXPECT_FALSE(read_pem_blocks("-----BEGIN CERTIFICATE-----\r\nAAA\r\n-----END CERTIFICATE-----\r\n"));
  auto none = read_pem_blocks("no blocks here\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace lorq::identity
