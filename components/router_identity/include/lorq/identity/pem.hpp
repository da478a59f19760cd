#pragma once
// PEM text of device identity. Written blocks carry the standard base64 of the DER bytes
// in lines of 64 characters, and every line, the END line included, ends with CR LF.
// Readers take CR LF or LF line ends and decode strictly; intermediate copies of the
// base64 text are wiped, so the same functions serve private keys.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/contract/secure_buffer.hpp>

namespace lorq::identity {

// "-----BEGIN {label}-----\r\n", the body lines, "-----END {label}-----\r\n".
std::string write_pem(std::string_view label, std::span<const std::uint8_t> der);

struct PemBlock {
  std::string label;
  contract::SecureBuffer der;
  // Offset of the first byte of the BEGIN line, and just past the END line's text (before
  // its line end).
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The first block of `text`: lines before the first line beginning "-----BEGIN " are
// skipped; that line must be "-----BEGIN {label}-----", the body runs to the first line
// beginning "-----END", which must be "-----END {label}-----", and the joined body lines
// must be valid padded base64. Nothing when there is no such block.
std::optional<PemBlock> read_first_pem_block(std::string_view text);

// Every block of `text` in order; text outside blocks is ignored. Nothing when any block is
// malformed (a BEGIN without its END, a bad END line, bad base64).
std::optional<std::vector<PemBlock>> read_pem_blocks(std::string_view text);

// The blocks labelled `label`, in order; blocks of other labels are skipped undecoded but
// must still be complete.
std::optional<std::vector<PemBlock>> read_pem_blocks_labelled(std::string_view text, std::string_view label);

}  // namespace lorq::identity
