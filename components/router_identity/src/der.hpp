#pragma once
// A minimal DER walker, used to take fields from a request or certificate exactly as their
// bytes stand (OpenSSL re-encodes what it hands out). Inputs have been decoded by OpenSSL
// first, so only the navigation is needed here.

#include <cstdint>
#include <optional>
#include <span>

namespace lorq::identity::der {

using Span = std::span<const std::uint8_t>;

struct Tlv {
  std::uint8_t tag = 0;
  Span whole;  // tag, length and content
  Span content;
  Span rest;  // what follows the element
};

// The element at the start of `in`: one-byte tags and definite lengths only.
std::optional<Tlv> read(Span in);

// SubjectPublicKeyInfo of a PKCS #10 request.
std::optional<Span> request_spki(Span request);

struct CertificateFields {
  Span serial_content;  // content octets of the serial number INTEGER
  Span spki;            // the whole SubjectPublicKeyInfo element
};

std::optional<CertificateFields> certificate_fields(Span certificate);

}  // namespace lorq::identity::der
