#pragma once
// The application's built-in shell configuration: identity, the one window, the page's
// content security policy and the updater's settings. Every value is a constant of the build;
// nothing here is read from disk or the environment.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <lorq/contract/json.hpp>

namespace lorq::webassets {

inline constexpr std::string_view kProductName = "VornelithRouter";
inline constexpr std::string_view kIdentifier = "com.lorq-router.desktop";
inline constexpr std::string_view kMainWindowLabel = "main";
// Window titles for the two interface languages.
inline constexpr std::string_view kMainWindowTitleZh = "VornelithRouter 控制台";
inline constexpr std::string_view kMainWindowTitleEn = "VornelithRouter Console";
// The page's policy as configured; the asset server adds script-src to every document.
inline constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' image-asset: "
    "http://image-asset.localhost; style-src 'self' 'unsafe-inline'";

// One window. Sizes are logical (device-independent) pixels.
struct WindowSettings {
  std::string label;
  // The page inside the embedded assets.
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  // No initial position: the window is centred when it is created.
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool create_at_startup = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  // The shell takes file drops on the window itself.
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_enabled = true;
  bool autofill_enabled = true;
  bool link_previews_enabled = true;
  // Off: local storage and cookies survive restarts.
  bool incognito = false;
  // Custom schemes are addressed in their http form (http://ipc.localhost), not https.
  bool use_https_scheme = false;
};

// The address of a front-end development server; development builds only.
struct DevServerUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string text;
};

// The updater's settings as they appear under `updater` in the plugin settings.
struct UpdaterSettings {
  // One HTTPS address whose path is "/latest.json".
  std::vector<std::string> endpoints;
  // Base64 of the two-line public-key file.
  std::string pubkey;
};

struct BuiltInConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::optional<std::string> security_policy;
  std::optional<std::string> dev_security_policy;
  std::optional<DevServerUrl> dev_server;
  // Relative to the folder of the shell's configuration.
  std::optional<std::string> frontend_dist;
  // Used by packaging only.
  std::vector<std::string> package_icons;
  // {"updater": {"endpoints": [...], "pubkey": "..."}} and nothing else.
  contract::Json plugins;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build_metadata;

  bool operator==(const SemanticVersion&) const = default;
};

struct PackageMetadata {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The updater's settings compiled into this build. The default build carries placeholders
// (no release host exists for it), which no updater accepts as a key.
[[nodiscard]] UpdaterSettings build_updater_settings();

// True when the build was configured with a real endpoint and key instead of the placeholders.
[[nodiscard]] bool updater_configured();

// The updater's settings read back from `BuiltInConfig::plugins`; nullopt when they are not
// there in the expected form.
[[nodiscard]] std::optional<UpdaterSettings> updater_settings(const BuiltInConfig& config);

// The window `main` of `config`; null when the configuration has none.
[[nodiscard]] const WindowSettings* main_window(const BuiltInConfig& config);

// The window title for an interface language ("en" gives the English title, anything else the
// Chinese one).
[[nodiscard]] std::string_view main_window_title(std::string_view language);

// Strict "MAJOR.MINOR.PATCH[-PRE][+BUILD]" without leading zeros; nullopt otherwise.
[[nodiscard]] std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// "scheme://host:port" with a numeric port; nullopt otherwise.
[[nodiscard]] std::optional<DevServerUrl> parse_dev_server_url(std::string_view text);

}  // namespace lorq::webassets
