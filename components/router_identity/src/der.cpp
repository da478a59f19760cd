/*
 * Steps through DER by reading one element at a time and going on from what follows it or into its
 * content. The results are views into the caller's bytes, so nothing is copied and the input must
 * outlive them. A wrong tag or a length that runs past the input gives an empty result.
 */
#include "der.hpp"

namespace lorq::identity::der {
namespace {

// Whole identifier bytes, with the class and constructed bits included, so a plain comparison with
// the tag is enough.
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kExplicitVersion = 0xA0;

std::optional<Tlv> read_tagged(Span in, std::uint8_t tag) {
  auto tlv = read(in);
  if (!tlv || tlv->tag != tag) return std::nullopt;
  return tlv;
}

}  // namespace

std::optional<Tlv> read(Span in) {
  // The shortest element is a tag and a zero length byte.
  if (in.size() < 2) return std::nullopt;
  std::uint8_t tag = in[0];
  // High tag numbers never occur in the structures read here.
  if ((tag & 0x1F) == 0x1F) return std::nullopt;
  std::size_t at = 1;
  std::size_t length = in[at++];
  // With the top bit set, the low bits count the length bytes that follow, high byte first. For 30
  // 82 01 0A the count is 2 and the length 0x010A = 266; content starts at offset 4 and the whole
  // element takes 270 bytes.
  if (length & 0x80) {
    std::size_t count = length & 0x7F;
    // A count of 0 is the indefinite form, which DER does not allow. The upper limit keeps the
    // shifts below from losing bits.
    if (count == 0 || count > sizeof(std::size_t) || at + count > in.size()) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[at++];
  }
  // Compared by subtraction because at is never past the end here, whereas at + length could wrap
  // around for a huge length.
  if (length > in.size() - at) return std::nullopt;
  Tlv tlv;
  tlv.tag = tag;
  tlv.whole = in.subspan(0, at + length);
  tlv.content = in.subspan(at, length);
  tlv.rest = in.subspan(at + length);
  return tlv;
}

std::optional<Span> request_spki(Span request) {
  // CertificationRequest ::= SEQUENCE { info SEQUENCE { version, subject, spki, [0] attrs }, ... }
  auto outer = read_tagged(request, kSequence);
  if (!outer) return std::nullopt;
  auto info = read_tagged(outer->content, kSequence);
  if (!info) return std::nullopt;
  auto version = read_tagged(info->content, kInteger);
  if (!version) return std::nullopt;
  auto subject = read_tagged(version->rest, kSequence);
  if (!subject) return std::nullopt;
  auto spki = read_tagged(subject->rest, kSequence);
  if (!spki) return std::nullopt;
  // Tag and length are included, since digests of the key cover the complete element.
  return spki->whole;
}

std::optional<CertificateFields> certificate_fields(Span certificate) {
  // Certificate ::= SEQUENCE { tbs SEQUENCE { [0] version OPTIONAL, serial, signature,
  //                                           issuer, validity, subject, spki, ... }, ... }
  auto outer = read_tagged(certificate, kSequence);
  if (!outer) return std::nullopt;
  auto tbs = read_tagged(outer->content, kSequence);
  if (!tbs) return std::nullopt;
  Span at = tbs->content;
  // Version 1 certificates leave this element out; then the position stays put and the same bytes
  // are read as the serial.
  if (auto version = read(at); version && version->tag == kExplicitVersion) at = version->rest;
  auto serial = read_tagged(at, kInteger);
  if (!serial) return std::nullopt;
  at = serial->rest;
  // signature, issuer, validity, subject
  for (int i = 0; i < 4; ++i) {
    // All four are SEQUENCEs, so the tag check also notices when the walk has lost its place.
    auto element = read_tagged(at, kSequence);
    if (!element) return std::nullopt;
    at = element->rest;
  }
  auto spki = read_tagged(at, kSequence);
  if (!spki) return std::nullopt;
  return CertificateFields{serial->content, spki->whole};
}

}  // namespace lorq::identity::der
