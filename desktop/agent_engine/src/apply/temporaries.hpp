#pragma once
// The temporaries a killed write leaves behind, and their sweep at the service's start.
// Every file the engine writes goes through a temporary beside it: `.<name>-<32 hex>` for
// a replacement (the journal, the last-applied record, an Agent's file, which may hold
// the API key), `.token-signing-key-<32 hex>` for the key, and
// `.<name>.<label>-YYYYMMDD-HHMMSS.nnnnnnnnn-<32 hex>-<32 hex>` for a backup being made.
// Nothing ever reads them, so a crash's leftovers are removed at the next start: only
// names of exactly these forms, only regular files of this user, only ones last changed
// before this process started (a newer one may belong to a write still running).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <lorq/platform/file_ops.hpp>

namespace lorq::agent_engine {

// The name the key's temporaries are built on.
inline constexpr std::string_view kSigningKeyTemporaryBase = "token-signing-key";

// Whether `name` is a temporary the engine makes beside the file named `base`.
bool is_temporary_of(std::string_view name, std::string_view base);

// Removes from `folder` every temporary of the files named `bases` that is a regular file
// of the current user changed before `before_ns` (nanoseconds since the epoch); anything
// that cannot be looked at is left. Gives how many were removed.
std::size_t sweep_temporaries(const std::filesystem::path& folder, const std::vector<std::string>& bases,
                              std::int64_t before_ns, platform::FileOps& ops = platform::system_file_ops());

// When this process started, on the wall clock, in nanoseconds since the epoch; the
// first call's time when the system does not say.
std::int64_t process_start_ns();

}  // namespace lorq::agent_engine
