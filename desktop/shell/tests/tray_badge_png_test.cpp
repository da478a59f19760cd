// Writes each tray badge as the PNG the tray backend hands the panel, under the build
// folder, and reads it back: the file shows the badge's region and nothing else there.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <lorq/desktop/tray.hpp>

namespace {

using lorq::desktop::TrayIconBadge;

// Gives the (row, column) pairs, in the 4 by 4 area of rows 15 to 18 and columns 14 to 17, whose
// pixel is fully opaque black. An opaque pixel of another colour is left out without a failure,
// while a partly transparent one fails the test on the spot.
std::set<std::pair<int, int>> opaque_in_badge_area(GdkPixbuf* pixbuf) {
  std::set<std::pair<int, int>> out;
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int row = 15; row <= 18; ++row) {
    for (int column = 14; column <= 17; ++column) {
      // Rows are `stride` bytes apart, which a pixbuf may pad, and a pixel takes 4 bytes. With a
      // stride of 80, row 16 and column 15 start at byte 16 * 80 + 15 * 4 = 1340.
      const guchar* pixel = pixels + row * stride + column * 4;
      if (pixel[3] == 255 && pixel[0] == 0 && pixel[1] == 0 && pixel[2] == 0) out.emplace(row, column);
      if (pixel[3] != 0 && pixel[3] != 255) ADD_FAILURE() << "half-transparent pixel " << row << "," << column;
    }
  }
  return out;
}

TEST(TrayBadgePng, EachBadgeFileShowsItsRegion) {
  const std::filesystem::path dir = LORQ_TRAY_BADGE_DIR;
  std::filesystem::create_directories(dir);
  const std::vector<std::tuple<TrayIconBadge, std::string, std::set<std::pair<int, int>>>> badges = {
      {TrayIconBadge::kSteady,
       "steady",
       {{16, 15}, {16, 16}, {16, 17}, {17, 15}, {17, 16}, {17, 17}, {18, 15}, {18, 16}, {18, 17}}},
      {TrayIconBadge::kAttention, "attention", {{15, 16}, {16, 16}, {17, 16}, {18, 15}, {18, 16}, {18, 17}}},
      {TrayIconBadge::kFault,
       "fault",
       {{15, 14}, {15, 17}, {16, 15}, {16, 16}, {17, 15}, {17, 16}, {18, 14}, {18, 17}}},
  };
  for (const auto& [badge, name, region] : badges) {
    lorq::desktop::TrayImage image = lorq::desktop::draw_tray_icon(badge);
    // The pixbuf borrows the image's bytes and has no destroy function, so `image` must outlive
    // it. The stride of 80 is 20 pixels of 4 bytes.
    GdkPixbuf* drawn =
        gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 20, 20, 80, nullptr, nullptr);
    const std::string path = (dir / ("tray-" + name + ".png")).string();
    ASSERT_TRUE(gdk_pixbuf_save(drawn, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(drawn);

    GdkPixbuf* read = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    ASSERT_NE(read, nullptr) << path;
    EXPECT_EQ(gdk_pixbuf_get_width(read), 20);
    EXPECT_EQ(gdk_pixbuf_get_height(read), 20);
    // Fatal, because the sampling below steps 4 bytes a pixel.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(read));
    EXPECT_EQ(opaque_in_badge_area(read), region) << name;
    g_object_unref(read);
  }
}

}  // namespace
