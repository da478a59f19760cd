#pragma once
// Turns a poll snapshot into the flat diagnostic record: one word for the router's
// situation and the facts behind it, with free texts redacted.
//
// Pure functions: no input or output, no locks, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/results.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/desktop/poll_snapshot.hpp>
#include <lorq/diagnostics/diagnostics.hpp>

namespace lorq::desktop {

// `last_error` is kept to at most this many bytes (before the "[truncated]" marker).
inline constexpr std::size_t kLastErrorLimit = 512;

// Fills every field but the four recorded_* ones. `manager_diagnostic` is the newest
// manager failure pair; it is used only when the snapshot carries a poll failure.
diagnostics::DiagnosticSnapshot classify_router_status(
    const PollSnapshot& snapshot, const std::optional<contract::ManagerFailure>& manager_diagnostic,
    contract::Timestamp now);

// The value of the first white-space separated token "key=value" with a non-empty value.
std::optional<std::string> find_token_value(std::string_view text, std::string_view key);

}  // namespace lorq::desktop
