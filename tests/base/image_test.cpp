// The image lock, PNG output into memory and libgd's coded error.
#include "common/base/image.h"

#include <gtest/gtest.h>

#include "common/base/databuffer.h"
#include "common/base/exceptions.h"
#include "tests/base/engine_fixture.h"
#include "tests/decoded_png.h"
#include "tests/image_lock_holder.h"

namespace {

using testing_support::DecodedPng;
using testing_support::ImageLockHolder;
using testing_support::Opaque;

TEST(ImageTest, PngBytesDecodeToTheImageWritten) {
  GdImage image(gdImageCreate(300, 40));
  for (int i = 0; i < 200; ++i) gdImageColorAllocate(image.get(), i, 255 - i, (i * 37) % 256);
  const int red = gdImageColorAllocate(image.get(), 255, 0, 0);
  // Pseudo-random pixels, so that the compressed bytes span several
  // 4096-byte blocks.
  uint32_t state = 12345;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 300; ++x) {
      state = state * 1103515245u + 12345u;
      gdImageSetPixel(image.get(), x, y, static_cast<int>((state >> 16) % 200));
    }
  }
  gdImageSetPixel(image.get(), 299, 39, red);
  std::vector<unsigned char> png;
  {
    GImageLock lock("image_test", __LINE__);
    png = GdImageToPngMemory(image.get());
  }
  ASSERT_GT(png.size(), 4096u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  const DecodedPng decoded(png);
  ASSERT_TRUE(decoded.IsValid());
  EXPECT_EQ(decoded.Width(), 300);
  EXPECT_EQ(decoded.Height(), 40);
  EXPECT_EQ(decoded.At(299, 39), Opaque(255, 0, 0));
}

TEST(ImageTest, TheSinkAppendsAndCountsOnlyRealBytes) {
  const refptr<GDataBuffer> buffer = new GDataBuffer;
  EXPECT_EQ(GdSinkWrite(buffer.get(), "abc", 3), 3);
  EXPECT_EQ(GdSinkWrite(buffer.get(), "xyz", 0), 0);
  EXPECT_EQ(GdSinkWrite(buffer.get(), "xyz", -5), 0);
  EXPECT_EQ(buffer->GetTotal(), 3);
}

TEST(ImageTest, GdErrorsRaiseW018WithFunctionErrorAndLocation) {
  const refptr<GErrMsg> message = CaughtMessage([] { RaiseGdError("gdImageStringFT", "Could not find/open font", "bitmap", 77); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "W018");
  EXPECT_EQ(message->GetParam("gdfunc")->GetCStr(), "gdImageStringFT");
  EXPECT_EQ(message->GetParam("error")->GetCStr(), "Could not find/open font");
  EXPECT_EQ(message->GetParam("location")->GetCStr(), "bitmap:77");
  EXPECT_EQ(message->GetTitle(), "Error in GD-function gdImageStringFT");
}

// The lock is one for the process: a thread that holds it makes another
// wait out its time and get W002 naming the waiter's place; once released,
// it is had at once.
TEST(ImageTest, TheLockTimesOutWithW002AndIsFreeAgainAfterwards) {
  refptr<GErrMsg> message;
  {
    const ImageLockHolder holder;
    message = CaughtMessage([] { GImageLock lock("waiter", 42, 50); });
  }
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "W002");
  EXPECT_EQ(message->GetParam("location")->GetCStr(), "waiter:42");
  const GImageLock after("after", 1, 0);
}

}  // namespace
