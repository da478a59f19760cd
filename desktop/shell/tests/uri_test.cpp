/*
 * Runs tables of addresses through the functions that read them: the origin of an address, the
 * path asked of one of the shell's schemes, the accepted development servers, and scheme names. A
 * row pairs an input with the expected answer, and an empty optional or empty text means that the
 * function must give none. The parameterised tables print a row by its address alone, so a failing
 * case is known by its input.
 */
#include "uri.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace lorq::shell::detail {
namespace {

// No `origin` means that the address must have none, which differs from an origin of empty text.
struct OriginCase {
  std::string uri;
  std::optional<std::string> origin;
  friend void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.uri; }
};

class Origin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(Origin, OfAddress) { EXPECT_EQ(origin_of(GetParam().uri), GetParam().origin) << GetParam().uri; }

// Scheme and host come out lowered, and user name, path, query and fragment are dropped. A port
// goes only when it is the scheme's default: 443 for https and 80 for http, while lorq has no
// default and keeps its 80. The last row gives its length, 17 characters up to the slash plus the
// NUL and the x, because a plain literal would end at the NUL and pass as a good address.
INSTANTIATE_TEST_SUITE_P(
    Cases, Origin,
    ::testing::Values(OriginCase{"lorq://localhost/", "lorq://localhost"},
                      OriginCase{"lorq://localhost", "lorq://localhost"},
                      OriginCase{"LORQ://LocalHost/index.html?x#y", "lorq://localhost"},
                      OriginCase{"lorq://localhost.evil/", "lorq://localhost.evil"},
                      OriginCase{"lorq://user@localhost/", "lorq://localhost"},
                      OriginCase{"https://example.com:443/a", "https://example.com"},
                      OriginCase{"https://example.com:8443/a", "https://example.com:8443"},
                      OriginCase{"http://example.com:80/", "http://example.com"},
                      OriginCase{"lorq://localhost:80/", "lorq://localhost:80"},
                      OriginCase{"http://127.0.0.1:1420/", "http://127.0.0.1:1420"},
                      OriginCase{"http://[::1]:1420/", "http://[::1]:1420"}, OriginCase{"about:blank", std::nullopt},
                      OriginCase{"about:srcdoc", std::nullopt}, OriginCase{"data:text/html,hi", std::nullopt},
                      OriginCase{"mailto:a@b.c", std::nullopt}, OriginCase{"file:///etc/passwd", std::nullopt},
                      OriginCase{"javascript:alert(1)", std::nullopt}, OriginCase{"/relative/path", std::nullopt},
                      OriginCase{"", std::nullopt}, OriginCase{std::string("lorq://localhost/\0x", 19), std::nullopt}));

// No `path` means that the address is not one the scheme answers.
struct PathCase {
  std::string uri;
  std::optional<std::string> path;
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.uri; }
};

class RequestPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RequestPath, OfOurScheme) {
  EXPECT_EQ(scheme_request_path(GetParam().uri, "lorq"), GetParam().path) << GetParam().uri;
}

// Only the host localhost without a port is answered, and a missing path reads as "/". In
// /a/%2e%2e/%2E%2E/../x the first dot segment takes away "a", the next two stay at the root, and
// "/x" is left.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestPath,
    ::testing::Values(PathCase{"lorq://localhost/", "/"}, PathCase{"lorq://localhost", "/"},
                      PathCase{"lorq://localhost/assets/index.js", "/assets/index.js"},
                      PathCase{"lorq://localhost/router?tab=1#top", "/router"},
                      // Percent-encoding is the content's business, but dot segments never
                      // leave the origin's root, spelled out or encoded.
                      PathCase{"lorq://localhost/a%20b/c", "/a%20b/c"},
                      PathCase{"lorq://localhost/a/%2e%2e/%2E%2E/../x", "/x"}, PathCase{"lorq://other/", std::nullopt},
                      PathCase{"lorq://localhost:8080/", std::nullopt},
                      PathCase{"image-asset://localhost/x", std::nullopt}, PathCase{"lorq:/localhost/x", std::nullopt},
                      PathCase{"lorq:relative", std::nullopt}, PathCase{"not a uri", std::nullopt}));

TEST(RequestPath, OfAnotherScheme) {
  EXPECT_EQ(scheme_request_path("image-asset://localhost/assets/a.png", "image-asset"), "/assets/a.png");
}

struct DevCase {
  std::string url;
  std::optional<std::string> origin;
  friend void PrintTo(const DevCase& c, std::ostream* os) { *os << c.url; }
};

class DevServer : public ::testing::TestWithParam<DevCase> {};

// The error text is read only when the assertion fails, which is when the result holds one.
TEST_P(DevServer, OnlyLoopbackHttpWithPort) {
  auto origin = dev_server_origin(GetParam().url);
  if (GetParam().origin) {
    ASSERT_TRUE(origin.has_value()) << GetParam().url << ": " << origin.error();
    EXPECT_EQ(*origin, *GetParam().origin);
  } else {
    EXPECT_FALSE(origin.has_value()) << GetParam().url;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DevServer,
    ::testing::Values(DevCase{"http://127.0.0.1:1420", "http://127.0.0.1:1420"},
                      DevCase{"http://127.9.0.1:1420/", "http://127.9.0.1:1420"},
                      DevCase{"http://[::1]:1420/", "http://[::1]:1420"},
                      DevCase{"http://localhost:1420", std::nullopt}, DevCase{"http://10.0.0.1:1420", std::nullopt},
                      DevCase{"https://127.0.0.1:1420", std::nullopt}, DevCase{"http://127.0.0.1", std::nullopt},
                      DevCase{"http://128.0.0.1:1420", std::nullopt}, DevCase{"127.0.0.1:1420", std::nullopt}));

// A name starts with a letter and goes on with letters, digits, "+", "-" or ".". Capitals are
// refused here, not lowered.
TEST(SchemeName, FollowsTheUriGrammarInLowerCase) {
  for (const char* good : {"image-asset", "lorq", "a1+b.c"}) EXPECT_TRUE(is_valid_scheme_name(good)) << good;
  for (const char* bad : {"", "Image", "1abc", "a b", "a/b", "a:b", "-a"})
    EXPECT_FALSE(is_valid_scheme_name(bad)) << bad;
}

// What a refused download's log line names: the scheme only, lowered; nothing for text whose
// start is no scheme.
TEST(SchemeOf, IsTheLoweredSchemeOrNothing) {
  struct Case {
    const char* uri;
    const char* scheme;
  };
  // Unlike the name check above, capitals are accepted and lowered: DATA gives "data". Without a
  // colon, or with a digit, a space or nothing where the scheme should be, the answer is empty
  // text.
  for (const Case& c :
       {Case{"blob:lorq://localhost/4f2a", "blob"}, Case{"DATA:text/plain,x", "data"}, Case{"a1+b.c:rest", "a1+b.c"},
        Case{"1abc:x", ""}, Case{"no scheme", ""}, Case{":x", ""}, Case{"a b:c", ""}, Case{"", ""}}) {
    EXPECT_EQ(scheme_of(c.uri), c.scheme) << c.uri;
  }
}

}  // namespace
}  // namespace lorq::shell::detail
