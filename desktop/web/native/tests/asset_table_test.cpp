/*
 * Checks how a request path becomes a served asset, from percent-decoding and key lookup to
 * decompression, content type and security policy. The lookup tests share one table built by the
 * fixture, while those about absent documents, damaged streams and duplicate keys build their own.
 * The remaining tests call the helpers directly with tables of inputs and expected results. In the
 * loops a failed ASSERT ends the whole test, since the lines after it use the value it checked,
 * while a failed EXPECT lets the other cases run.
 */
#include <lorq/webassets/asset_table.hpp>

#include <gtest/gtest.h>

#include <lorq/contract/codec.hpp>

#include "brotli_fixture.hpp"

namespace lorq::webassets {
namespace {

using testing::TableBuilder;

class AssetLookupTest : public ::testing::Test {
 protected:
  AssetLookupTest() {
    builder_.add("/index.html", "<!doctype html><title>doc</title>")
        .add("/about.html", "<p>about</p><script>window.x = 1;</script>")
        .add("/docs/index.html", "<p>docs</p>")
        .add("/assets/app.js", "console.log('app');")
        .add("/assets/app.css", "body{margin:0}")
        .add("/assets/pic.jpg", std::string("\xff\xd8\xff\xd9", 4))
        .add("/a b.txt", "spaced")
        .add("/100%.txt", "percent");
    // One script hash applies to the whole table and one inline hash to "/about.html" alone.
    // "/docs/index.html" is left out of the map on purpose of contrast: it still gets the table's
    // hash.
    table_ = builder_.build({"'sha256-script'"}, {{"/index.html", {}}, {"/about.html", {"'sha256-inline'"}}});
  }

  // Declared before table_ so that it is destroyed after it; the builder owns the compressed bytes
  // from which the table was made.
  TableBuilder builder_;
  AssetTable table_;
};

struct ResolveCase {
  std::string request;
  std::string key;
};

// The cases cover the exact key, the path with ".html" added, the path with "/index.html" added,
// and at last the root document. "/about" is no key but "/about.html" is; "/settings/deep/path"
// fits none of these and gets "/index.html", which lets the page do its own routing.
TEST_F(AssetLookupTest, ResolvesPathsThroughTheFallbacksInOrder) {
  // Escapes are decoded before the lookup: "%61" is "a", so "/assets/%61pp.js" finds
  // "/assets/app.js", and "%25" is a plain "%". A query is not cut off, so "?v=1" makes the path
  // an unknown key.
  const std::vector<ResolveCase> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/router", "/index.html"},
      {"/router/", "/index.html"},
      {"/settings/deep/path", "/index.html"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/about.html", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/%61pp.js", "/assets/app.js"},
      {"/a%20b.txt", "/a b.txt"},
      {"/100%25.txt", "/100%.txt"},
      // A "%" without two hex digits stays as it is.
      {"/100%.txt", "/100%.txt"},
      // Only one trailing "/" is dropped; the rest is no key and falls back to the document.
      {"/assets/app.js//", "/index.html"},
      {"/assets/app.js/", "/assets/app.js"},
      // Keys compare exactly.
      {"/Assets/app.js", "/index.html"},
      {"/assets/app.js?v=1", "/index.html"},
  };
  for (const auto& c : cases) {
    auto entry = resolve_asset(table_, c.request);
    ASSERT_TRUE(entry.has_value()) << c.request;
    EXPECT_EQ((*entry)->key, c.key) << c.request;
  }
}

TEST_F(AssetLookupTest, ServesBodiesWithContentTypesAndPolicyOnDocumentsOnly) {
  struct Case {
    std::string request;
    std::string content_type;
    std::string body;
    std::optional<std::string> policy;
  };
  // This policy has no script-src, so the expected values show a whole directive appended: 'self',
  // then the table's hash, then the document's inline hash if it has one.
  const std::string policy = "default-src 'self'; style-src 'self'";
  const std::vector<Case> cases = {
      {"/", "text/html", "<!doctype html><title>doc</title>", policy + "; script-src 'self' 'sha256-script'"},
      {"/about", "text/html", "<p>about</p><script>window.x = 1;</script>",
       policy + "; script-src 'self' 'sha256-script' 'sha256-inline'"},
      {"/docs/", "text/html", "<p>docs</p>", policy + "; script-src 'self' 'sha256-script'"},
      {"/assets/app.js", "text/javascript", "console.log('app');", std::nullopt},
      {"/assets/app.css", "text/css", "body{margin:0}", std::nullopt},
      {"/assets/pic.jpg", "image/jpeg", std::string("\xff\xd8\xff\xd9", 4), std::nullopt},
      {"/a%20b.txt", "text/plain", "spaced", std::nullopt},
  };
  for (const auto& c : cases) {
    // The body is compared with the plain text given to the builder, so the decompression is
    // checked too. An expected nullopt demands that no policy be present, not merely an empty one.
    auto served = serve_asset(table_, policy, c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->content_type, c.content_type) << c.request;
    EXPECT_EQ(served->body, c.body) << c.request;
    EXPECT_EQ(served->content_security_policy, c.policy) << c.request;
  }
}

// The table does hold script hashes, yet they do not create a policy by themselves when none is
// configured.
TEST_F(AssetLookupTest, NoConfiguredPolicyMeansNoHeader) {
  auto served = serve_asset(table_, std::nullopt, "/");
  ASSERT_TRUE(served.has_value());
  EXPECT_FALSE(served->content_security_policy.has_value());
}

// Without "/index.html" the last fallback has nothing to return, so the lookup fails. The message
// shows the path after decoding and after the trailing "/" is dropped: "/missing%20file/" is
// reported as "/missing file", and an empty request as "/index.html".
TEST(AssetLookup, TableWithoutDocumentReportsTheDecodedPath) {
  TableBuilder builder;
  builder.add("/assets/app.js", "x");
  const AssetTable table = builder.build();
  auto served = serve_asset(table, std::nullopt, "/missing%20file/");
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().kind, AssetErrorKind::kNotFound);
  EXPECT_EQ(served.error().message, "asset not found: /missing file");
  EXPECT_EQ(serve_asset(table, std::nullopt, "").error().message, "asset not found: /index.html");
}

TEST(AssetLookup, DamagedStreamsAreCorruptNotServed) {
  TableBuilder good;
  // The text is 4000 + 4 = 4004 bytes long, the size that the cases below keep or miss by one.
  good.add("/index.html", std::string(4000, 'a') + "tail");
  const auto stream = good.last_bytes();

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t served_size;
  };
  std::vector<std::uint8_t> truncated(stream.begin(), stream.end() - 2);
  std::vector<std::uint8_t> flipped = stream;
  flipped[flipped.size() / 2] ^= 0x5a;
  // The stream must decode and also yield exactly the recorded size, so an intact stream with 4003
  // or 4005 fails like a truncated one. The five bytes of "hello" come with a matching size, which
  // shows they are not passed through uncompressed, and zero bytes are no valid stream even for an
  // empty asset.
  const std::vector<Case> cases = {
      {"truncated stream", truncated, 4004},
      {"served size too small", stream, 4003},
      {"served size too large", stream, 4005},
      {"not brotli at all", {'h', 'e', 'l', 'l', 'o'}, 5},
      {"empty stream", {}, 0},
  };
  for (const auto& c : cases) {
    TableBuilder builder;
    // add_raw skips the compression, the only way to get such bytes or a wrong size into a table.
    builder.add_raw("/index.html", c.bytes, c.served_size);
    const AssetTable table = builder.build();
    auto served = serve_asset(table, std::nullopt, "/");
    ASSERT_FALSE(served.has_value()) << c.name;
    EXPECT_EQ(served.error().kind, AssetErrorKind::kCorrupt) << c.name;
    EXPECT_EQ(served.error().message, "asset is corrupt: /index.html") << c.name;
  }
}

// The entry count shows that the second entry is dropped, not merely hidden behind the first.
TEST(AssetTableTest, KeepsTheFirstOfTwoEntriesWithOneKey) {
  TableBuilder builder;
  builder.add("/index.html", "first").add("/index.html", "second");
  const AssetTable table = builder.build();
  ASSERT_EQ(table.entries().size(), 1u);
  EXPECT_EQ(serve_asset(table, std::nullopt, "/")->body, "first");
}

// The extension is compared without regard to case, unlike asset keys. "/html" has no dot, so it
// counts as having no extension and gets the general binary type.
TEST(ContentTypes, FollowTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},
      {"/assets/index-abc.js", "text/javascript"},
      {"/assets/a.css", "text/css"},
      {"/assets/pic-x.jpg", "image/jpeg"},
      {"/PIC.JPG", "image/jpeg"},
      {"/icon.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/font.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/blob.bin", "application/octet-stream"},
      {"/no-extension", "application/octet-stream"},
      {"/html", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

// Hashes are added in order, the table's before the document's, and repeats are skipped: with
// 'sha256-a' in both lists it appears once, in first place. An existing script-src is extended at
// its end, found whatever its case and keeps its spelling, and 'self' is not added to it a second
// time.
TEST(DocumentPolicy, AddsScriptSrcWithSelfAndEveryHashOnce) {
  const std::vector<std::string> scripts = {"'sha256-a'"};
  const std::vector<std::string> inline_hashes = {"'sha256-b'", "'sha256-a'"};
  struct Case {
    std::string policy;
    std::vector<std::string> scripts;
    std::vector<std::string> inline_hashes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"default-src 'self'", scripts, {}, "default-src 'self'; script-src 'self' 'sha256-a'"},
      {"default-src 'self'", scripts, inline_hashes, "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'"},
      {"default-src 'self'", {}, inline_hashes, "default-src 'self'; script-src 'self' 'sha256-b' 'sha256-a'"},
      {"script-src 'none'; img-src 'self'", scripts, {}, "script-src 'none' 'self' 'sha256-a'; img-src 'self'"},
      {"Script-Src 'self' https:", scripts, {}, "Script-Src 'self' https: 'sha256-a'"},
      // Without a hash the policy keeps its directives; only spacing is normalised.
      {"default-src  'self' ;  img-src 'self';", {}, {}, "default-src 'self'; img-src 'self'"},
      {"", scripts, {}, "script-src 'self' 'sha256-a'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(document_policy(c.policy, c.scripts, c.inline_hashes), c.expected) << c.policy;
  }
}

TEST(ScriptHashes, AreQuotedSha256InStandardBase64) {
  const std::string text = "abc";
  const std::string source = script_hash_source(contract::as_bytes(text));
  EXPECT_EQ(source, "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // Two quotes, seven characters of "sha256-" and 44 of Base64 for the 32-byte digest make 53. The
  // digest above contains both "+" and "/", which tells the standard alphabet from the URL-safe
  // one.
  EXPECT_EQ(source.size(), 53u);
  EXPECT_EQ(script_hash_source({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

// Only an attribute named exactly src makes a script external, so data-src or a value of "src"
// does not. The text is kept byte for byte, line breaks included, because a policy hash covers the
// exact content. An unclosed element yields nothing, whereas an empty one yields an empty text.
TEST(InlineScripts, AreTheScriptElementsWithoutSrc) {
  struct Case {
    std::string html;
    std::vector<std::string> scripts;
  };
  const std::vector<Case> cases = {
      {"<script>a()</script>", {"a()"}},
      {"<script type=\"module\" crossorigin src=\"./assets/x.js\"></script>", {}},
      {"<SCRIPT type=module>b()</SCRIPT>", {"b()"}},
      {"<script data-src=\"y.js\">c()</script>", {"c()"}},
      {"<script type=\"text/x\" data-x=\"src\">d()</script>", {"d()"}},
      {"<script src=x.js></script><script>\n e();\n</script>", {"\n e();\n"}},
      {"<scripts>no</scripts><script-x>no</script-x>", {}},
      {"<script>unclosed", {}},
      {"<p>no scripts</p>", {}},
      {"<script></script>", {""}},
  };
  for (const auto& c : cases) {
    const auto found = inline_scripts(c.html);
    ASSERT_EQ(found.size(), c.scripts.size()) << c.html;
    for (std::size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i], c.scripts[i]) << c.html;
  }
}

// Hex digits may be in either case, and "+" is not turned into a space. An escape that is cut
// short or has a non-hex digit stays as written. The last case yields the three bytes of one UTF-8
// character.
TEST(PercentDecode, DecodesEscapesAndLeavesBrokenOnes) {
  EXPECT_EQ(percent_decode("%41%62%2f%2F"), "Ab//");
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%g1x"), "%g1x");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("%e6%8e%a7"), "\xe6\x8e\xa7");
}

}  // namespace
}  // namespace lorq::webassets
