// The image built-ins as pages call them: images drawn from run-length rows
// and judged by ImageMagick (format, size and every pixel) and by libgd's
// own decoder; the faults of sizes libgd cannot draw; the image lock; EXIF
// tags and thumbnails written by exiftool and read back, and hostile EXIF
// data.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/image.h"
#include "common/lib/func_img.h"
#include "common/page/zenfuncs.h"
#include "tests/base/engine_fixture.h"
#include "tests/command_output.h"
#include "tests/decoded_png.h"
#include "tests/image_lock_holder.h"
#include "tests/temp_dir.h"

namespace testing_support {
namespace {

using Bytes = std::vector<unsigned char>;

class ImgTest : public EngineTest {
 protected:
  // The list of the row texts.
  static refptr<ZenItem> Rows(const std::vector<std::string>& texts) {
    refptr<ZenItem> rows = ZenItem::List();
    for (const std::string& text : texts) rows->ListAdd(*ZenItem::String(text.c_str()), GStr(), true);
    return rows;
  }

  // The result of the built-in name called with the arguments.
  refptr<ZenItem> Call(const char* name, const std::vector<refptr<ZenItem>>& arguments) {
    ZenItem args(ZenItemData::NewList());
    for (const refptr<ZenItem>& argument : arguments) args.ListAdd(*argument, GStr(), true);
    refptr<ZenItem> result = new ZenItem;
    EXPECT_TRUE(global_->ZenFuncPtr()->Call(name, *result, args)) << name;
    return result;
  }

  // img::create with the arguments, the background only when given.
  refptr<ZenItem> Create(const char* format, int width, int height, const std::vector<std::string>& rows,
                         const char* background = nullptr) {
    std::vector<refptr<ZenItem>> arguments = {ZenItem::String(format), ZenItem::Number(width),
                                              ZenItem::Number(height), Rows(rows)};
    if (background) arguments.push_back(ZenItem::String(background));
    return Call("img::create", arguments);
  }

  static Bytes BinaryOf(const ZenItem& item) {
    const auto* data = reinterpret_cast<const unsigned char*>(item.GetBinaryData());
    return data ? Bytes(data, data + item.GetBinaryLength()) : Bytes();
  }
  static refptr<ZenItem> Binary(const std::string& bytes) {
    return new ZenItem(ZenItemData::NewBinary(bytes.data(), static_cast<long>(bytes.size())));
  }

  // Writes bytes to a file of the test folder and gives its path.
  std::string Saved(const Bytes& bytes, const std::string& name) {
    const std::string path = dir_ / name;
    WriteFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }
  // ImageMagick's "format width height" of the bytes.
  std::string Identify(const Bytes& bytes) {
    return testing_support::ProgramOutput({"identify", "-format", "%m %w %h", Saved(bytes, "identify")},
                                          {.errors_in_output = true});
  }
  // ImageMagick's colour of each pixel, row by row, as "#RRGGBBAA" (alpha
  // 00 transparent to FF opaque), separated by blanks.
  std::string Pixels(const Bytes& bytes) {
    const std::string path = Saved(bytes, "pixels.png");
    std::istringstream lines(testing_support::ProgramOutput({"convert", path, "-alpha", "on", "-depth", "8", "txt:-"},
                                                            {.errors_in_output = true}));
    std::string line;
    std::string pixels;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] == '#') continue;
      const size_t hash = line.find('#');
      if (hash == std::string::npos) return "unreadable: " + line;
      pixels += (pixels.empty() ? "" : " ") + line.substr(hash, 9);
    }
    return pixels;
  }

  TempDir dir_{"fennor_img_"};
};

// The edge cases of the row description, each checked by ImageMagick and by
// libgd's decoder of the PNG.
TEST_F(ImgTest, RowsDrawTheirRunsOnTheBackground) {
  struct Case {
    const char* what;
    const char* format;
    int width;
    int height;
    std::vector<std::string> rows;
    const char* background;
    const char* pixels;
  };
  const Case cases[] = {
      {"a red and a green run, the format in capitals", "PNG", 2, 1, {"ff0000,00ff00"}, nullptr,
       "#FF0000FF #00FF00FF"},
      {"a colour, a separator of any kind and a count", "png", 4, 1, {"0000ff*3"}, nullptr,
       "#0000FFFF #0000FFFF #0000FFFF #000000FF"},
      {"a first character that is no digit skips background pixels", "png", 7, 1, {"-5,ff0000"}, "00ff00",
       "#00FF00FF #00FF00FF #00FF00FF #00FF00FF #00FF00FF #FF0000FF #00FF00FF"},
      {"a run past the right edge stops there", "png", 3, 2, {"ff0000*10", "00FF00"}, nullptr,
       "#FF0000FF #FF0000FF #FF0000FF #00FF00FF #000000FF #000000FF"},
      {"7fffffff is fully transparent", "png", 2, 1, {"ff0000"}, "7fffffff", "#FF0000FF #FFFFFF00"},
      {"items past the height are ignored", "png", 1, 1, {"ff0000", "00ff00"}, nullptr, "#FF0000FF"},
      {"rows without an item stay background", "png", 1, 2, {"ff0000"}, "0000ff", "#FF0000FF #0000FFFF"},
      {"digits end at the first other character", "png", 4, 1, {"0000FFz2,ff0000 1"}, "00ff00xyz",
       "#0000FFFF #0000FFFF #FF0000FF #00FF00FF"},
      {"what follows a count up to the comma is passed over", "png", 3, 1, {"ff0000/2 and more,0000ff"},
       nullptr, "#FF0000FF #FF0000FF #0000FFFF"},
      {"a negative count draws nothing and moves nowhere", "png", 2, 1, {"ff0000:-3,--4,0000ff"}, nullptr,
       "#0000FFFF #000000FF"},
      {"a separator without a count, and an empty run, draw nothing", "png", 2, 1, {"ff0000:,,0000ff"}, nullptr,
       "#0000FFFF #000000FF"},
      {"a huge count stops at the edge", "png", 2, 1, {"ff0000x99999999999999999999"}, nullptr,
       "#FF0000FF #FF0000FF"},
      {"a run in the background colour only moves on", "png", 3, 1, {"ff0000*2,00ff00"}, "ff0000",
       "#FF0000FF #FF0000FF #00FF00FF"},
      {"bit 31 of a colour is dropped; more than 32 bits count as ffffffff", "png", 2, 1,
       {"80ff0000,123456789abc"}, nullptr, "#FF0000FF #FFFFFF00"},
      {"an empty background is opaque black", "png", 1, 1, {}, "", "#000000FF"},
  };
  for (const Case& c : cases) {
    const refptr<ZenItem> result = Create(c.format, c.width, c.height, c.rows, c.background);
    ASSERT_EQ(result->Type(), ZEN_BINARY) << c.what;
    const Bytes png = BinaryOf(*result);
    EXPECT_EQ(Identify(png), "PNG " + std::to_string(c.width) + " " + std::to_string(c.height)) << c.what;
    EXPECT_EQ(Pixels(png), c.pixels) << c.what;
    // libgd reads back what ImageMagick saw: transparency is its alpha 127.
    const DecodedPng decoded(png);
    ASSERT_TRUE(decoded.IsValid()) << c.what;
    std::string seen;
    for (int y = 0; y < decoded.Height(); ++y) {
      for (int x = 0; x < decoded.Width(); ++x) {
        const Rgba p = decoded.At(x, y);
        char text[16];
        std::snprintf(text, sizeof text, "#%02X%02X%02X%02X", p.r, p.g, p.b, p.a == kTransparentAlpha ? 0 : 255);
        seen += (seen.empty() ? "" : " ") + std::string(text);
        EXPECT_TRUE(p.a == 0 || p.a == kTransparentAlpha) << c.what;
      }
    }
    EXPECT_EQ(seen, c.pixels) << c.what;
  }
}

TEST_F(ImgTest, FormatsAreComparedWithoutCaseAndOthersGiveUndef) {
  struct Case {
    const char* format;
    const char* identified;  // null: undef
  };
  const Case cases[] = {
      {"jpg", "JPEG 5 3"}, {"JPEG", "JPEG 5 3"}, {"Gif", "GIF 5 3"}, {"pNg", "PNG 5 3"},
      {"bmp", nullptr},    {"", nullptr},        {"png ", nullptr},
  };
  for (const Case& c : cases) {
    const refptr<ZenItem> result = Create(c.format, 5, 3, {"ff0000*2,-1,0000ff"}, "ffffff");
    if (!c.identified) {
      EXPECT_EQ(result->Type(), ZEN_UNDEF) << c.format;
      continue;
    }
    ASSERT_EQ(result->Type(), ZEN_BINARY) << c.format;
    EXPECT_EQ(Identify(BinaryOf(*result)), c.identified) << c.format;
  }
}

TEST_F(ImgTest, GdCreateImageIsImgCreateAsPng) {
  const refptr<ZenItem> rows = Rows({"ff0000*2,-1,0000ff", "7f00ff00*9", "-2,123456"});
  struct Case {
    std::vector<refptr<ZenItem>> gd;
    std::vector<refptr<ZenItem>> img;
  };
  const Case cases[] = {
      {{ZenItem::Number(6), ZenItem::Number(4), rows},
       {ZenItem::String("png"), ZenItem::Number(6), ZenItem::Number(4), rows}},
      {{ZenItem::Number(6.9), ZenItem::Number(4), rows, ZenItem::String("00ffff")},
       {ZenItem::String("png"), ZenItem::Number(6), ZenItem::Number(4), rows, ZenItem::String("00ffff")}},
  };
  for (const Case& c : cases) {
    const Bytes gd = BinaryOf(*Call("gd::createimage", c.gd));
    EXPECT_EQ(Identify(gd), "PNG 6 4");
    EXPECT_EQ(gd, BinaryOf(*Call("img::create", c.img)));
  }
}

// A side libgd cannot draw, or one past the button images' limit, is W018
// before the lock is taken; the lock is free for the next caller.
TEST_F(ImgTest, SizesOutsideTheLimitGiveW018AndLeaveTheLockFree) {
  const int kSides[][2] = {{0, 5}, {-1, 5}, {5, 0}, {5, -1}, {100000, 100000}, {4097, 1}, {1, 4097}};
  for (const auto& side : kSides) {
    const refptr<GErrMsg> message = CaughtMessage([&] { Create("png", side[0], side[1], {"ff0000"}); });
    ASSERT_TRUE(message) << side[0] << " x " << side[1];
    EXPECT_EQ(message->GetCode(), "W018");
    EXPECT_EQ(message->GetParam("gdfunc")->GetCStr(), "gdImageCreateTrueColor");
    std::async(std::launch::async, [] { GImageLock lock("next", 1, 0); }).get();
  }
  const Bytes largest = BinaryOf(*Create("png", 4096, 1, {"ff0000*5000"}));
  EXPECT_EQ(Identify(largest), "PNG 4096 1");
}

TEST_F(ImgTest, AHeldLockGivesW002AndNoImage) {
  SetImgLockWaitForTest(50);
  refptr<GErrMsg> message;
  refptr<ZenItem> result = new ZenItem;
  {
    const ImageLockHolder holder;
    message = CaughtMessage([&] {
      ZenItem args(ZenItemData::NewList());
      for (const refptr<ZenItem>& argument :
           {ZenItem::Number(2), ZenItem::Number(1), Rows({"ff0000"})}) {
        args.ListAdd(*argument, GStr(), true);
      }
      global_->ZenFuncPtr()->Call("gd::createimage", *result, args);
    });
  }
  SetImgLockWaitForTest(kImageLockTimeoutMs);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "W002");
  // An engine exception, not a built-in's failure: the registry names no
  // function in it.
  EXPECT_FALSE(message->GetParam("func"));
  EXPECT_EQ(std::string(message->GetParam("location")->GetCStr().c_str()).rfind("func_img:", 0), 0u);
  EXPECT_EQ(result->Type(), ZEN_UNDEF);
  EXPECT_EQ(Identify(BinaryOf(*Create("png", 2, 1, {"ff0000"}))), "PNG 2 1");
}

// A JPEG that convert made has no EXIF data; the same JPEG given tags and a
// thumbnail by exiftool gives them back as exiftool reads them.
class ImgExifTest : public ImgTest {
 protected:
  void SetUp() override {
    ImgTest::SetUp();
    const testing_support::ProgramOptions here = {.folder = dir_.path(), .errors_in_output = true};
    ASSERT_TRUE(testing_support::ProgramSucceeds({"convert", "-size", "16x8", "xc:red", "plain.jpg"}, here));
    ASSERT_TRUE(testing_support::ProgramSucceeds({"convert", "-size", "4x2", "xc:blue", "thumb.jpg"}, here));
    const testing_support::ProgramRun tagged = testing_support::RunProgram(
        {"exiftool", "-q", "-Make=Fennor", "-Model=Test Cam", "-ThumbnailImage<=thumb.jpg", "-o", "tagged.jpg", "plain.jpg"},
        here);
    ASSERT_EQ(tagged.exit_code, 0) << tagged.out;
    ASSERT_EQ(tagged.out, "");
    plain_ = ReadFile(dir_ / "plain.jpg");
    tagged_ = ReadFile(dir_ / "tagged.jpg");
    thumb_ = ReadFile(dir_ / "thumb.jpg");
  }

  // exif_info's result as "ifd: tag=value; ..." lines, or "undef".
  std::string Info(const std::string& jpeg) {
    const refptr<ZenItem> info = Call("img::exif_info", {Binary(jpeg)});
    if (info->Type() == ZEN_UNDEF) return "undef";
    std::string text;
    for (int i = 0; i < info->GetCountOrNone(); ++i) {
      const refptr<ZenItem> ifd = info->GetListItem(i);
      text += std::string(ifd->GetName().c_str()) + ":";
      for (int j = 0; j < ifd->GetCountOrNone(); ++j) {
        const refptr<ZenItem> entry = ifd->GetListItem(j);
        text += " " + std::string(entry->GetName().c_str()) + "=" + entry->GetCStr().c_str() + ";";
      }
      text += "\n";
    }
    return text;
  }
  std::string Thumbnail(const std::string& jpeg) {
    const refptr<ZenItem> thumbnail = Call("img::exif_thumbnail", {Binary(jpeg)});
    if (thumbnail->Type() == ZEN_UNDEF) return "undef";
    return std::string(thumbnail->GetBinaryData(), static_cast<size_t>(thumbnail->GetBinaryLength()));
  }
  // What exiftool reads of a tag of the tagged JPEG.
  std::string ExifTool(const char* tag) {
    return testing_support::ProgramOutput({"exiftool", "-s", "-s", "-s", "-b", std::string("-") + tag, dir_ / "tagged.jpg"});
  }

  std::string plain_;
  std::string tagged_;
  std::string thumb_;
};

TEST_F(ImgExifTest, WithoutExifBothGiveUndef) {
  ASSERT_FALSE(plain_.empty());
  EXPECT_EQ(Info(plain_), "undef");
  EXPECT_EQ(Thumbnail(plain_), "undef");
}

TEST_F(ImgExifTest, TagsAreListedByIfdAndTheThumbnailIsTheFileGiven) {
  const std::string info = Info(tagged_);
  EXPECT_EQ(ExifTool("Make"), "Fennor");
  EXPECT_EQ(ExifTool("Model"), "Test Cam");
  EXPECT_NE(info.find("0: make=Fennor; model=Test Cam; "), std::string::npos) << info;
  EXPECT_NE(info.find("\n1: compression=JPEG compression;"), std::string::npos) << info;
  // Only IFDs with entries are listed.
  EXPECT_EQ(info.find("gps:"), std::string::npos) << info;
  EXPECT_EQ(Thumbnail(tagged_), thumb_);
  EXPECT_EQ(ExifTool("ThumbnailImage"), thumb_);
}

TEST_F(ImgExifTest, TheExifFunctionsTakeNoLock) {
  const ImageLockHolder holder;
  EXPECT_NE(Info(tagged_).find("make=Fennor;"), std::string::npos);
  EXPECT_EQ(Thumbnail(tagged_), thumb_);
}

// Bytes that are not whole EXIF data give what libexif could read, and data
// that claims more than it holds is passed over: a Make entry claiming 4 GB
// and an IFD claiming 65535 entries, behind 20 MB of comment segments.
TEST_F(ImgExifTest, DamagedDataGivesWhatLibexifCouldRead) {
  const size_t app1 = tagged_.find("\xFF\xE1");
  ASSERT_NE(app1, std::string::npos);
  std::string claiming = tagged_;
  const size_t make = claiming.find(std::string("\x01\x0F\x00\x02\x00\x00\x00\x07", 8));
  ASSERT_NE(make, std::string::npos);
  claiming.replace(make + 4, 4, "\xFF\xFF\xFF\xFF");
  claiming.replace(make - 2, 2, "\xFF\xFF");
  std::string comments;
  const std::string segment = "\xFF\xFE\xFF\xFF" + std::string(0xFFFD, 'c');
  while (comments.size() < (20u << 20)) comments += segment;
  claiming.insert(app1, comments);
  struct Case {
    std::string what;
    std::string bytes;
    const char* info;    // exif_info's result, or a part of it
    const char* absent;  // a part it lacks (null: none)
    bool thumbnail;      // whether exif_thumbnail gives the thumbnail
  };
  const Case cases[] = {
      {"no bytes", "", "undef", nullptr, false},
      {"the EXIF header alone", std::string("Exif\0\0", 6), "undef", nullptr, false},
      {"cut inside IFD0: EXIF data without entries", tagged_.substr(0, app1 + 40), "", nullptr, false},
      {"cut inside IFD1", tagged_.substr(0, app1 + 300), "0: make=Fennor; model=Test Cam; ", "\n1:", false},
      {"entries claiming more than there is", claiming, "0: model=Test Cam; ", "make=", false},
      {"whole", tagged_, "0: make=Fennor; model=Test Cam; ", nullptr, true},
  };
  for (const Case& c : cases) {
    const std::string info = Info(c.bytes);
    if (*c.info == '\0' || std::string(c.info) == "undef") {
      EXPECT_EQ(info, c.info) << c.what;
    } else {
      EXPECT_EQ(info.rfind(c.info, 0), 0u) << c.what << "\n" << info;
    }
    if (c.absent) {
      EXPECT_EQ(info.find(c.absent), std::string::npos) << c.what << "\n" << info;
    }
    const std::string thumbnail = Thumbnail(c.bytes);
    EXPECT_EQ(thumbnail, c.thumbnail ? thumb_ : "undef") << c.what;
  }
}

}  // namespace
}  // namespace testing_support
