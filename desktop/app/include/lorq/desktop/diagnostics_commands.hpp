#pragma once
// The pieces of the diagnostics commands that stand on their own.

#include <optional>
#include <string>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/manager_diagnostics.hpp>
#include <lorq/contract/results.hpp>

namespace lorq::desktop {

inline constexpr std::size_t kMaxDiagnosticsSummary = 16'384;

// Adds "manager recent_failure stage=S code=C\n" to `summary` unless that exact line is
// already in it; the summary is cut back from its end (to a character boundary) so that
// the whole stays within 16,384 bytes, and a line feed separates the line from text that
// does not end in one (judged after the cut).
std::string append_recent_failure(std::string summary, const contract::ManagerFailure& failure);

// The answer of diagnostics_collect from the manager's outcome and the client's newest
// recorded failure: the manager's answer completed, or the desktop's own fallback.
contract::Diagnostics complete_diagnostics(std::expected<contract::Diagnostics, contract::CommandError> collected,
                                           const std::optional<contract::ManagerFailure>& recorded);

}  // namespace lorq::desktop
