#pragma once
// Everything the application is built from, assembled once at start-up from constants of the
// build: the built-in configuration, the package metadata, the embedded web assets, the default
// window icon and the page's permissions.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <lorq/webassets/asset_table.hpp>
#include <lorq/webassets/built_in_config.hpp>
#include <lorq/webassets/page_capability.hpp>

namespace lorq::webassets {

// 32 x 32 pixels, RGBA with 8 bits a channel, rows top to bottom: 4,096 bytes.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct GeneratedContext {
  BuiltInConfig config;
  PackageMetadata package;
  AssetTable assets;
  WindowIcon default_window_icon;
  PagePermissions permissions;
};

struct ContextError {
  std::string message;
};

// The built-in configuration alone.
[[nodiscard]] std::expected<BuiltInConfig, ContextError> build_built_in_config();

// The application icon drawn at 32 x 32.
[[nodiscard]] WindowIcon build_default_window_icon();

// Builds the whole record around `assets` (normally `embedded_asset_table()`). No I/O; fails
// only when a constant of the build does not parse (the version or the development server).
[[nodiscard]] std::expected<GeneratedContext, ContextError> build_generated_context(AssetTable assets);

// Serves one request path of the app's origin from the context's assets, with the configured
// policy on documents.
[[nodiscard]] std::expected<ServedAsset, AssetError> find_asset(const GeneratedContext& context,
                                                                std::string_view request_path);

}  // namespace lorq::webassets
