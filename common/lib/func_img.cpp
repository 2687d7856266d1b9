// The image built-ins: gd::createimage and img::create draw an image from
// run-length rows with libgd under the image lock and give it as PNG, JPEG
// or GIF bytes; img::exif_info and img::exif_thumbnail read the EXIF tags
// and the thumbnail of JPEG bytes with libexif (no lock: each call has its
// own loader and data).
#include "common/lib/func_img.h"

#include <gd.h>
#include <libexif/exif-data.h>
#include <libexif/exif-loader.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "common/base/image.h"
#include "common/base/zendata.h"
#include "common/funcs/funcframe.h"
#include "common/lib/imgrows.h"
#include "common/lib/libtables.h"
#include "common/request/bitmap.h"
#include "platform/charclass.h"

namespace {

// The place the image built-ins name in their coded errors.
constexpr char kImgSource[] = "func_img";

// The wait for the image lock; tests shorten it.
std::atomic<uint32_t> img_lock_wait_ms{kImageLockTimeoutMs};

// Frees bytes libgd allocated.
struct GdBytesFree {
  void operator()(void* bytes) const { gdFree(bytes); }
};

// The size bytes libgd's encoder gave (null or none: empty), freed.
std::vector<unsigned char> TakeGdBytes(void* bytes, int size) {
  const std::unique_ptr<void, GdBytesFree> owned(bytes);
  if (!bytes || size <= 0) return {};
  const auto* begin = static_cast<const unsigned char*>(bytes);
  return std::vector<unsigned char>(begin, begin + size);
}

// JPEG at libgd's default quality.
std::vector<unsigned char> EncodeImgJpeg(gdImagePtr image) {
  int size = 0;
  void* bytes = gdImageJpegPtr(image, &size, -1);
  return TakeGdBytes(bytes, size);
}

std::vector<unsigned char> EncodeImgGif(gdImagePtr image) {
  int size = 0;
  void* bytes = gdImageGifPtr(image, &size);
  return TakeGdBytes(bytes, size);
}

// An output format: its name (compared without regard to case) and its
// encoder, which gives no bytes when libgd wrote none.
struct ImgFormatRow {
  const char* name;
  std::vector<unsigned char> (*encode)(gdImagePtr image);
};

constexpr ImgFormatRow kImgFormats[] = {
    {"png", GdImageToPngMemory},
    {"jpg", EncodeImgJpeg},
    {"jpeg", EncodeImgJpeg},
    {"gif", EncodeImgGif},
};

const ImgFormatRow* FindImgFormat(const GStr& name) {
  for (const ImgFormatRow& row : kImgFormats) {
    if (charclass::EqualsNoCase(name.view(), row.name)) return &row;
  }
  return nullptr;
}

// Draws the image of width x height pixels: the background everywhere, then
// the runs of the first height items of rows, each item one row from the
// top. Pixels are set as given, alpha included (no blending), and the alpha
// is kept in the output. Gives the encoded bytes (none when libgd wrote
// none). W018 for a side outside 1 to the button images' limit or an image
// libgd cannot make; W002 when the image lock is not had in time. The lock
// is held from making the image to encoding it.
std::vector<unsigned char> DrawImg(const ImgFormatRow& format, int width, int height, const ZenItem& rows,
                                   int background) {
  if (width < 1 || height < 1 || width > GBitMap::kMaxSide || height > GBitMap::kMaxSide) {
    RaiseGdError("gdImageCreateTrueColor",
                 GStr::Printf("an image of %d x %d pixels is outside 1 to %d per side", width, height,
                              GBitMap::kMaxSide)
                     .c_str(),
                 kImgSource, __LINE__);
  }
  const int row_count = std::min(std::max(rows.GetCountOrNone(), 0), height);
  GImageLock lock(kImgSource, __LINE__, img_lock_wait_ms.load());
  const GdImage image(gdImageCreateTrueColor(width, height));
  if (!image) RaiseGdError("gdImageCreateTrueColor", "the image could not be made", kImgSource, __LINE__);
  gdImageAlphaBlending(image.get(), 0);
  gdImageSaveAlpha(image.get(), 1);
  gdImageFilledRectangle(image.get(), 0, 0, width - 1, height - 1, background);
  std::vector<ImgSpan> spans;
  for (int y = 0; y < row_count; ++y) {
    const GStr text = rows.GetListItem(y)->GetCStr();
    ReadImgRow(text.c_str(), width, background, &spans);
    for (const ImgSpan& span : spans) {
      gdImageFilledRectangle(image.get(), span.x, y, span.x + span.length - 1, y, span.colour);
    }
  }
  return format.encode(image.get());
}

// Makes the image that the arguments from first on describe (width,
// height, rows and an optional background) in format; undef when the
// encoder gave no bytes.
void CreateImg(ZenItem& result, const ImgFormatRow& format, const ZenItem& args, int first) {
  const int width = FuncArgInt(args, first);
  const int height = FuncArgInt(args, first + 1);
  const int background = args.GetCountOrNone() > first + 3 ? ParseImgColour(FuncArgText(args, first + 3).c_str()) : 0;
  const std::vector<unsigned char> bytes = DrawImg(format, width, height, FuncArg(args, first + 2), background);
  if (bytes.empty()) return;
  CheckValueBytes(static_cast<double>(bytes.size()));
  result.SetBinary(bytes.data(), static_cast<long>(bytes.size()));
}

// gd::createimage(width, height, rows [, background]): img::create as PNG.
bool GdCreateImage(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  CreateImg(result, *FindImgFormat("png"), args, 0);
  return true;
}

// img::create(format, width, height, rows [, background]): the image's
// bytes, or undef for a format without an encoder here.
bool ImgCreate(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const ImgFormatRow* format = FindImgFormat(FuncArgText(args, 0));
  if (format) CreateImg(result, *format, args, 1);
  return true;
}

struct ExifLoaderFree {
  void operator()(ExifLoader* loader) const { exif_loader_unref(loader); }
};
struct ExifDataFree {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};
using ExifDataPtr = std::unique_ptr<ExifData, ExifDataFree>;

// The EXIF data libexif's loader finds in the first argument's bytes; null
// when it finds none.
ExifDataPtr LoadExifData(const ZenItem& args) {
  const ZenItem& data = FuncArg(args, 0);
  const std::unique_ptr<ExifLoader, ExifLoaderFree> loader(exif_loader_new());
  if (!loader) return nullptr;
  // The loader copies what it needs and never writes to the bytes it is fed.
  auto* bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(data.GetBinaryData()));
  if (bytes) exif_loader_write(loader.get(), bytes, static_cast<unsigned int>(data.GetBinaryLength()));
  return ExifDataPtr(exif_loader_get_data(loader.get()));
}

// A value text of an entry fits this buffer, its terminating NUL included.
constexpr unsigned int kExifValueBuffer = 1024;

// img::exif_info(data): one list per IFD that has entries, in libexif's
// order and under its name, holding each entry's value text under the
// tag's name in that IFD (equal names side by side); undef without EXIF.
bool ImgExifInfo(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const ExifDataPtr exif = LoadExifData(args);
  if (!exif) return true;
  result.SetList();
  for (int ifd = 0; ifd < EXIF_IFD_COUNT; ++ifd) {
    const ExifContent* content = exif->ifd[ifd];
    if (!content || content->count == 0) continue;
    const refptr<ZenItem> entries = ZenItem::List();
    for (unsigned int i = 0; i < content->count; ++i) {
      ExifEntry* entry = content->entries[i];
      char value[kExifValueBuffer] = {};
      exif_entry_get_value(entry, value, sizeof value);
      const char* name = exif_tag_get_name_in_ifd(entry->tag, static_cast<ExifIfd>(ifd));
      entries->ListAdd(*ZenItem::String(value), name ? name : "", true);
    }
    result.ListAdd(*entries, exif_ifd_get_name(static_cast<ExifIfd>(ifd)), true);
  }
  return true;
}

// img::exif_thumbnail(data): the thumbnail the EXIF data carries, or undef
// without EXIF or thumbnail.
bool ImgExifThumbnail(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const ExifDataPtr exif = LoadExifData(args);
  if (exif && exif->data && exif->size > 0) result.SetBinary(exif->data, static_cast<long>(exif->size));
  return true;
}

}  // namespace

void SetImgLockWaitForTest(uint32_t milliseconds) { img_lock_wait_ms = milliseconds; }

const FuncTableRow kGdFunctions[] = {
    {"createimage", GdCreateImage, 3, {ZEN_NUMBER, ZEN_NUMBER, ZEN_LIST}},
    {"createimage", GdCreateImage, 4, {ZEN_NUMBER, ZEN_NUMBER, ZEN_LIST, ZEN_STRING}},
    {nullptr, nullptr, 0, {}},
};

const FuncTableRow kImgFunctions[] = {
    {"create", ImgCreate, 4, {ZEN_STRING, ZEN_NUMBER, ZEN_NUMBER, ZEN_LIST}},
    {"create", ImgCreate, 5, {ZEN_STRING, ZEN_NUMBER, ZEN_NUMBER, ZEN_LIST, ZEN_STRING}},
    {"exif_info", ImgExifInfo, 1, {ZEN_BINARY}},
    {"exif_thumbnail", ImgExifThumbnail, 1, {ZEN_BINARY}},
    {nullptr, nullptr, 0, {}},
};
