#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tokens/token.hpp"

namespace lorq::agent_engine {
namespace {

// Key bytes 0, 1, ..., 31.
TokenSigningKey counting_key() {
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return *make_token_signing_key(bytes, "generation-1");
}

std::string large_content() {
  std::string text(100000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>((i * 7) & 0xFF);
  return text;
}

struct DigestCase {
  const char* name;
  std::string_view kind;
  std::string path;
  std::string content;
  // base64url(HMAC-SHA-256(sub-key of the kind, path NUL content)), worked out apart from
  // the engine; nullopt where the digest is refused.
  std::optional<std::string> expected;
};

void PrintTo(const DigestCase& c, std::ostream* out) { *out << c.name; }

class RevisionDigest : public ::testing::TestWithParam<DigestCase> {};

// Both ways of taking a digest give the known answer: the one-off function and the
// digest bound to its kind, which derives the kind's sub-key once for every file.
TEST_P(RevisionDigest, GivesTheKnownAnswer) {
  const DigestCase& c = GetParam();
  const TokenSigningKey key = counting_key();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.content.data());
  EXPECT_EQ(file_revision_mac(key, c.kind, c.path, {bytes, c.content.size()}), c.expected);
  const RevisionMac bound = revision_mac_for(key, c.kind);
  EXPECT_EQ(bound(c.path, c.content), c.expected);
  // Bound once, it serves any number of files.
  EXPECT_EQ(bound(c.path, c.content), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RevisionDigest,
    ::testing::Values(DigestCase{"agent_file", kRevisionKindAgentFile, "/home/u/.claude/settings.json",
                                 "{\"env\":{}}\n", "5jSST3ZNaxgY2OEun2jeZk-vErM6jpRk3MVaXBy8RRU"},
                      DigestCase{"empty_content", kRevisionKindJournalEntry, "/home/u/.codex/config.toml", "",
                                 "urIfYp_Wamy9aWX3-SFhTsHqmy7s70Iu4JpgGza5DzU"},
                      DigestCase{"large_content", kRevisionKindBackup, "/a", large_content(),
                                 "KUUt2ZiISg49QNXRpSV7gGIlq5Mv-myeRMr4yBykDao"},
                      DigestCase{"path_with_space_around", kRevisionKindAgentFile, " /a", "x", std::nullopt},
                      DigestCase{"empty_path", kRevisionKindAgentFile, "", "x", std::nullopt},
                      DigestCase{"empty_kind", "", "/a", "x", std::nullopt}),
    [](const ::testing::TestParamInfo<DigestCase>& info) { return std::string(info.param.name); });

TEST(HmacSha256, EmptyMessageKnownAnswer) {
  const TokenSigningKey key = counting_key();
  EXPECT_EQ(base64_unpadded(hmac_sha256(key.key.bytes(), {}), true), "04tCCW2A9F-Ca0Sp1WB95ySWpBXT9KGoyI47udqNwcs");
}

}  // namespace
}  // namespace lorq::agent_engine
