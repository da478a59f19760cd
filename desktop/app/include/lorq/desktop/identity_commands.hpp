#pragma once
// The window's four device-identity commands. Each call builds the identity service afresh
// from the data folder, runs one identity operation and answers its JSON value or a
// CommandError; nothing is kept between calls but the phase last written to the
// application log by `identity_status`.
//
// The bodies are BLOCKING: they take the identity lock (up to 5 s per store operation) and
// talk HTTPS (up to 20 s per request; `identity_disconnect` gives its queue work 2 s). Run
// them on a blocking worker, never on a runtime thread or the GTK main thread. Any number
// may run at once, from any thread.
//
// Every identity failure answers its code with the message "certificate operation could
// not complete" and writes one rate-limited `command.failed` record; a success writes its
// `identity.changed` record (waiting for the write).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/desktop/url_opener.hpp>
#include <lorq/identity/client.hpp>
#include <lorq/identity/error.hpp>

namespace lorq::desktop {

inline constexpr std::string_view kIdentityFailureMessage = "certificate operation could not complete";
inline constexpr std::string_view kDesktopDeviceKind = "desktop";
inline constexpr std::string_view kDesktopDeviceLabel = "VornelithRouter Desktop";

using IdentityCommandResult = std::expected<contract::Json, contract::CommandError>;

// `data_dir` is the desktop data folder (it holds `identity/`); `config` the program's
// build-time identity settings (root certificates and base URLs), which the caller builds
// once from its settings. Answers the IdentityStatus JSON.
IdentityCommandResult identity_status(const std::filesystem::path& data_dir,
                                      const identity::IdentityServiceConfig& config);

// True when `enrollment_base_url` names no enrollment service: empty, or a host under the
// reserved ".invalid" name, which a default build's placeholder uses.
[[nodiscard]] bool enrollment_unconfigured(std::string_view enrollment_base_url);

// Starts a new sign-in and opens its verification page with `opener`. Answers
// {verification_uri, short_code, browser_opened}; IDENTITY_NOT_CONFIGURED "this build has no
// enrollment service" without any request when the build's enrollment address is a
// placeholder.
IdentityCommandResult identity_connect(const std::filesystem::path& data_dir,
                                       const identity::IdentityServiceConfig& config, UrlOpener& opener);

// Renews the active certificate now; answers the IdentityStatus JSON.
IdentityCommandResult identity_renew(const std::filesystem::path& data_dir,
                                     const identity::IdentityServiceConfig& config);

// Signs the device out; answers the IdentityStatus JSON after at most 2 s of queue work.
IdentityCommandResult identity_disconnect(const std::filesystem::path& data_dir,
                                          const identity::IdentityServiceConfig& config);

// The command error of an identity failure: the code's text and the one message.
contract::CommandError identity_command_error(identity::IdentityErrorCode code);

// Writes the `identity_status` record unless `phase` equals the phase written last by this
// process. Exposed for tests.
void log_identity_phase(const std::string& phase);
// Forgets the phase written last (tests only).
void reset_logged_identity_phase();

}  // namespace lorq::desktop
