/*
 * Checks how a listen address is validated: text with a loopback address and a port becomes a
 * normalized address and the URLs built on it, anything else one of three messages. The accepted
 * and the refused inputs are tables, each run through one parameterized test. The refusals form
 * three groups in the order of judgement: overall form, then address, then port.
 */
#include <lorq/contract/listen_addr.hpp>

#include <gtest/gtest.h>

#include <string>

namespace lorq::contract {
namespace {

struct Valid {
  std::string text;
  // The normalized form; both expected URLs are derived from it.
  std::string listen_addr;
};
// A failure names the case by its input, not by its index and bytes.
void PrintTo(const Valid& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

// Stateless; it connects the accepted inputs with the test body.
class ValidListenAddr : public ::testing::TestWithParam<Valid> {};

TEST_P(ValidListenAddr, Normalizes) {
  const auto endpoint = validate_listen_addr(GetParam().text);
  // The message streams error(), which is evaluated only when the check fails and the error
  // therefore exists.
  ASSERT_TRUE(endpoint.has_value()) << GetParam().text << ": " << endpoint.error();
  EXPECT_EQ(endpoint->listen_addr, GetParam().listen_addr);
  EXPECT_EQ(endpoint->base_url, "http://" + GetParam().listen_addr);
  EXPECT_EQ(endpoint->api_base_url, "http://" + GetParam().listen_addr + "/v1");
}

// An IPv6 address without brackets is split at its last colon: "::1:8080" is ::1 with port 8080,
// and comes out with brackets. IPv4 loses its brackets, and a port loses its plus sign and leading
// zeros.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidListenAddr,
    ::testing::Values(Valid{"127.0.0.1:19099", "127.0.0.1:19099"}, Valid{"127.5.6.7:80", "127.5.6.7:80"},
                      Valid{"127.255.255.255:65535", "127.255.255.255:65535"}, Valid{"[::1]:8080", "[::1]:8080"},
                      Valid{"::1:8080", "[::1]:8080"}, Valid{"0:0:0:0:0:0:0:1:80", "[::1]:80"},
                      Valid{"[0000:0::0:1]:443", "[::1]:443"}, Valid{"[127.0.0.1]:80", "127.0.0.1:80"},
                      Valid{"127.0.0.1:+80", "127.0.0.1:80"}, Valid{"127.0.0.1:00080", "127.0.0.1:80"},
                      Valid{"127.0.0.1:1", "127.0.0.1:1"}));

TEST(ValidListenAddr, DefaultIsValid) {
  // The built-in default has to pass the same check as a caller's text.
  const auto endpoint = validate_listen_addr(kDefaultListenAddr);
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->base_url, "http://127.0.0.1:19099");
  EXPECT_EQ(endpoint->api_base_url, "http://127.0.0.1:19099/v1");
}

struct Refused {
  std::string text;
  // Compared as a whole, so each group of rows also proves which of the three checks refused the
  // input.
  std::string_view message;
};
// A failure names the case by its input, not by its index and bytes.
void PrintTo(const Refused& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class RefusedListenAddr : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedListenAddr, WithItsMessage) {
  const auto endpoint = validate_listen_addr(GetParam().text);
  ASSERT_FALSE(endpoint.has_value()) << GetParam().text;
  EXPECT_EQ(endpoint.error(), GetParam().message) << GetParam().text;
}

// The last row has a bad address and a bad port too, but the stray character after the bracket is
// judged first.
INSTANTIATE_TEST_SUITE_P(Format, RefusedListenAddr,
                         ::testing::Values(Refused{"127.0.0.1", kListenFormatError},
                                           Refused{"127.0.0.1:", kListenFormatError},
                                           Refused{":80", kListenFormatError}, Refused{"[::1]", kListenFormatError},
                                           Refused{"[::1]8080", kListenFormatError},
                                           Refused{"[::1", kListenFormatError}, Refused{"[]:80", kListenFormatError},
                                           Refused{"[::1]:", kListenFormatError}, Refused{"", kListenFormatError},
                                           Refused{"[localhost]x:0", kListenFormatError}));

// Being close to loopback is not enough: the IPv4-mapped form, the short form 127.1, a leading
// zero in a part and a zone suffix are all refused. The row with a zero byte gives its length of
// 17, or the string would end after the address and lack a port.
INSTANTIATE_TEST_SUITE_P(
    Address, RefusedListenAddr,
    ::testing::Values(Refused{"localhost:19099", kListenAddressError}, Refused{"0.0.0.0:19099", kListenAddressError},
                      Refused{"10.0.0.1:80", kListenAddressError}, Refused{"[::2]:80", kListenAddressError},
                      Refused{"[::]:80", kListenAddressError}, Refused{"[fe80::1%eth0]:80", kListenAddressError},
                      Refused{"[::1%lo]:80", kListenAddressError}, Refused{"::ffff:127.0.0.1:80", kListenAddressError},
                      Refused{"127.1:80", kListenAddressError}, Refused{"127.0.0.01:80", kListenAddressError},
                      Refused{" 127.0.0.1:80", kListenAddressError},
                      Refused{std::string("127.0.0.1\0junk:80", 17), kListenAddressError},
                      // The address is judged before the port.
                      Refused{"localhost:0", kListenAddressError}));

// The valid range is 1 to 65535. The 20-digit number exceeds even 64 bits and must be refused
// instead of wrapping round to some valid port. One plus sign is accepted elsewhere, but not two,
// nor a plus without digits.
INSTANTIATE_TEST_SUITE_P(
    Port, RefusedListenAddr,
    ::testing::Values(Refused{"127.0.0.1:0", kListenPortError}, Refused{"127.0.0.1:65536", kListenPortError},
                      Refused{"127.0.0.1:-1", kListenPortError}, Refused{"127.0.0.1:8o", kListenPortError},
                      Refused{"127.0.0.1:+", kListenPortError}, Refused{"127.0.0.1:-", kListenPortError},
                      Refused{"127.0.0.1:++80", kListenPortError}, Refused{"127.0.0.1: 80", kListenPortError},
                      Refused{"127.0.0.1:99999999999999999999", kListenPortError},
                      Refused{"[::1]:80x", kListenPortError}));

}  // namespace
}  // namespace lorq::contract
