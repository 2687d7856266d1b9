// Test helper: PNG bytes decoded by libgd and read pixel by pixel as red,
// green, blue and alpha (libgd's alpha: 0 opaque to 127 transparent).
#pragma once

#include <gd.h>

#include <ostream>
#include <vector>

#include "common/base/image.h"

namespace testing_support {

struct Rgba {
  int r = 0;
  int g = 0;
  int b = 0;
  int a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Rgba& c) {
    return out << "(" << c.r << "," << c.g << "," << c.b << " alpha " << c.a << ")";
  }
};

// Opaque colours and the transparent background.
constexpr Rgba Opaque(int r, int g, int b) { return {r, g, b, 0}; }
constexpr int kTransparentAlpha = 127;

class DecodedPng {
 public:
  explicit DecodedPng(const std::vector<unsigned char>& bytes)
      : image_(bytes.empty() ? nullptr
                             : gdImageCreateFromPngPtr(static_cast<int>(bytes.size()),
                                                       const_cast<unsigned char*>(bytes.data()))) {}

  // Whether the bytes were a PNG.
  bool IsValid() const { return image_ != nullptr; }
  int Width() const { return gdImageSX(image_.get()); }
  int Height() const { return gdImageSY(image_.get()); }
  Rgba At(int x, int y) const {
    const int c = gdImageGetPixel(image_.get(), x, y);
    gdImagePtr image = image_.get();
    return {gdImageRed(image, c), gdImageGreen(image, c), gdImageBlue(image, c), gdImageAlpha(image, c)};
  }
  bool IsTransparent(int x, int y) const { return At(x, y).a == kTransparentAlpha; }

 private:
  GdImage image_;
};

}  // namespace testing_support
