#pragma once
// Addresses as the shell judges them: their origin, and the path a scheme handler sees.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lorq::shell::detail {

struct ParsedUri {
  std::string scheme;  // lower case
  std::string host;    // lower case; empty when the address has none
  int port = -1;       // -1 when absent
  // Still percent-encoded, with "." and ".." segments (also written %2e) resolved.
  std::string path;
};

// Absolute addresses only; nullopt for anything GLib does not accept as a URI.
[[nodiscard]] std::optional<ParsedUri> parse_uri(std::string_view text);

// "scheme://host[:port]" without the scheme's default port, or nullopt for an address without a host (about:, data:,
// mailto:, file:///...), whose origin never equals ours.
[[nodiscard]] std::optional<std::string> origin_of(std::string_view uri);

// The path a request of our own scheme asks for: the address must be "<scheme>://localhost"
// followed by a path; an empty path is "/". Query and fragment are dropped.
[[nodiscard]] std::optional<std::string> scheme_request_path(std::string_view uri, std::string_view scheme);

// The origin of a development server address, which must be http on a loopback IP literal
// (127.0.0.0/8 or ::1) with a port.
[[nodiscard]] std::expected<std::string, std::string> dev_server_origin(std::string_view url);

// Lower-case letters, digits, "+", "-", "." after a leading letter.
[[nodiscard]] bool is_valid_scheme_name(std::string_view scheme);

// The address's scheme in lower case ("blob" of "BLOB:lorq://..."); empty when the text before
// the first ":" is no scheme name.
[[nodiscard]] std::string scheme_of(std::string_view uri);

}  // namespace lorq::shell::detail
