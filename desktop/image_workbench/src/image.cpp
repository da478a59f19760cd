/*
 * Checks image bytes by their headers alone and returns them with width, height and format; no
 * pixels are decoded. The leading signature picks a PNG, JPEG or WebP reader, each of which finds
 * the dimensions with bounds-checked reads, and the shared limits on bytes, side and pixels are
 * applied around it. The two public overloads run the same check and differ in whether the bytes
 * are copied or moved into the result.
 */
#include <lorq/workbench/image.hpp>

#include <optional>

namespace lorq::workbench {
namespace {

// Every header read goes through these: nothing is read that is not there.
bool holds(std::string_view data, std::size_t at, std::size_t count) {
  // Compares by subtraction, as at + count could wrap for a huge count. The first test keeps the
  // subtraction from going below zero.
  return at <= data.size() && count <= data.size() - at;
}
// Most significant byte first: 00 00 01 00 gives 256. The result has 32 bits, so count must be at
// most 4.
std::optional<std::uint32_t> read_be(std::string_view data, std::size_t at, std::size_t count) {
  if (!holds(data, at, count)) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  return value;
}
std::optional<std::uint32_t> read_le(std::string_view data, std::size_t at, std::size_t count) {
  if (!holds(data, at, count)) return std::nullopt;
  std::uint32_t value = 0;
  // Starts at the last byte, the most significant one here: 00 01 gives 256. Testing i before
  // decrementing it lets the unsigned index stop at 0.
  for (std::size_t i = count; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  return value;
}

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

WorkbenchResult<Size> invalid() { return std::unexpected(WorkbenchErrorKind::kImageInvalid); }

WorkbenchResult<Size> png_size(std::string_view data) {
  // The 33 bytes needed are the signature (8), the chunk length and type (8), the header data (13)
  // and its checksum (4). The size test must come first, because substr throws when it starts past
  // the end.
  if (data.size() <= 32 || data.substr(12, 4) != "IHDR") return invalid();
  // The header chunk holds the width and height and is there whole.
  const auto header_length = read_be(data, 8, 4);
  const auto width = read_be(data, 16, 4);
  const auto height = read_be(data, 20, 4);
  if (!header_length || *header_length < 8 || !holds(data, 16, *header_length) || !width || !height) return invalid();
  std::size_t at = 8;
  // Walks the chunks to look for acTL, which marks an animated PNG and has to precede the image
  // data, so the walk can stop at IDAT. A chunk running past the end also stops it, and the size
  // already read is still returned.
  while (holds(data, at, 8)) {
    const std::uint64_t length = *read_be(data, at, 4);
    const std::string_view type = data.substr(at + 4, 4);
    if (type == "IDAT" || type == "IEND") break;
    if (type == "acTL") return invalid();
    // Length, type and checksum take 12 bytes: a 13-byte header chunk at 8 leads to 33. The 64-bit
    // sum cannot wrap on a large length.
    const std::uint64_t next = at + 12 + length;
    if (next > data.size()) break;
    at = static_cast<std::size_t>(next);
  }
  return Size{*width, *height};
}

WorkbenchResult<Size> jpeg_size(std::string_view data) {
  // Skips the two-byte start marker, which the caller has matched.
  std::size_t at = 2;
  while (at + 4 < data.size()) {
    if (static_cast<unsigned char>(data[at]) != 0xff) {
      ++at;
      continue;
    }
    const auto marker = static_cast<unsigned char>(data[at + 1]);
    // These markers stand alone with no length field, so the two bytes after them must not be read
    // as one.
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd9)) {
      at += 2;
      continue;
    }
    // The length counts itself; the whole segment must be there.
    const auto length = read_be(data, at + 2, 2);
    if (!length || *length < 2 || !holds(data, at + 2, *length)) break;
    // The range ends at 0xc3 because 0xc4 holds Huffman tables, not a frame header.
    if (marker >= 0xc0 && marker <= 0xc3 && *length >= 7) {
      // Length field, precision byte, then height and width.
      const auto height = read_be(data, at + 2 + 3, 2);
      const auto width = read_be(data, at + 2 + 5, 2);
      if (!height || !width) break;
      return Size{*width, *height};
    }
    // The marker's two bytes are outside the length: a segment at 2 with length 16 puts the next
    // one at 20.
    at += 2 + *length;
  }
  return invalid();
}

// The caller must have checked that 16 bytes are there, or substr would throw.
WorkbenchResult<Size> webp_size(std::string_view data) {
  const std::string_view chunk = data.substr(12, 4);
  const auto declared = read_le(data, 16, 4);
  if (!declared) return invalid();
  // A header field lies inside both the bytes there and the chunk's own length.
  const auto field = [&](std::size_t at, std::size_t count) -> std::optional<std::uint32_t> {
    // Chunk data starts at 20, after the 12-byte file header and 8-byte chunk header. With a
    // declared length of 5, a field at 21 of 4 bytes ends at 25 and just fits.
    if (at + count > 20 + std::uint64_t{*declared}) return std::nullopt;
    return read_le(data, at, count);
  };
  if (chunk == "VP8X") {
    // This chunk is all header: it is there whole.
    if (data.size() < 30 || !holds(data, 20, *declared)) return invalid();
    const auto flags = field(20, 1);
    const auto width = field(24, 3);
    const auto height = field(27, 3);
    // Bit 0x02 is the animation flag, and only still images are accepted.
    if (!flags || !width || !height || (*flags & 0x02) != 0) return invalid();
    // Stored as size minus one: 1023 means 1024.
    return Size{*width + 1, *height + 1};
  }
  if (chunk == "VP8 ") {
    const auto width = field(26, 2);
    const auto height = field(28, 2);
    if (data.size() < 30 || !width || !height) return invalid();
    // The low 14 bits are the size; the top two hold a scaling hint.
    return Size{*width & 0x3fff, *height & 0x3fff};
  }
  if (chunk == "VP8L") {
    const auto bits = field(21, 4);
    if (data.size() < 25 || !bits) return invalid();
    // Width minus one sits in the low 14 bits and height minus one in the next 14, after a
    // signature byte at 20.
    return Size{(*bits & 0x3fff) + 1, ((*bits >> 14) & 0x3fff) + 1};
  }
  return invalid();
}

}  // namespace

std::string_view image_format_text(ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng:
      return "png";
    case ImageFormat::kJpeg:
      return "jpg";
    case ImageFormat::kWebp:
      return "webp";
  }
  return "png";
}

namespace {

struct ImageShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ImageFormat format = ImageFormat::kPng;
};

WorkbenchResult<ImageShape> check_image(std::string_view bytes) {
  if (bytes.size() > kMaxImageBytes) return std::unexpected(WorkbenchErrorKind::kImageTooLarge);
  // Starts as an error, so bytes that match no signature are refused below.
  WorkbenchResult<Size> size = std::unexpected(WorkbenchErrorKind::kImageInvalid);
  ImageFormat format = ImageFormat::kPng;
  if (bytes.size() >= 8 && bytes.substr(0, 8) == kPngSignature) {
    size = png_size(bytes);
  } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xff\xd8\xff") {
    format = ImageFormat::kJpeg;
    size = jpeg_size(bytes);
  } else if (bytes.size() >= 16 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    format = ImageFormat::kWebp;
    size = webp_size(bytes);
  }
  if (!size) return std::unexpected(size.error());
  if (size->width == 0 || size->height == 0 || size->width > kMaxImageSide || size->height > kMaxImageSide) {
    return std::unexpected(WorkbenchErrorKind::kImageInvalid);
  }
  // Widened before multiplying, since 65536 x 65536 would wrap to 0 in 32 bits.
  if (static_cast<std::uint64_t>(size->width) * size->height > kMaxImagePixels) {
    return std::unexpected(WorkbenchErrorKind::kImageTooLarge);
  }
  return ImageShape{size->width, size->height, format};
}

}  // namespace

WorkbenchResult<ValidatedImage> validate_workbench_image(std::string_view bytes) {
  auto shape = check_image(bytes);
  if (!shape) return std::unexpected(shape.error());
  return ValidatedImage{std::string(bytes), shape->width, shape->height, shape->format};
}

// Chosen for temporaries and moved strings. The check just reads, so a refused image leaves the
// caller's string as it was.
WorkbenchResult<ValidatedImage> validate_workbench_image(std::string&& bytes) {
  auto shape = check_image(bytes);
  if (!shape) return std::unexpected(shape.error());
  return ValidatedImage{std::move(bytes), shape->width, shape->height, shape->format};
}

}  // namespace lorq::workbench
