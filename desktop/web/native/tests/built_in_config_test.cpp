/*
 * Pins down the values built into the desktop program: its main window, identity, security policy,
 * updater settings, icon and page permissions. Most tests build the configuration afresh and stop
 * at once if that fails, because the later checks read through the result. The updater tests
 * compare the settings read from the plugin JSON with the constants the build supplies. The two
 * parsers, for versions and development server addresses, are tested on their own with accepted
 * and rejected texts.
 */
#include <lorq/settings/update_settings.hpp>
#include <lorq/webassets/built_in_config.hpp>
#include <lorq/webassets/generated_context.hpp>

#include <gtest/gtest.h>

namespace lorq::webassets {
namespace {

TEST(BuiltInConfigTest, MainWindowIsCentredAtItsSizeWithAMinimumAndNoMaximum) {
  auto config = build_built_in_config();
  ASSERT_TRUE(config.has_value());
  ASSERT_EQ(config->windows.size(), 1u);
  const WindowSettings* window = main_window(*config);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->label, "main");
  EXPECT_EQ(window->url, "index.html");
  EXPECT_EQ(window->title, "VornelithRouter 控制台");
  // The size counts bytes, not characters: 15 for the Latin name, 1 for the space and 3 for each
  // of the three Chinese characters give 25. A wrongly encoded source file would show up here.
  EXPECT_EQ(window->title.size(), 25u);
  EXPECT_EQ(window->width, 1120.0);
  EXPECT_EQ(window->height, 760.0);
  EXPECT_EQ(window->min_width, 360.0);
  EXPECT_EQ(window->min_height, 580.0);
  EXPECT_FALSE(window->max_width.has_value());
  EXPECT_FALSE(window->max_height.has_value());
  // No fixed position is set, which leaves the placing to the center flag checked below.
  EXPECT_FALSE(window->x.has_value());
  EXPECT_FALSE(window->y.has_value());
  EXPECT_TRUE(window->center);
  EXPECT_TRUE(window->create_at_startup);
  EXPECT_TRUE(window->resizable && window->maximizable && window->minimizable && window->closable);
  EXPECT_TRUE(window->visible && window->focus && window->decorations);
  EXPECT_FALSE(window->fullscreen || window->maximized || window->transparent || window->always_on_top);
  EXPECT_FALSE(window->incognito);
  EXPECT_FALSE(window->zoom_hotkeys_enabled);
  EXPECT_FALSE(window->use_https_scheme);
  EXPECT_TRUE(window->drag_drop_enabled);
}

TEST(BuiltInConfigTest, IdentityPolicyAndFolders) {
  auto config = build_built_in_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->product_name, "VornelithRouter");
  EXPECT_EQ(config->version, "0.6.1");
  EXPECT_EQ(config->identifier, "com.lorq-router.desktop");
  // There is no script-src here. document_policy adds one when there are script hashes to list, so
  // the policy sent with a document is longer than this text.
  EXPECT_EQ(config->security_policy,
            "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' image-asset: "
            "http://image-asset.localhost; style-src 'self' 'unsafe-inline'");
  // The directives take 20 + 39 + 58 + 32 = 149 characters, separators included.
  EXPECT_EQ(config->security_policy->size(), 149u);
  EXPECT_FALSE(config->dev_security_policy.has_value());
  EXPECT_EQ(config->frontend_dist, "../dist");
  EXPECT_EQ(config->package_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
}

TEST(BuiltInConfigTest, PluginSettingsHoldTheUpdaterAndNothingElse) {
  auto config = build_built_in_config();
  ASSERT_TRUE(config.has_value());
  ASSERT_TRUE(config->plugins.is_object());
  ASSERT_EQ(config->plugins.size(), 1u);
  const auto& updater = config->plugins.at("updater");
  // The two keys are "endpoints" and "pubkey", the ones that updater_settings reads; a further key
  // would fail the test.
  ASSERT_EQ(updater.size(), 2u);
  ASSERT_TRUE(updater.at("endpoints").is_array());
  ASSERT_EQ(updater.at("endpoints").size(), 1u);

  auto settings = updater_settings(*config);
  ASSERT_TRUE(settings.has_value());
  ASSERT_EQ(settings->endpoints.size(), 1u);
  const std::string& endpoint = settings->endpoints.front();
  // Only the form of the address is checked, because its value comes from the build and may differ
  // between builds.
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/latest.json")) << endpoint;
  // The same manifest address for every installed version: no placeholders in it.
  EXPECT_EQ(endpoint.find('{'), std::string::npos);
  EXPECT_EQ(settings->pubkey, build_updater_settings().pubkey);
  EXPECT_FALSE(settings->pubkey.empty());
}

TEST(BuiltInConfigTest, PageUpdaterSettingsAreTheBuildsOnePair) {
  // LORQ_UPDATE_ENDPOINT and LORQ_UPDATE_PUBLIC_KEY reach the page's settings and the
  // program's updater alike (that the variables reach this header is checked in script mode).
  auto config = build_built_in_config();
  ASSERT_TRUE(config.has_value());
  auto settings = updater_settings(*config);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->endpoints, (std::vector<std::string>{std::string(lorq::settings::kUpdateEndpoint)}));
  // The built-in settings must hold a non-empty key even when the build supplies none, so the two
  // can be compared only when the build's key is set.
  if (!lorq::settings::kUpdatePublicKey.empty()) {
    EXPECT_EQ(settings->pubkey, lorq::settings::kUpdatePublicKey);
  }
  EXPECT_EQ(updater_configured(), !lorq::settings::kUpdatePlaceholders);
  // A build without a public key must count as not configured, which also means that
  // kUpdatePlaceholders has to be true in that case.
  if (lorq::settings::kUpdatePublicKey.empty()) {
    EXPECT_FALSE(updater_configured());
  }
}

// Each step breaks one thing: no updater entry at all, endpoints given as a plain string instead
// of a list, a number inside the list, and a missing pubkey. Every one must give no settings
// rather than partly filled ones.
TEST(BuiltInConfigTest, UpdaterSettingsInAnotherFormAreNotRead) {
  BuiltInConfig config;
  config.plugins = contract::Json::object();
  EXPECT_FALSE(updater_settings(config).has_value());
  config.plugins["updater"] = {{"endpoints", "https://x/latest.json"}, {"pubkey", "k"}};
  EXPECT_FALSE(updater_settings(config).has_value());
  config.plugins["updater"] = {{"endpoints", {1}}, {"pubkey", "k"}};
  EXPECT_FALSE(updater_settings(config).has_value());
  config.plugins["updater"] = {{"endpoints", {"https://x/latest.json"}}};
  EXPECT_FALSE(updater_settings(config).has_value());
}

TEST(BuiltInConfigTest, TitleFollowsTheInterfaceLanguage) {
  EXPECT_EQ(main_window_title("zh-CN"), "VornelithRouter 控制台");
  EXPECT_EQ(main_window_title("en"), "VornelithRouter Console");
  // An empty language falls back to the Chinese title, the same one the built-in window starts
  // with.
  EXPECT_EQ(main_window_title(""), "VornelithRouter 控制台");
}

// The first hyphen after the three numbers opens the pre-release part and later ones belong to it,
// so "alpha-1+build.5" splits into "alpha-1" and "build.5". A leading zero is refused in the
// numbers and in a numeric pre-release part but accepted in build data, as in "+001". The last
// case has twenty digits, more than 64 bits can hold, and must be rejected rather than wrap
// around.
TEST(SemanticVersionTest, ParsesStrictly) {
  struct Case {
    std::string text;
    std::optional<SemanticVersion> expected;
  };
  const std::vector<Case> cases = {
      {"0.6.1", SemanticVersion{0, 6, 1, "", ""}},
      {"10.20.30", SemanticVersion{10, 20, 30, "", ""}},
      {"1.0.0-rc.1", SemanticVersion{1, 0, 0, "rc.1", ""}},
      {"1.0.0-alpha-1+build.5", SemanticVersion{1, 0, 0, "alpha-1", "build.5"}},
      {"1.0.0+001", SemanticVersion{1, 0, 0, "", "001"}},
      {"1.0", std::nullopt},
      {"1.0.0.0", std::nullopt},
      {"01.0.0", std::nullopt},
      {"1.0.0-01", std::nullopt},
      {"1.0.0-", std::nullopt},
      {"1.0.0+", std::nullopt},
      {"1.0.0-a..b", std::nullopt},
      {"v1.0.0", std::nullopt},
      {"1.0.0 ", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semantic_version(c.text), c.expected) << c.text;
}

TEST(DevServerUrlTest, ParsesSchemeHostAndPort) {
  auto url = parse_dev_server_url("http://127.0.0.1:1420");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->port, 1420);
  // In order: no scheme, a scheme other than HTTP, no port, port zero, a port above 65535, an
  // empty host, a user name before the host, and a port with a letter in it.
  for (const char* bad : {"127.0.0.1:1420", "ftp://127.0.0.1:1420", "http://127.0.0.1", "http://127.0.0.1:0",
                          "http://127.0.0.1:70000", "http://:1420", "http://a@b:1420", "http://h:14x"}) {
    EXPECT_FALSE(parse_dev_server_url(bad).has_value()) << bad;
  }
}

TEST(GeneratedContextTest, AssemblesConfigPackageIconAndPermissions) {
  // An empty asset table is enough here, as building the context does not require any document to
  // be present.
  auto context = build_generated_context(AssetTable{});
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->package.name, "VornelithRouter");
  EXPECT_EQ(context->package.version, (SemanticVersion{0, 6, 1, "", ""}));
  EXPECT_EQ(context->package.description, "Desktop control panel for VornelithRouter");
  EXPECT_EQ(context->package.package_name, "lorq-router-desktop");
  EXPECT_FALSE(context->package.authors.empty());
  // The sum of the default sets reached from "core:default": app 8, event 4, image 5, menu 22,
  // path 8, resources 1, tray 12, webview 4 and window 28. Each counts once because the capability
  // names a single window, so a second window pattern would double the figure.
  EXPECT_EQ(context->permissions.allowed.size(), 92u);
  // Release builds never carry a development server.
  EXPECT_FALSE(context->config.dev_server.has_value());
}

TEST(GeneratedContextTest, WindowIconIs32By32RgbaWithTransparentCorners) {
  const WindowIcon icon = build_default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels of 4 bytes each. The test must stop here on a wrong size, since the lines below
  // index the bytes directly.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixels are stored row by row with alpha as the fourth byte, so (16, 16) is read at (16 × 32 +
  // 16) × 4 + 3 = 2115.
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 0), 0);
  EXPECT_EQ(alpha(0, 31), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(alpha(3, 16), 255);
  // Not one flat colour: the route mark differs from the tile.
  EXPECT_NE(icon.rgba[(16 * 32 + 16) * 4], icon.rgba[(16 * 32 + 3) * 4]);
}

}  // namespace
}  // namespace lorq::webassets
