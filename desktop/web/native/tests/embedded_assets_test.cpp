// Checks the table embedded into this build against its own bytes: what the app scheme answers
// for the document, a route, the script and the stylesheet.

#include <lorq/webassets/embedded_assets.hpp>

#include <array>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <lorq/contract/codec.hpp>
#include <lorq/webassets/built_in_config.hpp>
#include <lorq/webassets/generated_context.hpp>

namespace lorq::webassets {
namespace {

// Gives the digest in the form a Content-Security-Policy script source takes, quotes included, so
// it can be compared as a string with the table's script hashes.
std::string sha256_source(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return "'sha256-" + contract::base64_encode(digest) + "'";
}

// The value of `attribute` on the first `element` tag whose text holds `marker`, as a path of
// the origin ("./assets/x.js" -> "/assets/x.js").
std::string referenced_path(const std::string& html, std::string_view element, std::string_view marker,
                            std::string_view attribute) {
  std::size_t pos = 0;
  // Each tag is cut from its opening bracket up to, but not including, the closing one. The search
  // resumes at that bracket, so a tag lacking the marker or the attribute is passed over and the
  // loop moves forward.
  while ((pos = html.find(element, pos)) != std::string::npos) {
    const std::size_t end = html.find('>', pos);
    if (end == std::string::npos) break;
    const std::string tag = html.substr(pos, end - pos);
    pos = end;
    if (tag.find(marker) == std::string::npos) continue;
    // The leading space keeps a longer attribute name from matching: "data-src=" does not contain
    // " src=".
    const std::string prefix = " " + std::string(attribute) + "=\"";
    const std::size_t start = tag.find(prefix);
    if (start == std::string::npos) continue;
    const std::size_t value = start + prefix.size();
    std::string path = tag.substr(value, tag.find('"', value) - value);
    // Erases the dot alone, because lookup keys start with a slash.
    if (path.starts_with("./")) path.erase(0, 1);
    return path;
  }
  // An empty result means no tag matched; the tests assert against it before looking the path up.
  return {};
}

class EmbeddedAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can rely
    // on document_ being filled. The EmbeddedTable tests do not use this fixture and run for
    // either page.
    if (!LORQ_WEB_EMBEDS_BUILD) GTEST_SKIP() << "this build embeds the fallback page, not the web build";
    auto document = find_asset("/");
    ASSERT_TRUE(document.has_value());
    document_ = document->body;
    // The marker " src=" passes over inline script tags, which leaves the first script loaded by
    // path.
    script_ = referenced_path(document_, "<script", " src=", "src");
    stylesheet_ = referenced_path(document_, "<link", "rel=\"stylesheet\"", "href");
  }

  std::string document_;
  std::string script_;
  std::string stylesheet_;
};

TEST_F(EmbeddedAssetsTest, DocumentCarriesThePolicyWithTheDigestOfTheServedScript) {
  ASSERT_FALSE(script_.empty()) << document_;
  auto script = find_asset(script_);
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->key, script_);
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->content_security_policy.has_value());

  const std::string digest = sha256_source(script->body);
  // 8 characters of "'sha256-", 44 of base64 for 32 bytes and the closing quote make 53.
  ASSERT_EQ(digest.size(), 53u);
  const auto& hashes = embedded_asset_table().script_hashes();
  EXPECT_NE(std::find(hashes.begin(), hashes.end(), digest), hashes.end());

  // The policy is compared as a whole string, so the hashes must appear in the table's order, each
  // after one space.
  std::string expected = std::string(kSecurityPolicy) + "; script-src 'self'";
  for (const auto& hash : hashes) expected += " " + hash;
  // The empty path and client-side routes such as "/settings" must yield the same document as
  // "/index.html", under that key rather than the requested path.
  for (const char* path : {"/", "", "/index.html", "/router", "/router/", "/settings"}) {
    auto served = find_asset(path);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->key, "/index.html") << path;
    EXPECT_EQ(served->content_type, "text/html") << path;
    EXPECT_EQ(served->body, document_) << path;
    // The policy is optional; an absent one compares unequal to the expected string, so this also
    // proves it is present.
    EXPECT_EQ(served->content_security_policy, expected) << path;
  }
}

TEST_F(EmbeddedAssetsTest, StylesheetIsServedAsCssWithoutPolicy) {
  ASSERT_FALSE(stylesheet_.empty()) << document_;
  auto css = find_asset(stylesheet_);
  ASSERT_TRUE(css.has_value());
  EXPECT_EQ(css->key, stylesheet_);
  EXPECT_EQ(css->content_type, "text/css");
  EXPECT_FALSE(css->content_security_policy.has_value());
  EXPECT_FALSE(css->body.empty());
}

TEST_F(EmbeddedAssetsTest, DocumentIsTheBuiltPageWithoutInlineScripts) {
  EXPECT_NE(document_.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(document_.find("<title>VornelithRouter 控制台</title>"), std::string::npos);
  EXPECT_NE(document_.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_TRUE(inline_scripts(document_).empty());
  EXPECT_TRUE(embedded_asset_table().document_script_hashes("/index.html").empty());
}

TEST(EmbeddedTable, EveryEntryIsA22BitBrotliStreamOfItsServedSize) {
  const AssetTable& table = embedded_asset_table();
  ASSERT_NE(table.get("/index.html"), nullptr);
  std::size_t scripts = 0;
  for (const auto& entry : table.entries()) {
    // Fatal, because the next check reads the first byte. There 0x0b is binary 1011: bit 0 is 1
    // and the three bits above it are 101, which is 5.
    ASSERT_FALSE(entry.compressed.empty()) << entry.key;
    // The stream header's WBITS field: bit 0 set and the next three bits 5 mean 17 + 5 = 22.
    EXPECT_EQ(entry.compressed[0] & 0x0f, 0x0b) << entry.key;
    auto body = decompress_entry(entry);
    ASSERT_TRUE(body.has_value()) << entry.key;
    EXPECT_EQ(body->size(), entry.served_size) << entry.key;
    EXPECT_TRUE(entry.key.starts_with("/")) << entry.key;
    if (entry.key.ends_with(".js")) {
      ++scripts;
      const auto& hashes = table.script_hashes();
      EXPECT_NE(std::find(hashes.begin(), hashes.end(), sha256_source(*body)), hashes.end()) << entry.key;
    }
  }
  // The loop shows that each script's digest is listed. Equal counts then also rule out a listed
  // digest that belongs to no script, as long as the scripts differ from one another.
  EXPECT_EQ(table.script_hashes().size(), scripts);
}

TEST(EmbeddedTable, PicturesAreBaselineJpegs512PixelsWide) {
  for (const auto& entry : embedded_asset_table().entries()) {
    if (!entry.key.ends_with(".jpg")) continue;
    auto body = decompress_entry(entry);
    ASSERT_TRUE(body.has_value());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body->data());
    ASSERT_GE(body->size(), 4u);
    ASSERT_EQ(bytes[0], 0xff);
    ASSERT_EQ(bytes[1], 0xd8);
    // Walk the markers to the frame header; baseline is SOF0.
    std::size_t pos = 2;
    bool found = false;
    // The bound keeps the furthest read, pos + 8, inside the body. A byte other than 0xff where a
    // marker should start ends the walk, and found stays false.
    while (pos + 9 < body->size() && bytes[pos] == 0xff) {
      const std::uint8_t marker = bytes[pos + 1];
      const std::size_t length = (bytes[pos + 2] << 8) | bytes[pos + 3];
      // Frame headers lie in 0xc0 to 0xcf, but 0xc4, 0xc8 and 0xcc in that range are not frame
      // headers and are stepped over like other segments.
      if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
        EXPECT_EQ(marker, 0xc0) << entry.key << " is not baseline";
        // After the marker (2 bytes) come length (2), precision (1) and height (2), so the
        // big-endian width sits at offsets 7 and 8. Bytes 0x02 0x00 give 512.
        const unsigned width = (bytes[pos + 7] << 8) | bytes[pos + 8];
        EXPECT_EQ(width, 512u) << entry.key;
        found = true;
        break;
      }
      // The length counts its own two bytes but not the marker's two: a segment of length 16 moves
      // pos by 18.
      pos += 2 + length;
    }
    EXPECT_TRUE(found) << entry.key;
  }
}

TEST(EmbeddedTable, GeneratedContextServesTheSameTable) {
  auto context = build_generated_context(embedded_asset_table());
  ASSERT_TRUE(context.has_value());
  // A route is used rather than a file path, so the comparison covers the fallback to the document
  // and its policy as well as the stored bytes.
  auto via_context = lorq::webassets::find_asset(*context, "/router");
  auto direct = lorq::webassets::find_asset("/router");
  ASSERT_TRUE(via_context.has_value());
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(via_context->body, direct->body);
  EXPECT_EQ(via_context->content_security_policy, direct->content_security_policy);
}

}  // namespace
}  // namespace lorq::webassets
