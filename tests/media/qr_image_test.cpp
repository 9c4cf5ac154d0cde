/*
 * Checks that a QR picture reads back to the same grid of modules at several pixel scales, and
 * that a grid is drawn as lines of block characters. The pictures come from the fake service's
 * encoder. The grid read at scale 3 is first tested for the shape of a QR code and then serves as
 * the reference for the other scales.
 */
#include "media/qr_image.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <string>

#include "core/errors.h"
#include "media/image_check.h"
#include "tools/fake_qzone/qr_png.h"

namespace velmora::media {
namespace {

// The same code at another, non-whole scale, as a service could send it.
std::string rescaled(const std::string& png, double factor) {
  ensure_vips();
  VipsImage* in = vips_image_new_from_buffer(png.data(), png.size(), "", nullptr);
  EXPECT_NE(in, nullptr);
  VipsImage* out = nullptr;
  // Nearest neighbour adds no grey between dark and light modules.
  EXPECT_EQ(vips_resize(in, &out, factor, "kernel", VIPS_KERNEL_NEAREST, nullptr), 0);
  void* buffer = nullptr;
  size_t size = 0;
  EXPECT_EQ(vips_pngsave_buffer(out, &buffer, &size, nullptr), 0);
  std::string bytes(static_cast<char*>(buffer), size);
  g_free(buffer);
  g_object_unref(out);
  g_object_unref(in);
  return bytes;
}

// True for a dark outer ring, a light ring inside it and a dark 3 by 3 core. Indexes are
// unchecked, so the 7 by 7 square must lie within the grid.
bool finder_at(const std::vector<std::vector<bool>>& m, int r0, int c0) {
  for (int r = 0; r < 7; ++r) {
    for (int c = 0; c < 7; ++c) {
      const bool ring = r == 0 || r == 6 || c == 0 || c == 6;
      const bool core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
      if (m[r0 + r][c0 + c] != (ring || core)) return false;
    }
  }
  return true;
}

TEST(QrImage, ReadsTheModulesAtAnyScale) {
  const std::string text = "qrsig-fake-7f3a9c0d";
  const auto reference = qr_modules(fake_qzone::qr_png(text, 3));
  const int n = static_cast<int>(reference.size());
  // Stops the test here on a small or empty grid, where n - 7 could index out of range below.
  ASSERT_GE(n, 21);
  EXPECT_EQ((n - 17) % 4, 0) << "a QR code is 17 + 4k modules wide";
  EXPECT_TRUE(finder_at(reference, 0, 0));
  EXPECT_TRUE(finder_at(reference, 0, n - 7));
  EXPECT_TRUE(finder_at(reference, n - 7, 0));
  for (const int scale : {1, 2, 5}) {
    EXPECT_EQ(qr_modules(fake_qzone::qr_png(text, scale)), reference) << scale;
  }
  EXPECT_EQ(qr_modules(rescaled(fake_qzone::qr_png(text, 2), 1.5)), reference);
}

TEST(QrImage, DrawsTwoModuleRowsPerLine) {
  // Blocks stand for light modules: column 1 of the first line has quiet zone above a dark module,
  // hence an upper half block.
  const std::vector<std::vector<bool>> modules = {
      {true, false, true}, {false, false, false}, {true, true, false}};
  // With a quiet zone of 1 the picture is 5 by 5: three lines, the last with only a top half.
  EXPECT_EQ(qr_text(modules, 1),
            "\u2588\u2580\u2588\u2580\u2588\n"
            "\u2588\u2580\u2580\u2588\u2588\n"
            "\u2580\u2580\u2580\u2580\u2580\n");
}

TEST(QrImage, RefusesWhatIsNoCode) {
  EXPECT_THROW(qr_modules("not an image"), ImageDecodeError);
}

}  // namespace
}  // namespace velmora::media
