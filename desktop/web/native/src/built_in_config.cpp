/*
 * Holds the parsers and accessors behind the built-in configuration: versions and development
 * server addresses from text, the updater's settings from build constants or back from JSON, and
 * the main window with its title. The parsers and the JSON reader repair nothing and answer
 * nullopt at the first part out of form, so a returned value is complete. The functions share no
 * mutable state and can be called in any order.
 */
#include <lorq/webassets/built_in_config.hpp>

#include <charconv>

#include <lorq/settings/update_settings.hpp>

namespace lorq::webassets {

namespace {

constexpr std::string_view kUnconfiguredUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHBsYWNlaG9sZGVyIHB1YmxpYyBrZXkgb2YgYSBidWlsZCB3aXRob3V0IGEgcmVsZWFzZSBob3N0ClVOQ09ORklHVV"
    "JFRA==";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Accepts "0" and "10" but not "", "01", "+1" or a value beyond 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first non-digit, so "3x" is caught only by comparing the end
  // pointer.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; numeric ones without leading zeros
// when `numeric_rule` holds (pre-release), any digits otherwise (build metadata).
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // This also catches a trailing dot: after "a." the remaining text is empty and so is its part.
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      if (!is_ident_char(c)) return false;
      all_digits = all_digits && is_digit(c);
    }
    // "rc.01" is refused, while "rc.0" and "rc.01a" pass, since the last is not purely numeric.
    if (numeric_rule && all_digits && part.size() > 1 && part.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

// Suffixes are cut from the right before the numbers are read. "1.2.3-rc.1+b-7" first loses "b-7",
// then "rc.1", leaving "1.2.3". The '+' must go first, because build metadata may contain '-' and
// would otherwise be split there.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build_metadata = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build_metadata, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = parse_number(text.substr(0, first));
  auto minor = parse_number(text.substr(first + 1, second - first - 1));
  auto patch = parse_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::optional<DevServerUrl> parse_dev_server_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  DevServerUrl url;
  url.scheme = std::string(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // The last colon separates the port, so a host with colons of its own, such as "[::1]:3000",
  // splits correctly.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  url.host = std::string(rest.substr(0, colon));
  if (url.host.find_first_of("/?#@") != std::string::npos) return std::nullopt;
  const std::string_view port = rest.substr(colon + 1);
  // The target has 16 bits, so 65536 is reported as out of range; port 0 is refused separately.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), url.port);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || url.port == 0) return std::nullopt;
  url.text = std::string(text);
  return url;
}

UpdaterSettings build_updater_settings() {
  // Without a key the page carries a placeholder of the key file's form, which no updater
  // accepts.
  const std::string_view pubkey =
      lorq::settings::kUpdatePublicKey.empty() ? kUnconfiguredUpdaterPubkey : lorq::settings::kUpdatePublicKey;
  return UpdaterSettings{{std::string(lorq::settings::kUpdateEndpoint)}, std::string(pubkey)};
}

bool updater_configured() { return !lorq::settings::kUpdatePlaceholders; }

// All or nothing: one endpoint that is not a string discards the whole result. An empty endpoint
// array is accepted. Key presence is checked before each subscript.
std::optional<UpdaterSettings> updater_settings(const BuiltInConfig& config) {
  if (!config.plugins.is_object() || !config.plugins.contains("updater")) return std::nullopt;
  const auto& updater = config.plugins["updater"];
  if (!updater.is_object() || !updater.contains("endpoints") || !updater.contains("pubkey")) return std::nullopt;
  const auto& endpoints = updater["endpoints"];
  const auto& pubkey = updater["pubkey"];
  if (!endpoints.is_array() || !pubkey.is_string()) return std::nullopt;
  UpdaterSettings out;
  for (const auto& endpoint : endpoints) {
    if (!endpoint.is_string()) return std::nullopt;
    out.endpoints.push_back(endpoint.get<std::string>());
  }
  out.pubkey = pubkey.get<std::string>();
  return out;
}

// The first matching label wins. The pointer refers into `config.windows` and is valid only while
// that vector stays unchanged.
const WindowSettings* main_window(const BuiltInConfig& config) {
  for (const auto& window : config.windows) {
    if (window.label == kMainWindowLabel) return &window;
  }
  return nullptr;
}

std::string_view main_window_title(std::string_view language) {
  return language == "en" ? kMainWindowTitleEn : kMainWindowTitleZh;
}

}  // namespace lorq::webassets
