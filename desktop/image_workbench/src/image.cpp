#include <lorq/workbench/image.hpp>

namespace lorq::workbench {
namespace {

std::uint32_t be32(std::string_view data, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}
std::uint32_t be16(std::string_view data, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])); };
  return (b(0) << 8) | b(1);
}
std::uint32_t le16(std::string_view data, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])); };
  return b(0) | (b(1) << 8);
}
std::uint32_t le24(std::string_view data, std::size_t at) { return le16(data, at) | (le16(data, at + 2) & 0xff) << 16; }
std::uint32_t le32(std::string_view data, std::size_t at) { return le16(data, at) | (le16(data, at + 2) << 16); }

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

WorkbenchResult<Size> png_size(std::string_view data) {
  if (data.size() <= 32 || data.substr(12, 4) != "IHDR") return std::unexpected(WorkbenchErrorKind::kImageInvalid);
  Size size{be32(data, 16), be32(data, 20)};
  std::size_t at = 8;
  while (at + 8 <= data.size()) {
    const std::uint64_t length = be32(data, at);
    const std::string_view type = data.substr(at + 4, 4);
    if (type == "IDAT" || type == "IEND") break;
    if (type == "acTL") return std::unexpected(WorkbenchErrorKind::kImageInvalid);
    const std::uint64_t next = at + 12 + length;
    if (next > data.size()) break;
    at = static_cast<std::size_t>(next);
  }
  return size;
}

WorkbenchResult<Size> jpeg_size(std::string_view data) {
  std::size_t at = 2;
  while (at + 4 < data.size()) {
    if (static_cast<unsigned char>(data[at]) != 0xff) {
      ++at;
      continue;
    }
    const auto marker = static_cast<unsigned char>(data[at + 1]);
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd9)) {
      at += 2;
      continue;
    }
    const std::size_t length = be16(data, at + 2);
    if (length < 2 || at + 2 + length > data.size()) break;
    if (marker >= 0xc0 && marker <= 0xc3 && length >= 7) {
      // Length field, precision byte, then height and width.
      return Size{be16(data, at + 2 + 5), be16(data, at + 2 + 3)};
    }
    at += 2 + length;
  }
  return std::unexpected(WorkbenchErrorKind::kImageInvalid);
}

WorkbenchResult<Size> webp_size(std::string_view data) {
  const std::string_view chunk = data.substr(12, 4);
  if (chunk == "VP8X") {
    if (data.size() < 30) return std::unexpected(WorkbenchErrorKind::kImageInvalid);
    if ((static_cast<unsigned char>(data[20]) & 0x02) != 0) return std::unexpected(WorkbenchErrorKind::kImageInvalid);
    return Size{le24(data, 24) + 1, le24(data, 27) + 1};
  }
  if (chunk == "VP8 ") {
    if (data.size() < 30) return std::unexpected(WorkbenchErrorKind::kImageInvalid);
    return Size{le16(data, 26) & 0x3fff, le16(data, 28) & 0x3fff};
  }
  if (chunk == "VP8L") {
    if (data.size() < 25) return std::unexpected(WorkbenchErrorKind::kImageInvalid);
    const std::uint32_t bits = le32(data, 21);
    return Size{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  return std::unexpected(WorkbenchErrorKind::kImageInvalid);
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

std::string_view image_content_type(ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng:
      return "image/png";
    case ImageFormat::kJpeg:
      return "image/jpeg";
    case ImageFormat::kWebp:
      return "image/webp";
  }
  return "image/png";
}

namespace {

struct ImageShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ImageFormat format = ImageFormat::kPng;
};

WorkbenchResult<ImageShape> check_image(std::string_view bytes) {
  if (bytes.size() > kMaxImageBytes) return std::unexpected(WorkbenchErrorKind::kImageTooLarge);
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

WorkbenchResult<ValidatedImage> validate_workbench_image(std::string&& bytes) {
  auto shape = check_image(bytes);
  if (!shape) return std::unexpected(shape.error());
  return ValidatedImage{std::move(bytes), shape->width, shape->height, shape->format};
}

}  // namespace lorq::workbench
