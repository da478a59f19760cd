/*
 * Gathers the code texts of four error enumerations into one list, each text once, in order of
 * first appearance. Two have name tables to read; the other two are walked by number.
 */
#include <lorq/desktop/window_error_codes.hpp>

#include <algorithm>

#include <lorq/contract/command_error_code.hpp>
#include <lorq/contract/error_code.hpp>
#include <lorq/identity/error.hpp>
#include <lorq/workbench/error_kind.hpp>

namespace lorq::desktop {

std::vector<std::string_view> window_error_codes() {
  std::vector<std::string_view> codes;
  auto add = [&codes](std::string_view code) {
    if (std::ranges::find(codes, code) == codes.end()) codes.push_back(code);
  };
  for (const auto& entry : contract::EnumNames<contract::ErrorCode>::kValues) add(entry.second);
  for (const auto& entry : contract::EnumNames<contract::CommandErrorCode>::kValues) add(entry.second);
  // The walk needs consecutive values. An enumerator added after the last one named here stays out
  // of the list until this bound is moved.
  for (auto code = static_cast<std::uint8_t>(identity::IdentityErrorCode::kIdentityStorageUnavailable);
       code <= static_cast<std::uint8_t>(identity::IdentityErrorCode::kClientCertRefused); ++code) {
    add(identity::identity_error_text(static_cast<identity::IdentityErrorCode>(code)));
  }
  // The same holds for this range from kBusy to kFailed.
  for (auto kind = static_cast<std::uint8_t>(workbench::WorkbenchErrorKind::kBusy);
       kind <= static_cast<std::uint8_t>(workbench::WorkbenchErrorKind::kFailed); ++kind) {
    add(workbench::workbench_error_code(static_cast<workbench::WorkbenchErrorKind>(kind)));
  }
  return codes;
}

}  // namespace lorq::desktop
