/*
 * Checks the loopback parser at two levels: a bare host, and a host with a port whose accepted
 * spellings the caller picks. Each table row gives either the normalized result or the refusal.
 * Several texts appear in the second table under both sets of forms, which shows that the flags
 * alone change the outcome.
 */
#include <lorq/contract/loopback.hpp>

#include <gtest/gtest.h>

#include <string>

namespace lorq::contract {
namespace {

TEST(LoopbackHost, OnlyLiteralsOfTheLoopbackNetworks) {
  struct Case {
    std::string host;
    // Empty for a host that has to be refused.
    std::optional<std::string> canonical;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.255.0.9", "127.255.0.9"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"128.0.0.1", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"::", std::nullopt},
      {"::ffff:127.0.0.1", std::nullopt},
      {"localhost", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1%lo", std::nullopt},
      {"127.1", std::nullopt},
      {"", std::nullopt},
      {std::string("127.0.0.1\0.evil", 15), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto host = parse_loopback_host(c.host);
    // Stops the whole test on a mismatch, since the lines below read both optionals.
    ASSERT_EQ(host.has_value(), c.canonical.has_value());
    if (!host) continue;
    EXPECT_EQ(host->canonical, *c.canonical);
    // The literal keeps the caller's spelling: 0:0:0:0:0:0:0:1 stays as it is here, while
    // canonical becomes ::1.
    EXPECT_EQ(host->literal, c.host);
    // Among the accepted hosts a colon occurs in the IPv6 ones alone, so it serves as the expected
    // flag.
    EXPECT_EQ(host->v6, c.host.find(':') != std::string::npos);
  }
}

TEST(LoopbackEndpoint, FormsAreTheCallersChoice) {
  // The defaults refuse each of the extra spellings switched on below.
  const LoopbackForms strict{};
  // Zero digits means no limit here, as 000080 is accepted with these forms.
  const LoopbackForms wide{.bracketed_ipv4 = true, .bare_ipv6 = true, .plus_sign = true, .max_port_digits = 0};
  struct Case {
    std::string text;
    LoopbackForms forms;
    // Holds the normalized address with its port, or the reason for the refusal.
    std::expected<std::string, LoopbackRefusal> authority;
    // Refused rows leave it out; it is not compared for them.
    std::string port_text = "";
  };
  using enum LoopbackRefusal;
  // The default digit limit lets 080 through but not 000080. With a bad address and a bad port at
  // once, as in localhost:0, the address is reported.
  const Case cases[] = {
      {"127.0.0.1:80", strict, "127.0.0.1:80", "80"},
      {"[::1]:8080", strict, "[::1]:8080", "8080"},
      {"[0:0::1]:1", strict, "[::1]:1", "1"},
      {"[127.0.0.1]:80", strict, std::unexpected(kAddress)},
      {"[127.0.0.1]:80", wide, "127.0.0.1:80", "80"},
      {"::1:80", strict, std::unexpected(kAddress)},
      {"::1:80", wide, "[::1]:80", "80"},
      {"127.0.0.1:+80", strict, std::unexpected(kPort)},
      {"127.0.0.1:+80", wide, "127.0.0.1:80", "80"},
      {"127.0.0.1:000080", strict, std::unexpected(kPort)},
      {"127.0.0.1:000080", wide, "127.0.0.1:80", "000080"},
      {"127.0.0.1:080", strict, "127.0.0.1:80", "080"},
      {"127.0.0.1:65535", strict, "127.0.0.1:65535", "65535"},
      {"127.0.0.1:65536", wide, std::unexpected(kPort)},
      {"127.0.0.1:0", wide, std::unexpected(kPort)},
      {"127.0.0.1:-1", wide, std::unexpected(kPort)},
      {"localhost:0", wide, std::unexpected(kAddress)},
      {"10.0.0.1:80", wide, std::unexpected(kAddress)},
      {"127.0.0.1", wide, std::unexpected(kFormat)},
      {"127.0.0.1:", wide, std::unexpected(kFormat)},
      {":80", wide, std::unexpected(kFormat)},
      {"[::1]80", wide, std::unexpected(kFormat)},
      {"[]:80", wide, std::unexpected(kFormat)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_loopback_endpoint(c.text, c.forms);
    ASSERT_EQ(parsed.has_value(), c.authority.has_value());
    if (!parsed) {
      EXPECT_EQ(parsed.error(), c.authority.error());
      continue;
    }
    EXPECT_EQ(parsed->authority(), *c.authority);
    // The digits as written: leading zeros stay, so 080 is kept while authority() says 80, but a
    // plus sign is not part of them.
    EXPECT_EQ(parsed->port_text, c.port_text);
  }
}

}  // namespace
}  // namespace lorq::contract
