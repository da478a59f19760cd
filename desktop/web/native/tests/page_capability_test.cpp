/*
 * Checks the permission data the page is granted and the gate that decides its calls. The fixture
 * builds the data with build_page_permissions, and the first tests compare its manifests and its
 * resolved allowed list with fixed counts and names. Later tests pass that data to
 * authorize_page_call, which yields a route or an error text. A call to a namespaced operation can
 * be refused although the allowed list holds it, so the list and the gate are tested apart. The
 * last test covers the star patterns of label_matches by itself.
 */
#include <lorq/webassets/page_capability.hpp>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

namespace lorq::webassets {
namespace {

class PageCapabilityTest : public ::testing::Test {
 protected:
  // Built anew for each test, since the framework creates a fixture object per test. It is const,
  // so a test that needs other permissions changes a copy.
  const PagePermissions permissions_ = build_page_permissions();

  // The returned reference points into permissions_ and is valid as long as the fixture.
  const PermissionManifest& manifest(std::string_view ns) const {
    auto it = std::find_if(permissions_.manifests.begin(), permissions_.manifests.end(),
                           [&](const auto& m) { return m.name_space == ns; });
    EXPECT_NE(it, permissions_.manifests.end()) << ns;
    return *it;
  }
  // Looks at namespace and operation alone and ignores window, origin and the denied list. That is
  // enough here because the first test pins those to one value for all entries and the denied list
  // to empty.
  bool allowed(std::string_view ns, std::string_view op) const {
    return std::any_of(permissions_.allowed.begin(), permissions_.allowed.end(),
                       [&](const auto& e) { return e.name_space == ns && e.operation == op; });
  }
};

TEST_F(PageCapabilityTest, GrantResolvesToTheCoreDefaultSets) {
  // The nine counts add up to the 92 checked below: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28.
  const std::map<std::string, std::size_t> expected = {{"app", 8},   {"event", 4},   {"image", 5},
                                                       {"menu", 22}, {"path", 8},    {"resources", 1},
                                                       {"tray", 12}, {"webview", 4}, {"window", 28}};
  std::map<std::string, std::size_t> counts;
  for (const auto& entry : permissions_.allowed) {
    ++counts[entry.name_space];
    EXPECT_EQ(entry.window_pattern, "main");
    EXPECT_FALSE(entry.webview_pattern.has_value());
    EXPECT_EQ(entry.origin, PageOrigin::kLocal);
    EXPECT_TRUE(entry.scope.empty());
  }
  // Comparing whole maps also fails on a namespace that is granted but not listed above.
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(permissions_.allowed.size(), 92u);
  EXPECT_TRUE(permissions_.denied.empty());
  EXPECT_EQ(permissions_.capability.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(permissions_.capability.webviews.empty());
  // The capability names a single set; the 92 entries are what it expands to.
  EXPECT_EQ(permissions_.capability.permissions, std::vector<std::string>{"core:default"});
}

TEST_F(PageCapabilityTest, ManifestsNameEveryOperationTwice) {
  // These count what each manifest defines, not what is granted: window has 78 operations here and
  // 28 in the grant. "core" has none of its own, yet its default set below has nine entries.
  const std::map<std::string, std::size_t> operations = {
      {"autostart", 3}, {"core", 0},  {"app", 15},     {"event", 4},   {"image", 5},  {"menu", 22},  {"path", 8},
      {"resources", 1}, {"tray", 12}, {"webview", 18}, {"window", 78}, {"opener", 3}, {"updater", 4}};
  ASSERT_EQ(permissions_.manifests.size(), operations.size());
  for (const auto& m : permissions_.manifests) {
    // Fatal, because at() on the next line throws for an unknown name.
    ASSERT_TRUE(operations.contains(m.name_space)) << m.name_space;
    EXPECT_EQ(m.operations.size(), operations.at(m.name_space)) << m.name_space;
    // Sorting puts equal names side by side, where adjacent_find sees them. A copy is sorted
    // because the manifest is const.
    std::vector<std::string> unique = m.operations;
    std::sort(unique.begin(), unique.end());
    EXPECT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end()) << m.name_space;
    for (const auto& op : m.operations) {
      std::string name = op;
      // Permission names use dashes where operations use underscores: "open_url" needs both
      // "allow-open-url" and "deny-open-url". The permission's operation field keeps the
      // underscore spelling.
      std::replace(name.begin(), name.end(), '_', '-');
      for (const auto& prefix : {"allow-", "deny-"}) {
        auto it = std::find_if(m.permissions.begin(), m.permissions.end(),
                               [&](const auto& p) { return p.name == prefix + name; });
        ASSERT_NE(it, m.permissions.end()) << m.name_space << " " << prefix << name;
        EXPECT_EQ(it->operation, op);
      }
    }
  }
  EXPECT_EQ(manifest("autostart").default_set.size(), 3u);
  EXPECT_EQ(manifest("updater").default_set.size(), 4u);
  EXPECT_EQ(manifest("core").default_set.size(), 9u);
  EXPECT_EQ(manifest("opener").default_set,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  const auto& opener = manifest("opener").permissions;
  auto scope = std::find_if(opener.begin(), opener.end(), [](const auto& p) { return p.name == "allow-default-urls"; });
  ASSERT_NE(scope, opener.end());
  // This permission carries a scope without an operation, so it allows no call by its own name; it
  // lists address patterns.
  EXPECT_FALSE(scope->operation.has_value());
  EXPECT_EQ(scope->scope_allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST_F(PageCapabilityTest, OpenerUpdaterAutostartAndWindowChangesStayOutOfTheGrant) {
  for (const auto& ns : {"opener", "updater", "autostart"}) {
    // Walks the manifest's own operations, so one added later to these three namespaces is checked
    // without editing this test.
    for (const auto& op : manifest(ns).operations) EXPECT_FALSE(allowed(ns, op)) << ns << " " << op;
  }
  for (const auto& op : {"hide", "show", "close", "set_size", "set_title", "set_position", "set_min_size", "minimize",
                         "maximize", "set_fullscreen", "start_dragging", "create", "destroy"}) {
    EXPECT_FALSE(allowed("window", op)) << op;
  }
  // The positive checks show that the lookup does find granted window operations, so the refusals
  // above are not due to a wrong namespace name. Note that toggle_maximize is granted while
  // maximize is not.
  EXPECT_TRUE(allowed("window", "toggle_maximize"));
  EXPECT_TRUE(allowed("window", "inner_size"));
  for (const auto& op : {"create_webview", "webview_close", "set_webview_size", "clear_all_browsing_data"}) {
    EXPECT_FALSE(allowed("webview", op)) << op;
  }
  for (const auto& op : {"hide", "show", "default_window_icon", "set_app_theme"}) EXPECT_FALSE(allowed("app", op));
}

TEST_F(PageCapabilityTest, GateAdmitsCommandsAndEventSubscriptionOnly) {
  struct Case {
    std::string name;
    std::string window;
    PageOrigin origin;
    // Unset means the call must be refused.
    std::optional<PageRoute> route;
  };
  const auto local = PageOrigin::kLocal;
  const std::vector<Case> cases = {
      // Application commands carry no permission table: the dispatcher decides.
      {"identity_status", "main", local, PageRoute::kCommand},
      {"workbench_cancel", "main", local, PageRoute::kCommand},
      {"no_such_command", "main", local, PageRoute::kCommand},
      {"event:listen", "main", local, PageRoute::kEventListen},
      {"event:unlisten", "main", local, PageRoute::kEventUnlisten},
      // Another window or remote content gets nothing.
      {"event:listen", "settings", local, std::nullopt},
      {"event:listen", "main", PageOrigin::kRemote, std::nullopt},
      // Never granted.
      {"opener:open_url", "main", local, std::nullopt},
      {"opener:reveal_item_in_dir", "main", local, std::nullopt},
      {"updater:check", "main", local, std::nullopt},
      {"updater:download_and_install", "main", local, std::nullopt},
      {"autostart:enable", "main", local, std::nullopt},
      {"window:hide", "main", local, std::nullopt},
      {"window:set_size", "main", local, std::nullopt},
      {"window:set_title", "main", local, std::nullopt},
      // Granted by the core set, but the page uses nothing except subscription, so the shell
      // does not serve it.
      {"window:inner_size", "main", local, std::nullopt},
      {"event:emit", "main", local, std::nullopt},
      {"path:join", "main", local, std::nullopt},
      // Malformed facility names.
      {":listen", "main", local, std::nullopt},
      {"event:listen:x", "main", local, std::nullopt},
      {"event:", "main", local, std::nullopt},
      {"nothing:listen", "main", local, std::nullopt},
  };
  for (const auto& c : cases) {
    auto route = authorize_page_call(permissions_, c.name, c.window, c.origin);
    if (c.route) {
      // The streamed route.error() is evaluated only when the assertion fails, that is, when there
      // is an error to read.
      ASSERT_TRUE(route.has_value()) << c.name << " " << route.error();
      EXPECT_EQ(*route, *c.route) << c.name;
    } else {
      ASSERT_FALSE(route.has_value()) << c.name;
      // The error repeats the full requested name, even a malformed one: "event:" gives "event:
      // not allowed".
      EXPECT_EQ(route.error(), c.name + " not allowed");
    }
  }
}

TEST_F(PageCapabilityTest, DeniedEntryWinsOverAnAllowedOne) {
  PagePermissions permissions = permissions_;
  // Matches the granted entry in namespace, operation, window and origin, so the refusal comes
  // from the denied list. The unlisten check shows that the denial stops at its own operation.
  permissions.denied.push_back(ResolvedPermission{"event", "listen", "main", std::nullopt, PageOrigin::kLocal, {}});
  EXPECT_FALSE(authorize_page_call(permissions, "event:listen", "main", PageOrigin::kLocal).has_value());
  EXPECT_TRUE(authorize_page_call(permissions, "event:unlisten", "main", PageOrigin::kLocal).has_value());
}

TEST(LabelPattern, MatchesWithStars) {
  EXPECT_TRUE(label_matches("main", "main"));
  EXPECT_FALSE(label_matches("main", "main2"));
  // Without a star the whole label must match: neither a longer nor a shorter label passes.
  EXPECT_FALSE(label_matches("main", "mai"));
  EXPECT_TRUE(label_matches("*", "anything"));
  EXPECT_TRUE(label_matches("ma*", "main"));
  EXPECT_TRUE(label_matches("*n", "main"));
  // A star may stand for nothing: the first covers "a", the second the empty gap between "i" and
  // "n".
  EXPECT_TRUE(label_matches("m*i*n", "main"));
  EXPECT_FALSE(label_matches("m*x", "main"));
  EXPECT_FALSE(label_matches("", "main"));
  EXPECT_TRUE(label_matches("", ""));
}

}  // namespace
}  // namespace lorq::webassets
