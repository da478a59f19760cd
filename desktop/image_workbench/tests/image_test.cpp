#include <gtest/gtest.h>

#include <lorq/workbench/image.hpp>

#include "workbench_test_support.hpp"

namespace lorq::workbench {
namespace {

using testing::png_bytes;

std::string jpeg_bytes(unsigned char frame, std::uint16_t width, std::uint16_t height) {
  std::string out("\xff\xd8", 2);
  out += std::string("\xff\xe0\x00\x04\x00\x00", 6);  // an APP0 segment to skip
  out += std::string("\xff", 1) + static_cast<char>(frame);
  out += std::string("\x00\x0b\x08", 3);
  out.push_back(static_cast<char>(height >> 8));
  out.push_back(static_cast<char>(height));
  out.push_back(static_cast<char>(width >> 8));
  out.push_back(static_cast<char>(width));
  out += std::string("\x01\x01\x11\x00", 4);
  out += std::string("\xff\xd9", 2);
  return out;
}

std::string webp_vp8x(bool animated) {
  std::string out = "RIFF";
  out += std::string(4, '\0');
  out += "WEBPVP8X";
  out += std::string(4, '\0');
  out.push_back(animated ? '\x02' : '\0');
  out += std::string(3, '\0');
  out += std::string("\x63\x00\x00\x31\x00\x00", 6);  // 100 x 50
  return out;
}

TEST(WorkbenchImage, Checks) {
  struct Case {
    std::string bytes;
    std::optional<WorkbenchErrorKind> failure;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  std::string apng_after_idat = png_bytes(4, 4);
  apng_after_idat.insert(apng_after_idat.size() - 12, std::string("\x00\x00\x00\x08"
                                                                  "acTL",
                                                                  8) +
                                                          std::string(12, '\0'));
  const std::vector<Case> cases = {
      {png_bytes(16384, 320), std::nullopt, 16384, 320},
      {png_bytes(16384, 321), WorkbenchErrorKind::kImageTooLarge},
      {png_bytes(16385, 1), WorkbenchErrorKind::kImageInvalid},
      {png_bytes(0, 1), WorkbenchErrorKind::kImageInvalid},
      {png_bytes(4, 4, "", true), WorkbenchErrorKind::kImageInvalid},
      {apng_after_idat, std::nullopt, 4, 4},
      {jpeg_bytes(0xc2, 640, 480), std::nullopt, 640, 480},
      {jpeg_bytes(0xc9, 640, 480), WorkbenchErrorKind::kImageInvalid},
      {webp_vp8x(false), std::nullopt, 100, 50},
      {webp_vp8x(true), WorkbenchErrorKind::kImageInvalid},
      {std::string("GIF89a\x01\x00\x01\x00", 10), WorkbenchErrorKind::kImageInvalid},
      {"", WorkbenchErrorKind::kImageInvalid},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto checked = validate_workbench_image(cases[i].bytes);
    if (cases[i].failure) {
      ASSERT_FALSE(checked) << i;
      EXPECT_EQ(checked.error(), *cases[i].failure) << i;
    } else {
      ASSERT_TRUE(checked) << i;
      EXPECT_EQ(checked->width, cases[i].width) << i;
      EXPECT_EQ(checked->height, cases[i].height) << i;
      EXPECT_EQ(checked->bytes, cases[i].bytes);
    }
  }
}

TEST(WorkbenchImage, SizeBoundIsTwentyMebibytes) {
  std::string big = png_bytes(8, 8);
  big.resize(kMaxImageBytes, '\0');
  EXPECT_TRUE(validate_workbench_image(big));
  big.push_back('\0');
  EXPECT_EQ(validate_workbench_image(big).error(), WorkbenchErrorKind::kImageTooLarge);
}

}  // namespace
}  // namespace lorq::workbench
