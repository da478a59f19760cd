/*
 * Turns bytes into hex, Base64, Base64url and Base32 text and back, and checks UTF-8. The two
 * 64-symbol alphabets share one encoder and one decoder; the public functions choose the alphabet
 * and deal with padding. The Base64 and Base32 decoders shift symbols into an accumulator and take
 * out a byte whenever eight bits are ready. A decoder gives nullopt for the whole text at the
 * first wrong length, symbol or leftover bit, never a partial result.
 */
#include <lorq/contract/codec.hpp>

#include <array>
#include <cstdint>

namespace lorq::contract {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int index_in(std::string_view alphabet, char c) {
  auto at = alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::string encode64(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Three bytes make 24 bits and so four symbols: "Man" is 0x4D616E, read as 19, 22, 5 and 46,
  // which gives "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills two symbols, the second with four zero bits at its end: "M" gives "TQ", or
  // "TQ==" with padding. Two bytes fill three symbols with two zero bits at the end.
  if (rest == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Each byte's place in the alphabet, or -1: a search of the alphabet per symbol made decoding
// a 27 MB picture take a quarter of a second.
struct SymbolTable {
  std::array<std::int8_t, 256> value{};
  explicit SymbolTable(std::string_view alphabet) {
    value.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
      value[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
};

// Decodes unpadded symbols; refuses a dangling symbol and non-zero trailing bits.
std::optional<Bytes> decode64(std::string_view text, std::string_view alphabet) {
  // One symbol over a multiple of four carries only six bits, too few for a byte. Remainders of
  // two and three stand for one and two bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  static const SymbolTable standard(kBase64);
  static const SymbolTable url(kBase64Url);
  // Both tables are built once and kept. An alphabet other than kBase64 gets the URL table, so a
  // third alphabet would need its own table here.
  const SymbolTable& table = alphabet == kBase64 ? standard : url;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = table.value[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // The accumulator is never cleared: at most ten low bits are still needed, and older ones fall
    // off the top of the unsigned value without harm.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // The encoder leaves these bits zero, so each byte string has a single accepted spelling: "TQ"
  // decodes to "M", while "TR" would give the same byte and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  // Two digits make a byte, so the loop below may read text[i + 1] without a further check.
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]);
    int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode64(bytes, kBase64, true); }

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' are taken off. A third one stays in the text and is refused by decode64, since
  // it is in neither alphabet.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode64(text.substr(0, text.size() - pad), kBase64);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode64(bytes, kBase64Url, false); }

// Nothing strips padding here, so a text that ends in '=' is refused.
std::optional<Bytes> base64url_decode(std::string_view text) { return decode64(text, kBase64Url); }

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (auto b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    // One byte can complete two symbols: with four bits left over, eight more make twelve.
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[(acc >> bits) & 31];
    }
  }
  // The last bits move to the top of their symbol and zeros fill the rest: "f" is 01100 110, so it
  // becomes 01100 11000, "MY", then six '='.
  if (bits > 0) out += kBase32[(acc << (5 - bits)) & 31];
  while (out.size() % 8 != 0) out += '=';
  return out;
}

std::optional<Bytes> base32_decode(std::string_view text) {
  if (text.size() % 8 != 0) return std::nullopt;
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  std::size_t pad = text.size() - end;
  // A last group of one, two, three or four bytes takes 2, 4, 5 or 7 symbols, which leaves 6, 4, 3
  // or 1 '='. Other counts cannot come from whole bytes.
  if (pad != 0 && pad != 1 && pad != 3 && pad != 4 && pad != 6) return std::nullopt;
  Bytes out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (char c : text.substr(0, end)) {
    // Lower-case letters are not in the alphabet and are refused.
    int v = index_in(kBase32, c);
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte (0x80 to 0xBF) or 0xF8 and above cannot start a sequence.
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut short at the end is
    // refused without reading past it.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, where a shorter sequence would do: C0 80 decodes to 0, which needs
    // only one byte.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace lorq::contract
