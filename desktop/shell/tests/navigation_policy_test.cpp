/*
 * Runs decide_navigation over a table of named requests and compares the verdict with the one the
 * row expects. The helpers build the requests: frame makes a load without a click, click makes an
 * activated link, and with lays modifier keys over either. The rows share one TEST_P body and one
 * own origin, so a new rule is covered by adding a row. A row's name goes into the failure text
 * and, rewritten to plain characters, into the test's name.
 */
#include "navigation_policy.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace lorq::shell::detail {
namespace {

constexpr std::string_view kOwn = "lorq://localhost";

// Rows fill this by position: name, request, opens_links, verdict. With opens_links false, the
// https link that would otherwise give kOpenExternally is refused, while a blob address still
// gives kRefuseDownload.
struct PolicyCase {
  std::string name;
  NavigationRequest request;
  bool opens_links;
  NavigationVerdict verdict;
  // GoogleTest finds this through argument-dependent lookup and prints the name; without it a
  // failure would dump the struct's raw bytes.
  friend void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }
};

NavigationRequest frame(std::string uri) { return NavigationRequest{NavigationKind::kFrame, std::move(uri)}; }

// Button 1 is the ordinary click. The keyboard row passes 0 and still opens externally, while 2
// and 3 are refused.
NavigationRequest click(NavigationKind kind, std::string uri, unsigned button = 1) {
  NavigationRequest request{kind, std::move(uri)};
  request.link_click = true;
  request.mouse_button = button;
  return request;
}

// Same address and kind as the "target _blank https" row, but link_click keeps its default. The
// differing verdicts show that a new window needs a click behind it.
NavigationRequest frame_as_new_window() {
  return NavigationRequest{NavigationKind::kNewWindow, "https://example.com/"};
}

// Works on its own copy and sets all four keys, in the order ctrl, shift, alt, meta: false, false,
// true, false means alt alone is held.
NavigationRequest with(NavigationRequest request, bool ctrl, bool shift, bool alt, bool meta) {
  request.ctrl = ctrl;
  request.shift = shift;
  request.alt = alt;
  request.meta = meta;
  return request;
}

class Navigation : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(Navigation, Verdict) {
  const auto& c = GetParam();
  EXPECT_EQ(decide_navigation(c.request, kOwn, c.opens_links), c.verdict) << c.name;
}

using enum NavigationVerdict;
using enum NavigationKind;

// Neighbouring rows differ in one input to pin what decides. A plain https click in the frame is
// refused, yet ctrl or shift turns it into kOpenExternally; ctrl on an own address stays kAllow.
// Blob and data addresses give kRefuseDownload for clicks and scripted loads alike, and "BLOB:" in
// capitals counts too.
INSTANTIATE_TEST_SUITE_P(
    Cases, Navigation,
    ::testing::Values(
        PolicyCase{"own page", frame("lorq://localhost/"), true, kAllow},
        PolicyCase{"own route", frame("lorq://localhost/router?x=1"), true, kAllow},
        PolicyCase{"own link click", click(kFrame, "lorq://localhost/agents"), true, kAllow},
        PolicyCase{"own link with ctrl stays in the view",
                   with(click(kFrame, "lorq://localhost/a"), true, false, false, false), true, kAllow},
        PolicyCase{"look-alike host", frame("lorq://localhost.evil/"), true, kRefuse},
        PolicyCase{"other host of our scheme", frame("lorq://other/"), true, kRefuse},
        PolicyCase{"script navigation to https", frame("https://example.com/"), true, kRefuse},
        PolicyCase{"plain https link click", click(kFrame, "https://example.com/"), true, kRefuse},
        PolicyCase{"about:blank", frame("about:blank"), true, kRefuse},
        PolicyCase{"data: document", frame("data:text/html,<p>x</p>"), true, kRefuseDownload},
        PolicyCase{"download link to a blob", click(kFrame, "blob:lorq://localhost/6f1c0e1a-2b3c"), true,
                   kRefuseDownload},
        PolicyCase{"download link to data", click(kFrame, "data:application/json,%7B%7D"), true, kRefuseDownload},
        PolicyCase{"blob in a new window", click(kNewWindow, "BLOB:lorq://localhost/6f1c"), true, kRefuseDownload},
        PolicyCase{"scripted blob navigation", frame("blob:lorq://localhost/6f1c"), false, kRefuseDownload},
        PolicyCase{"a blob-like path is no blob", frame("https://example.com/blob:x"), true, kRefuse},
        PolicyCase{"dropped file", frame("file:///home/user/a.png"), true, kRefuse},
        PolicyCase{"javascript: address", click(kNewWindow, "javascript:alert(1)"), true, kRefuse},
        PolicyCase{"unparsable", frame("::"), true, kRefuse},
        PolicyCase{"target _blank https", click(kNewWindow, "https://example.com/"), true, kOpenExternally},
        PolicyCase{"target _blank http", click(kNewWindow, "http://example.com/"), true, kOpenExternally},
        PolicyCase{"target _blank mailto", click(kNewWindow, "mailto:a@example.com"), true, kOpenExternally},
        PolicyCase{"target _blank tel", click(kNewWindow, "tel:+100"), true, kOpenExternally},
        PolicyCase{"keyboard-activated link", click(kNewWindow, "https://example.com/", 0), true, kOpenExternally},
        PolicyCase{"ctrl click https", with(click(kFrame, "https://example.com/"), true, false, false, false), true,
                   kOpenExternally},
        PolicyCase{"shift click https", with(click(kFrame, "https://example.com/"), false, true, false, false), true,
                   kOpenExternally},
        PolicyCase{"alt held", with(click(kNewWindow, "https://example.com/"), false, false, true, false), true,
                   kRefuse},
        PolicyCase{"meta held", with(click(kNewWindow, "https://example.com/"), false, false, false, true), true,
                   kRefuse},
        PolicyCase{"middle button", click(kNewWindow, "https://example.com/", 2), true, kRefuse},
        PolicyCase{"secondary button", click(kNewWindow, "https://example.com/", 3), true, kRefuse},
        PolicyCase{"window.open without a click", frame_as_new_window(), true, kRefuse},
        PolicyCase{"target _blank ftp", click(kNewWindow, "ftp://example.com/"), true, kRefuse},
        PolicyCase{"target _blank file", click(kNewWindow, "file:///etc/passwd"), true, kRefuse},
        PolicyCase{"target _blank to our own page", click(kNewWindow, "lorq://localhost/"), true, kRefuse},
        PolicyCase{"opener without link handling", click(kNewWindow, "https://example.com/"), false, kRefuse}),
    [](const auto& info) {
      std::string name;
      // Test names may hold letters, digits and underscores, so "data: document" becomes
      // "data__document". Two rows differing in punctuation alone would collide, and GoogleTest
      // demands unique names. The cast matters because isalnum is undefined for negative char
      // values.
      for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

}  // namespace
}  // namespace lorq::shell::detail
