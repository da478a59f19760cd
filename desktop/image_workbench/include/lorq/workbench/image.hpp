#pragma once
// The header check every image passes before it enters the workbench: static PNG, JPEG or
// WebP within the size limits. Headers only; pixels are never decoded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <lorq/workbench/error_kind.hpp>

namespace lorq::workbench {

enum class ImageFormat : std::uint8_t { kPng, kJpeg, kWebp };

inline constexpr std::size_t kMaxImageBytes = 20'971'520;
inline constexpr std::uint64_t kMaxImagePixels = 5'242'880;
inline constexpr std::uint32_t kMaxImageSide = 16'384;

struct ValidatedImage {
  std::string bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ImageFormat format = ImageFormat::kPng;
};

// The `format` text an asset of this image carries: "png", "jpg" or "webp".
std::string_view image_format_text(ImageFormat format);

// kImageTooLarge above 20 MiB or 5,242,880 pixels; kImageInvalid for anything that is not
// a static PNG, JPEG or WebP with sides from 1 to 16,384 pixels.
WorkbenchResult<ValidatedImage> validate_workbench_image(std::string_view bytes);
// The same check; the image keeps `bytes` itself rather than a copy.
WorkbenchResult<ValidatedImage> validate_workbench_image(std::string&& bytes);

}  // namespace lorq::workbench
