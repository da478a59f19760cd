#pragma once
// The support bundle: one zip file with the current diagnostic snapshot and the redacted
// text logs of the log folder. Credential, identity, key, journal, archive and temporary
// files never go in, and neither does anything reached through a link.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/command_error.hpp>
#include <lorq/diagnostics/diagnostics.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::diagnostics {

// Asks the user where to save the bundle, given the suggested file name; nullopt when the
// user cancelled, an error text when no dialog could be shown. The desktop's chooser is a
// native save dialog; tests pass their own.
using BundleChooser =
    std::function<std::expected<std::optional<std::filesystem::path>, std::string>(const std::string& default_name)>;

// "vornelith-router-diagnostics-YYYYmmdd-HHMMSS.zip" in local time.
std::string default_bundle_name();

// True when a path (with "/" separators, relative to the log folder) must stay out.
bool is_bundle_excluded(std::string_view path);

// Writes the bundle to the chosen destination through a temporary file beside it and
// answers the destination, or DIALOG_CANCELLED, INVALID_PATH or EXPORT_FAILED (also for a
// dialog that could not be shown). An EXPORT_FAILED of a failed file call names the
// destination and why in its details (platform/file_failure.hpp). Blocks; run it on a
// blocking worker.
std::expected<std::filesystem::path, contract::CommandError> write_support_bundle(
    const DiagnosticSnapshot& snapshot, const std::filesystem::path& log_dir, const BundleChooser& choose,
    platform::FileOps& ops = platform::system_file_ops());

}  // namespace lorq::diagnostics
