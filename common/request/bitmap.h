// GBitMap: a generated button image. Pages ask for button, tab and box
// images with a text on them by URL ("/autoimage" and parameters); the
// auto-image view sets the parameters of a GBitMap, which draws the image
// with libgd and encodes it as PNG. The font is found through the Windows
// font key of the registry; the image is built either from three PNG
// template pieces (left, middle, right) of the application stretched to the
// text, or drawn as one of four shapes (button, tab, box, plain), and the
// text is written with alignment, rotation and an optional underline.
//
// lookup_color reads the colour texts of the parameters;
// AutoImageLastModified gives the Last-Modified date of every auto-image.
#pragma once

#include <cstdint>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/image.h"

class GHttpRequest;
class GTraceScope;
class ZenItem;

// The parameters of an auto-image, with their defaults.
struct GBitMapParams {
  GStr text;
  GStr textcolor;  // empty: drawn as "#000000"
  GStr state = "normal";
  GStr type;
  GStr template_name = "/webapp-3/_autoimages/default";
  GStr align = "center";
  GStr align_within_middle = "true";
  GStr valign = "middle";
  GStr font = "Tahoma";  // a comma-separated list of font names
  GStr style;
  GStr fgcolor;
  GStr bgcolor;
  int32_t width = 0;   // minimum width in pixels
  int32_t height = 0;  // minimum height in pixels
  int32_t xpad = 10;
  int32_t ypad = 3;
  int32_t xoffset = 0;
  int32_t yoffset = 0;
  double fontsize = 12.0;  // points
  double angle = 0.0;      // degrees
  GStr antialias = "true";
  GStr underline;       // a substring of the text to underline
  int32_t bgfill = 12;  // the points background fills start from (bits)
};

// One image; made, drawn and sent by one request thread.
class GBitMap {
 public:
  // The longest side of an image (so at most 16 M pixels), and the
  // largest font size in points.
  static constexpr int kMaxSide = 4096;
  static constexpr double kMaxFontSize = 500.0;
  // The longest text drawn, in characters, and the largest drawn size of a
  // text: its font size in points times its length. The image grows with
  // the text (turned, with the square of its length), and all of it is
  // made, filled and encoded under the process-wide image lock: 27
  // characters at the largest size took half a second, within these caps
  // any text takes milliseconds. A longer text is cut, a larger one drawn
  // smaller.
  static constexpr size_t kMaxTextLength = 256;
  static constexpr double kMaxTextExtent = 1024.0;

  // An image with the default parameters for request, which receives the
  // errors that are reported rather than raised (null: they are only
  // logged).
  explicit GBitMap(GHttpRequest* request);
  ~GBitMap();

  GBitMap(const GBitMap&) = delete;
  GBitMap& operator=(const GBitMap&) = delete;

  GBitMapParams& Params() { return params_; }
  const GBitMapParams& Params() const { return params_; }

  // Sets the parameter that name (any case) names from value: a text
  // parameter takes its text form, a number parameter its number (the
  // integer ones truncated toward zero, saturating). False, and nothing
  // set, when no parameter has that name.
  bool SetParam(const GStr& name, const ZenItem& value);

  // Draws the image and encodes it as PNG, holding the image lock
  // throughout (W002 when it is not had within 5 s). Raises C001 when the
  // font key does not open, W019 when no font of the list is registered,
  // W018 when libgd fails. A template that cannot be loaded is reported
  // (S008) and the image is drawn plain.
  void Create();

  // The steps of Create; each needs the image lock and the steps before it.
  void CreateImage();
  void CreateImageFromTemplate();
  void DrawBlank();
  void DrawBox();
  void DrawButton();
  void DrawTab();
  void DrawText();

  // Decodes the PNG file path of the application (from the raw-file cache)
  // into *slot; false when it is missing, holds a stored error or is no PNG.
  bool LoadImageFromCache(const GStr& path, GdImage* slot);

  // The results of Create: the PNG bytes, the content type, and whether
  // the client may keep the image (cleared when the font or the template
  // could not be used).
  const std::vector<unsigned char>& GetPng() const { return png_; }
  const GStr& GetContentType() const { return content_type_; }
  bool IsCacheable() const { return cacheable_; }
  // The image drawn (null before Create), for inspection.
  gdImagePtr GetImage() const { return image_.get(); }
  // The text's measured size (Create's measuring copy).
  int GetTextWidth() const { return text_width_; }
  int GetTextHeight() const { return text_height_; }

 private:
  // Create's preparations: parameters lower-cased and checked, the font
  // file found, the text converted and measured.
  void NormalizeParams();
  void ClampParams();
  void FindFont(GTraceScope& trace);
  void MeasureText();
  // The image of width x height (clamped), or W018.
  void MakeImage(int64_t width, int64_t height);
  // A text box at angle without an image (W018 on failure); its width.
  void MeasureBox(const GStr& utf8, double angle, int* box);
  int MeasureWidth(const GStr& utf8);
  // The underline below the text drawn at origin (ox, oy).
  void DrawUnderline(int ox, int oy, int color);
  // Hands S008 for the template to the request.
  void ReportTemplate();
  // Fills from the points whose bits are set.
  void FillFromPoints(int color);
  int ColorOf(const GStr& text, const char* default_color);
  int ImageWidth() const;
  int ImageHeight() const;

  GHttpRequest* request_;
  GBitMapParams params_;

  GdImage image_;
  int background_ = 0;
  int foreground_ = 0;
  int text_color_ = 0;
  int text_width_ = 0;
  int text_height_ = 0;
  GdImage left_;
  GdImage middle_;
  GdImage right_;
  bool cacheable_ = true;
  GStr font_file_;
  double radians_ = 0;
  int box_[8] = {};  // lower-left, lower-right, upper-right, upper-left (x, y)
  GStr utf8_text_;
  std::vector<unsigned char> png_;
  GStr content_type_;
};

// The colour a colour text names as 0xRRGGBB: default_color's when text is
// empty; a hexadecimal number of one to six digits, with or without a
// leading "#" ("#fff" is 0x000FFF); or one of the 140 colour names (any
// case). Anything else is written to the error log and gives white.
uint32_t lookup_color(const GStr& text, const char* default_color);

// The number of colour names lookup_color knows.
size_t ColorNameCount();

// The Last-Modified text of every auto-image: the HTTP date of the
// program file's modification time, or of the process's start when the
// file cannot be looked at. Computed once per process; thread-safe.
const GStr& AutoImageLastModified();
