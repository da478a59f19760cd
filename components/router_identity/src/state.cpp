/*
 * Encodes, decodes and validates the stored identity state. decode_state settles only size and
 * shape; validate_state then checks the meaning of the fields, and validate_pending_identity
 * serves both the pending enrollment and the queued cancellations. Checks stop at the first
 * failure, so their order decides which error the caller sees. Temporary copies of secrets are
 * wiped along the way, on failure too.
 */
#include <lorq/identity/state.hpp>

#include <lorq/contract/codec.hpp>
#include <lorq/contract/uuid.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include "secure_json.hpp"

namespace lorq::identity {
namespace {

constexpr auto kStateInvalid = IdentityErrorCode::kIdentityStateInvalid;

bool is_uuid_v4(std::string_view text) {
  auto id = contract::parse_uuid(text);
  // The high half of byte 6 is the UUID's version: 0x4a >> 4 is 4 and passes, 0x7a gives 7 and
  // fails.
  return id && (id->bytes[6] >> 4) == 4;
}

bool is_valid_verifier(std::string_view verifier) {
  if (verifier.size() != 43) return false;
  auto bytes = contract::base64url_decode(verifier);
  bool ok = bytes && bytes->size() == 32;
  // The decoded bytes are the secret itself, so they are wiped even when their count is wrong.
  if (bytes) contract::secure_zero(bytes->data(), bytes->size());
  return ok;
}

// 1 to 128 bytes of UTF-8 with no C0 control, DEL or C1 control.
bool is_valid_device_label(std::string_view label) {
  if (label.empty() || label.size() > 128 || !contract::is_valid_utf8(label)) return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    auto byte = static_cast<unsigned char>(label[i]);
    if (byte <= 0x1F || byte == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < label.size()) {
      // In valid UTF-8, C2 can only start a two-byte character, so the next byte settles it: C2 85
      // is a C1 control and fails, C2 A0 is a no-break space and passes.
      auto next = static_cast<unsigned char>(label[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// A stored certificate is checked at a time inside its own window, so that only expiry
// itself is left out: max(not_before, not_after - 1).
std::int64_t stored_check_time(const IssuedCertificate& certificate) {
  // Subtracting 1 from the smallest value would overflow, so that value is kept as it is. A window
  // of 100 to 200 gives 199; with not_after at or below not_before, not_before is the result.
  std::int64_t last = certificate.not_after == std::numeric_limits<std::int64_t>::min() ? certificate.not_after
                                                                                        : certificate.not_after - 1;
  return std::max(certificate.not_before, last);
}

std::expected<void, IdentityErrorCode> validate_stored_identity(const ActiveIdentity& identity,
                                                                const TrustAnchor& anchor) {
  return validate_issued_certificate(anchor, identity.certificate, identity.key, std::nullopt,
                                     stored_check_time(identity.certificate));
}

}  // namespace

State empty_state() { return State{}; }

std::expected<contract::SecureBuffer, IdentityErrorCode> encode_state(const State& state) {
  contract::SecureBuffer out;
  if (!detail::append_record(state, out)) return std::unexpected(kStateInvalid);
  // The same limit as in decode_state, so a state too large to be read back is not handed out.
  if (out.size() > kMaxStateBytes) return std::unexpected(kStateInvalid);
  return out;
}

std::expected<State, IdentityErrorCode> decode_state(std::string_view bytes) {
  // Checked before parsing, so an oversized text costs no parse.
  if (bytes.size() > kMaxStateBytes) return std::unexpected(kStateInvalid);
  // The codec's text reader, unrolled so that the parsed tree, which holds copies of the
  // private keys, can be wiped before it is released.
  contract::JsonReadOptions options;
  options.refuse_duplicate_keys = false;
  auto node = contract::read_json_node(bytes, options);
  if (!node) return std::unexpected(kStateInvalid);
  auto decoded = contract::JsonCodec<State>::decode(*node, contract::codec::Source{bytes, true});
  // Comes before the test of decoded, so that a failed decode also leaves a wiped tree.
  detail::wipe_node(*node);
  if (!decoded) return std::unexpected(kStateInvalid);
  return std::move(*decoded);
}

// A key failure is passed on with its own code, and bad local fields give kIdentityStateInvalid.
// An enrollment that has not started yet is valid without an answer.
std::expected<void, IdentityErrorCode> validate_pending_identity(const PendingIdentity& pending,
                                                                 std::string_view enrollment_base_url) {
  if (auto key = validate_device_key(pending.key); !key) return key;
  if (!is_uuid_v4(pending.device_id)) return std::unexpected(kStateInvalid);
  if (!is_valid_verifier(pending.verifier)) return std::unexpected(kStateInvalid);
  if (pending.device_kind != kDesktopDeviceKind && pending.device_kind != kLinuxCliDeviceKind) {
    return std::unexpected(kStateInvalid);
  }
  if (!is_valid_device_label(pending.device_label)) return std::unexpected(kStateInvalid);
  // The stored answer is checked again against this key's digest and the given base address, so
  // changing that address makes a started enrollment fail with kClientCertRejected.
  if (pending.started && !validate_native_started(*pending.started, pending.key.spki_digest, enrollment_base_url)) {
    return std::unexpected(IdentityErrorCode::kClientCertRejected);
  }
  return {};
}

std::expected<void, IdentityErrorCode> validate_state(const State& state, const TrustAnchor& anchor,
                                                      std::string_view enrollment_base_url) {
  // 1-3
  if (state.schema_version != kStateSchemaVersion) return std::unexpected(kStateInvalid);
  // Bounds the loops below, which run certificate and key checks for each queued entry.
  if (state.revocations.size() > kMaxQueuedEntries || state.cancellations.size() > kMaxQueuedEntries) {
    return std::unexpected(kStateInvalid);
  }
  // The stored text must be one that identity_error_from_text can turn back into a code.
  if (state.last_error && !identity_error_from_text(*state.last_error)) return std::unexpected(kStateInvalid);
  // 4
  if (state.active) {
    if (auto checked = validate_stored_identity(*state.active, anchor); !checked) return checked;
  }
  // 5
  if (state.pending) {
    if (auto checked = validate_pending_identity(*state.pending, enrollment_base_url); !checked) return checked;
  }
  // 6
  if (state.renewal) {
    if (auto key = validate_device_key(state.renewal->key); !key) return key;
    // A renewal replaces an existing identity, so it cannot stand without an active one. This test
    // also guards the read of state.active two lines below.
    if (!state.active) return std::unexpected(kStateInvalid);
    if (!is_uuid_v4(state.renewal->operation_id)) return std::unexpected(kStateInvalid);
    // A renewal must bring a new key: equal digests mean that it would reuse the active one.
    if (state.renewal->key.spki_digest == state.active->key.spki_digest) return std::unexpected(kStateInvalid);
  }
  // 7
  for (const auto& todo : state.revocations) {
    // Uses the same time rule as the active identity, so a queued revocation does not become
    // invalid just because its certificate expired.
    if (auto checked = validate_stored_identity(todo.active, anchor); !checked) return checked;
    if (todo.renewal) {
      // Just the key is checked here; the operation id and the comparison with the active key
      // apply to state.renewal alone.
      if (auto key = validate_device_key(todo.renewal->key); !key) return key;
    }
  }
  // 8
  for (const auto& cancellation : state.cancellations) {
    if (auto checked = validate_pending_identity(cancellation, enrollment_base_url); !checked) return checked;
  }
  return {};
}

}  // namespace lorq::identity
