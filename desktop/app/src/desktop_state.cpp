/*
 * Turns poll results and the process identity recorded on disk into the diagnostic snapshot that
 * the application stores and shows. record_diagnostic_snapshot classifies a poll, overlays the
 * recorded identity when the persister has a location for it, and hands the result to the
 * persister. current_diagnostic_snapshot later answers with what the persister holds, or with the
 * classification of an empty poll. A failed identity read travels as a state inside the snapshot
 * rather than as an error, so an absent or damaged file does not stop the recording.
 */
#include <lorq/desktop/desktop_state.hpp>

#include <cerrno>

#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/contract/redaction.hpp>
#include <lorq/desktop/status_classification.hpp>
#include <lorq/platform/private_file.hpp>

#include "unicode_space.hpp"

namespace lorq::contract {

// Each field is defaulted and unknown names are tolerated, so a record written with fewer or more
// members still decodes. apply_recorded_identity then treats a pid of zero and empty texts as not
// recorded.
template <>
struct Record<desktop::RecordedIdentity> {
  using R = desktop::RecordedIdentity;
  static constexpr std::string_view kName = "RecordedIdentity";
  static constexpr auto kFields =
      std::make_tuple(field("pid", &R::pid, FieldMode::kDefaulted),
                      field("process_started_at", &R::process_started_at, FieldMode::kDefaulted),
                      field("process_executable", &R::process_executable, FieldMode::kDefaulted));
  static constexpr bool kDenyUnknown = false;
};

}  // namespace lorq::contract

namespace lorq::desktop {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::optional<std::string> executable_name(std::string_view path) {
  // Both separators count on every platform: "/opt/x/router" and "C:\x\router" both give "router".
  // A path that ends in a separator leaves an empty name and so gives nullopt.
  const auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Trimming comes before the tests, so a name of blanks, or ".." with spaces around it, is
  // refused too.
  name = trim_unicode_space(name);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return contract::redact_text(name);
}

}  // namespace

RecordedIdentityRead read_recorded_identity(const std::filesystem::path& path, platform::FileOps& ops) {
  platform::ReadOptions options;
  options.max_bytes = kRecordedIdentityReadLimit;
  options.ownership = platform::FileOwnership::kCurrentUser;
  auto bytes = platform::read_checked_file(path, options, ops);
  if (!bytes) {
    const auto& error = bytes.error();
    if (error.code == platform::PrivateFileErrorCode::kUnavailable) {
      // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist and
      // counts as missing, not as unreadable.
      if (error.io.is_not_found() || error.io.is_os(ENOTDIR)) return {RecordedIdentityState::kMissing, std::nullopt};
      if (error.io.is_os(EACCES) || error.io.is_os(EPERM)) {
        return {RecordedIdentityState::kPermissionDenied, std::nullopt};
      }
    }
    return {RecordedIdentityState::kUnreadable, std::nullopt};
  }
  // A read can succeed and still hold no file; that is the same missing state as a not-found
  // error.
  if (!bytes->has_value()) return {RecordedIdentityState::kMissing, std::nullopt};

  std::string_view text = (*bytes)->view();
  // The mark is not part of the JSON text and has to go before parsing. The view points into
  // bytes, which must stay alive until the decode is done.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // The default reader refuses a repeated name anywhere in the object, known or not.
  auto node = contract::read_json_node(text);
  if (!node) return {RecordedIdentityState::kCorrupt, std::nullopt};
  auto identity = contract::JsonCodec<RecordedIdentity>::decode(*node, contract::codec::Source{text, true});
  if (!identity) return {RecordedIdentityState::kCorrupt, std::nullopt};
  return {RecordedIdentityState::kReadable, std::move(*identity)};
}

void apply_recorded_identity(diagnostics::DiagnosticSnapshot& snapshot, const RecordedIdentityRead& read) {
  // Cleared first because several branches return early; otherwise values from an earlier read
  // could sit beside the new state. A missing file leaves all four fields unset.
  snapshot.recorded_state.reset();
  snapshot.recorded_pid.reset();
  snapshot.recorded_started_at.reset();
  snapshot.recorded_executable.reset();
  switch (read.state) {
    case RecordedIdentityState::kMissing:
      return;
    case RecordedIdentityState::kPermissionDenied:
      snapshot.recorded_state = "permission_denied";
      return;
    case RecordedIdentityState::kUnreadable:
      snapshot.recorded_state = "unreadable";
      return;
    case RecordedIdentityState::kCorrupt:
      snapshot.recorded_state = "corrupt";
      return;
    case RecordedIdentityState::kReadable:
      break;
  }
  snapshot.recorded_state = "readable";
  if (!read.identity) return;
  const auto& identity = *read.identity;
  // The sign is tested before the cast, since a negative value would wrap: -1 would become
  // 4294967295.
  if (identity.pid > 0) snapshot.recorded_pid = static_cast<std::uint32_t>(identity.pid);
  if (!identity.process_started_at.empty()) {
    std::string started = contract::redact_text(identity.process_started_at);
    // Tested again because the text that counts is the redacted one, and an empty result is left
    // unset.
    if (!started.empty()) snapshot.recorded_started_at = std::move(started);
  }
  snapshot.recorded_executable = executable_name(identity.process_executable);
}

void record_diagnostic_snapshot(const diagnostics::DiagnosticsPersister& persister, const PollSnapshot& snapshot,
                                const std::optional<contract::ManagerFailure>& manager_diagnostic,
                                const DiagnosticRecordOptions& options) {
  const contract::Clock& clock = options.clock != nullptr ? *options.clock : contract::system_clock();
  platform::FileOps& ops = options.ops != nullptr ? *options.ops : platform::system_file_ops();
  diagnostics::DiagnosticSnapshot diagnostic = classify_router_status(snapshot, manager_diagnostic, clock.now());
  if (const auto& location = persister.recorded_identity_path()) {
    apply_recorded_identity(diagnostic, read_recorded_identity(*location, ops));
  }
  // A gone writer thread loses only the file copy; the slot is updated regardless.
  (void)persister.record(diagnostic);
}

diagnostics::DiagnosticSnapshot current_diagnostic_snapshot(const diagnostics::DiagnosticsPersister& persister,
                                                            const contract::Clock* clock) {
  if (auto current = persister.current()) return std::move(*current);
  const contract::Clock& source = clock != nullptr ? *clock : contract::system_clock();
  // Nothing has been recorded yet, so a default poll is classified for this answer only; it is not
  // handed to the persister.
  return classify_router_status(PollSnapshot{}, std::nullopt, source.now());
}

}  // namespace lorq::desktop
