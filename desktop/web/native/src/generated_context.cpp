/*
 * Assembles the start-up record in memory: configuration, package metadata, assets, window icon
 * and page permissions. build_generated_context runs the two steps that can fail, configuration
 * and version, before it fills the result, so a failure gives an error and no half-filled record.
 * The icon is computed pixel by pixel from simple geometry. find_asset then serves paths from the
 * finished record with the policy stored in it.
 */
#include <lorq/webassets/generated_context.hpp>

#include <algorithm>
#include <cmath>

#include <lorq/contract/build_identity.hpp>

#include "build_settings.hpp"

namespace lorq::webassets {

namespace {

struct Point {
  double x;
  double y;
};

// Clamping finds the nearest point of the inner square, and the distance to it decides. With size
// 32 and radius 7, (1, 16) is 6 away from (7, 16) and inside; (1, 1) is about 8.5 away from (7, 7)
// and outside. The radius must not exceed half the size, or the clamp bounds cross.
bool in_rounded_square(Point p, double size, double radius) {
  const double cx = std::clamp(p.x, radius, size - radius);
  const double cy = std::clamp(p.y, radius, size - radius);
  return std::hypot(p.x - cx, p.y - cy) <= radius;
}

// `t` is the projection onto the line, held to 0..1 so that points beyond an end measure to that
// end. The two ends must differ, or the division is by zero.
double distance_to_segment(Point p, Point a, Point b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

}  // namespace

WindowIcon build_default_window_icon() {
  // The application icon: a dark tile with two nodes joined by a route, drawn with 4 x 4
  // supersampling so the edges stay smooth at this size.
  constexpr std::uint32_t kSize = 32;
  constexpr int kSamples = 4;
  constexpr double kTile[3] = {23, 26, 24};
  constexpr double kRoute[3] = {224, 164, 88};
  const Point from{10.0, 22.0};
  const Point to{22.0, 10.0};

  // The pixels start as zeros, so those outside the tile stay fully transparent.
  WindowIcon icon{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4)};
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      int tile = 0;
      int route = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Samples sit at the centres of a 4 x 4 grid within the pixel: offsets 0.125, 0.375,
          // 0.625 and 0.875.
          const Point p{x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples};
          // Route samples are counted only inside the tile, which keeps `mix` between 0 and 1.
          if (!in_rounded_square(p, kSize, 7.0)) continue;
          ++tile;
          const bool on_route = distance_to_segment(p, from, to) <= 1.75 ||
                                std::hypot(p.x - from.x, p.y - from.y) <= 4.0 ||
                                std::hypot(p.x - to.x, p.y - to.y) <= 4.0;
          if (on_route) ++route;
        }
      }
      std::uint8_t* px = &icon.rgba[(y * kSize + x) * 4];
      // Also keeps the division below from dividing by zero.
      if (tile == 0) continue;
      // Colour is averaged over the covered samples alone and coverage goes into alpha, so edges
      // do not darken. With 8 samples in the tile and 2 on the route, `mix` is 0.25, red is 23 *
      // 0.75 + 224 * 0.25 = 73.25, stored as 73, and alpha is 127.5, stored as 128.
      const double mix = static_cast<double>(route) / tile;
      for (int c = 0; c < 3; ++c) {
        px[c] = static_cast<std::uint8_t>(std::lround(kTile[c] * (1 - mix) + kRoute[c] * mix));
      }
      px[3] = static_cast<std::uint8_t>(std::lround(255.0 * tile / (kSamples * kSamples)));
    }
  }
  return icon;
}

std::expected<BuiltInConfig, ContextError> build_built_in_config() {
  BuiltInConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(contract::kVersion);
  config.identifier = std::string(kIdentifier);

  WindowSettings main;
  main.label = std::string(kMainWindowLabel);
  main.url = "index.html";
  main.title = std::string(kMainWindowTitleZh);
  main.width = 1120;
  main.height = 760;
  main.min_width = 360;
  main.min_height = 580;
  main.center = true;
  config.windows.push_back(std::move(main));

  config.security_policy = std::string(kSecurityPolicy);
  // In other builds `dev_server` stays empty and this function has no failing path.
  if constexpr (settings::kUseDevServer) {
    auto url = parse_dev_server_url(settings::kDevServerUrl);
    if (!url) return std::unexpected(ContextError{"invalid development server address"});
    config.dev_server = std::move(*url);
  }
  config.frontend_dist = "../dist";
  config.package_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                          "icons/icon.ico"};

  const UpdaterSettings updater = build_updater_settings();
  contract::Json endpoints = contract::Json::array();
  for (const auto& endpoint : updater.endpoints) endpoints.push_back(endpoint);
  config.plugins = contract::Json::object();
  // This nesting and these key names are what updater_settings looks for; change both together.
  config.plugins["updater"] = contract::Json::object();
  config.plugins["updater"]["endpoints"] = std::move(endpoints);
  config.plugins["updater"]["pubkey"] = updater.pubkey;
  return config;
}

std::expected<GeneratedContext, ContextError> build_generated_context(AssetTable assets) {
  auto config = build_built_in_config();
  if (!config) return std::unexpected(std::move(config.error()));

  // The same constant is stored as plain text in the configuration; here it must also parse.
  auto version = parse_semantic_version(contract::kVersion);
  if (!version) return std::unexpected(ContextError{"invalid package version"});

  GeneratedContext context;
  context.config = std::move(*config);
  context.package = PackageMetadata{std::string(kProductName), std::move(*version), "VornelithRouter contributors",
                                    "Desktop control panel for VornelithRouter", "lorq-router-desktop"};
  context.assets = std::move(assets);
  context.default_window_icon = build_default_window_icon();
  context.permissions = build_page_permissions();
  return context;
}

std::expected<ServedAsset, AssetError> find_asset(const GeneratedContext& context, std::string_view request_path) {
  std::optional<std::string_view> policy;
  // The view borrows the context's string for the call. Without a configured policy, documents are
  // served with none.
  if (context.config.security_policy) policy = *context.config.security_policy;
  return serve_asset(context.assets, policy, request_path);
}

}  // namespace lorq::webassets
