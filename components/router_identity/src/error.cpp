/*
 * Maps identity error codes to their texts and back through one table. Two codes share a text, so
 * a trip from code to text and back can end at a different code.
 */
#include <lorq/identity/error.hpp>

#include <array>

namespace lorq::identity {
namespace {

// Indexed by the enum's numeric value, so the order must follow the enum. Entries 4 and 9 hold the
// same text, which reads back as code 4.
constexpr std::array<std::string_view, 10> kTexts = {
    "IDENTITY_STORAGE_UNAVAILABLE", "IDENTITY_STATE_INVALID", "IDENTITY_BUSY",
    "CERT_OPERATION_CONFLICT",      "CLIENT_CERT_REJECTED",   "CERT_SERVICE_UNAVAILABLE",
    "IDENTITY_NETWORK_UNAVAILABLE", "CERT_REAUTH_REQUIRED",   "ORG_MEMBERSHIP_REQUIRED",
    "CLIENT_CERT_REJECTED",
};

}  // namespace

std::string_view identity_error_text(IdentityErrorCode code) {
  auto index = static_cast<std::size_t>(code);
  // A value past the table gives an empty view.
  return index < kTexts.size() ? kTexts[index] : std::string_view{};
}

std::optional<IdentityErrorCode> identity_error_from_text(std::string_view text) {
  // The first nine entries hold every distinct text once.
  for (std::size_t i = 0; i + 1 < kTexts.size(); ++i) {
    if (kTexts[i] == text) return static_cast<IdentityErrorCode>(i);
  }
  return std::nullopt;
}

}  // namespace lorq::identity
