/*
 * Checks how validate_workbench_image judges image headers: which formats and sizes pass, which
 * error the rest give, and that a header cut short is refused. The local helpers build JPEG and
 * WebP files byte by byte, with headers but no picture data, so that a test can state a wrong
 * length or size on purpose; PNG files come from the shared test support. The header tests send
 * their input through validate_exactly, which gives it a heap block of its own.
 */
#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include <lorq/workbench/image.hpp>

#include "workbench_test_support.hpp"

namespace lorq::workbench {
namespace {

using testing::png_bytes;

// Literals that hold zero bytes carry an explicit length, since std::string would otherwise stop
// at the first zero. The frame marker starts at offset 8, its length field at 10, and the file is
// 23 bytes long. The tests below patch and cut at these offsets, so a change here moves them.
std::string jpeg_bytes(unsigned char frame, std::uint16_t width, std::uint16_t height) {
  std::string out("\xff\xd8", 2);
  out += std::string("\xff\xe0\x00\x04\x00\x00", 6);  // an APP0 segment to skip
  out += std::string("\xff", 1) + static_cast<char>(frame);
  // Segment length 11, which counts its own two bytes, then 8 bits per sample.
  out += std::string("\x00\x0b\x08", 3);
  // Sizes are big-endian and the height comes first: 480 is 01 e0, 640 is 02 80.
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
  out += std::string("\x0a\x00\x00\x00", 4);
  out.push_back(animated ? '\x02' : '\0');
  out += std::string(3, '\0');
  // Each side is stored minus one in three little-endian bytes: 0x63 is 99, so the width is 100.
  out += std::string("\x63\x00\x00\x31\x00\x00", 6);  // 100 x 50
  return out;
}

TEST(WorkbenchImage, Checks) {
  struct Case {
    std::string bytes;
    // Empty when the image must pass; width and height are compared only then.
    std::optional<WorkbenchErrorKind> failure;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  std::string apng_after_idat = png_bytes(4, 4);
  // Puts an acTL chunk (length 8, type, 8 data bytes, 4 CRC bytes) ahead of the closing 12-byte
  // IEND chunk, and the file is still expected to pass as a 4 x 4 image. The literal is split
  // after the 08 escape because the a of acTL is a hex digit and would join it.
  apng_after_idat.insert(apng_after_idat.size() - 12, std::string("\x00\x00\x00\x08"
                                                                  "acTL",
                                                                  8) +
                                                          std::string(12, '\0'));
  // 16384 x 320 is 5,242,880 pixels and passes; one more row is too large. A side of 16385 or 0 is
  // invalid instead, however few the pixels. JPEG frame type c2 (progressive) passes, c9
  // (arithmetic coding) does not.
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

// The declared chunk size is written as given, little-endian, and is not tied to the payload, so
// the two can disagree: 4000 becomes a0 0f 00 00. The chunk name must have four characters, hence
// the space in "VP8 ". The RIFF size stays 22, which fits a 30-byte file; the 25-byte VP8L sample
// passes with it all the same.
std::string webp(std::string_view chunk, std::uint32_t declared, std::string_view payload) {
  std::string out = "RIFF";
  out += std::string("\x16\x00\x00\x00", 4);
  out += "WEBP";
  out += chunk;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(declared >> shift));
  out += payload;
  return out;
}

// The image as the only bytes of a heap block of its own size, so that a read past its end is
// seen by the address sanitizer.
WorkbenchResult<ValidatedImage> validate_exactly(std::string_view bytes) {
  // The block is freed on return; callers read only the error, width and height of the result.
  const auto block = std::make_unique<char[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), block.get());
  return validate_workbench_image(std::string_view(block.get(), bytes.size()));
}

// Every header read stays inside the bytes there and inside the chunk or segment it belongs
// to; a header cut short, or a chunk that says it holds fewer bytes than its header needs or
// more than are there, is invalid.
TEST(WorkbenchImage, HeadersCutShortAreInvalid) {
  // A VP8X WebP of exactly 30 bytes: 5 x 6.
  const std::string vp8x = webp("VP8X", 10, std::string("\0\0\0\0\x04\0\0\x05\0\0", 10));
  // Frame tag, start code, then 14-bit width and height: 7 x 9.
  const std::string vp8 = webp("VP8 ", 10, std::string("\0\0\0\x9d\x01\x2a\x07\0\x09\0", 10));
  // Signature byte, then width - 1 and height - 1 in 14 bits each: 3 x 2.
  const std::string vp8l = webp("VP8L", 5, std::string("\x2f\x02\x40\x00\x00", 5));
  const std::string png = png_bytes(4, 4);
  const std::string jpeg = jpeg_bytes(0xc0, 640, 480);
  struct Sample {
    std::string_view name;
    const std::string& bytes;
    std::size_t header;  // the shortest prefix that still passes
    std::uint32_t width;
    std::uint32_t height;
  };
  // The payload starts at byte 20, after 12 bytes of RIFF header and 8 of chunk header, so VP8L
  // needs 20 + 5 = 25 bytes. PNG needs its 8-byte signature and the 25-byte IHDR chunk.
  const Sample samples[] = {
      {"vp8x", vp8x, 30, 5, 6}, {"vp8", vp8, 30, 7, 9},       {"vp8l", vp8l, 25, 3, 2},
      {"png", png, 33, 4, 4},   {"jpeg", jpeg, 21, 640, 480},
  };
  for (const auto& sample : samples) {
    // The bound is inclusive, so the uncut file is tried as well as the empty one.
    for (std::size_t cut = 0; cut <= sample.bytes.size(); ++cut) {
      const auto checked = validate_exactly(std::string_view(sample.bytes).substr(0, cut));
      if (cut < sample.header) {
        ASSERT_FALSE(checked) << sample.name << " cut at " << cut;
        EXPECT_EQ(checked.error(), WorkbenchErrorKind::kImageInvalid) << sample.name << " cut at " << cut;
      } else {
        ASSERT_TRUE(checked) << sample.name << " cut at " << cut;
        EXPECT_EQ(checked->width, sample.width) << sample.name;
        EXPECT_EQ(checked->height, sample.height) << sample.name;
      }
    }
  }

  // Bytes 8 to 11 are the big-endian IHDR length, normally 13. Byte 11 set to 4 makes it too
  // short; byte 10 set to 1 makes it 256 + 13 = 269.
  std::string png_ihdr_short = png;
  png_ihdr_short[11] = '\x04';
  std::string png_ihdr_long = png;
  png_ihdr_long[10] = '\x01';
  std::string jpeg_frame_past_end = jpeg;
  jpeg_frame_past_end.resize(jpeg.size() - 2);  // no end marker: the frame is the last segment
  // A length of 12 counted from offset 10 ends at 22, one past the 21 bytes left.
  jpeg_frame_past_end[11] = '\x0c';
  // Seven bytes are just enough for the length, precision, height and width, and 10 + 7 = 17 is
  // where the file ends.
  std::string jpeg_frame_of_seven = jpeg.substr(0, 17);
  jpeg_frame_of_seven[11] = '\x07';
  std::string jpeg_segment_of_one = jpeg;
  // A length counts its own two bytes, so 1 cannot be right.
  jpeg_segment_of_one[5] = '\x01';
  // A VP8X chunk must be wholly there, so 11 declared over 10 present fails. A VP8 chunk may claim
  // 4000 bytes as long as its 10 header bytes are present, but may not claim fewer than those 10.
  const struct {
    std::string_view name;
    std::string bytes;
    bool valid;
  } chunks[] = {
      {"vp8x chunk of 4", webp("VP8X", 4, vp8x.substr(20)), false},
      {"vp8x chunk past the end", webp("VP8X", 11, vp8x.substr(20)), false},
      {"vp8x chunk longer, all there", webp("VP8X", 12, vp8x.substr(20) + std::string(2, '\0')), true},
      {"vp8 chunk of 6", webp("VP8 ", 6, vp8.substr(20)), false},
      {"vp8 chunk of 8", webp("VP8 ", 8, vp8.substr(20)), false},
      {"vp8 bitstream cut short", webp("VP8 ", 4000, vp8.substr(20)), true},
      {"vp8l chunk of 4", webp("VP8L", 4, vp8l.substr(20)), false},
      {"png header chunk of 4", png_ihdr_short, false},
      {"png header chunk past the end", png_ihdr_long, false},
      {"jpeg frame past the end", jpeg_frame_past_end, false},
      {"jpeg frame of 7", jpeg_frame_of_seven, true},
      {"jpeg segment of 1", jpeg_segment_of_one, false},
  };
  for (const auto& c : chunks) {
    const auto checked = validate_exactly(c.bytes);
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), WorkbenchErrorKind::kImageInvalid) << c.name;
    }
  }
}

TEST(WorkbenchImage, SizeBoundIsTwentyMebibytes) {
  std::string big = png_bytes(8, 8);
  // The zeros after the PNG do not make it invalid, so only the byte count decides: the limit
  // itself passes and one byte more fails.
  big.resize(kMaxImageBytes, '\0');
  EXPECT_TRUE(validate_workbench_image(big));
  big.push_back('\0');
  EXPECT_EQ(validate_workbench_image(big).error(), WorkbenchErrorKind::kImageTooLarge);
}

}  // namespace
}  // namespace lorq::workbench
