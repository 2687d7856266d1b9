// GBitMap: the parameters, the font lookup, measuring, the template and
// shape drawing, the text and its underline, and the PNG; the colour names.
#include "common/request/bitmap.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "common/base/codecs.h"
#include "common/base/datetime.h"
#include "common/base/datetime_parse.h"
#include "common/base/errmsg.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/regkey.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/cache/rawfile.h"
#include "common/page/pagehost.h"
#include "common/request/httpreq.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/fonts.h"
#include "platform/svcmgr.h"

namespace {

// Passed with __LINE__ to the image lock and to RaiseGdError, so a failed gd call is reported with
// the place in this code where it was made.
constexpr const char kBitmapSource[] = "bitmap";
// Opened below HKEY_LOCAL_MACHINE by FindFont. The value names there look like "Arial bold
// (TrueType)", and the data is the font's file, with or without a folder.
constexpr const char kFontsKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";
// Degrees to radians, as the images have always been turned.
constexpr double kDegreesToRadians = 0.017453292519444445;
// libgd's palette alpha of a fully transparent colour.
constexpr int kTransparent = 127;

// The parameters by the names they are set by: each row sets one field.
struct ParamRow {
  const char* name;
  // Exactly one of the three member pointers is set in a row. SetParam tests text, then integer,
  // and takes real without a test, so a row with none set would be used through a null pointer.
  GStr GBitMapParams::*text;
  int32_t GBitMapParams::*integer;
  double GBitMapParams::*real;
};
// Several names may share a field: "type" and "category" both set type, and "style", "fontstyle"
// and "fontweight" all set style. When more than one of them is given, the last one set wins.
constexpr ParamRow kParamRows[] = {
    {"text", &GBitMapParams::text, nullptr, nullptr},
    {"textcolor", &GBitMapParams::textcolor, nullptr, nullptr},
    {"state", &GBitMapParams::state, nullptr, nullptr},
    {"type", &GBitMapParams::type, nullptr, nullptr},
    {"category", &GBitMapParams::type, nullptr, nullptr},
    {"template", &GBitMapParams::template_name, nullptr, nullptr},
    {"align", &GBitMapParams::align, nullptr, nullptr},
    {"align_within_middle", &GBitMapParams::align_within_middle, nullptr, nullptr},
    {"valign", &GBitMapParams::valign, nullptr, nullptr},
    {"font", &GBitMapParams::font, nullptr, nullptr},
    {"style", &GBitMapParams::style, nullptr, nullptr},
    {"fontstyle", &GBitMapParams::style, nullptr, nullptr},
    {"fontweight", &GBitMapParams::style, nullptr, nullptr},
    {"fgcolor", &GBitMapParams::fgcolor, nullptr, nullptr},
    {"bgcolor", &GBitMapParams::bgcolor, nullptr, nullptr},
    {"width", nullptr, &GBitMapParams::width, nullptr},
    {"height", nullptr, &GBitMapParams::height, nullptr},
    {"xpad", nullptr, &GBitMapParams::xpad, nullptr},
    {"ypad", nullptr, &GBitMapParams::ypad, nullptr},
    {"xoffset", nullptr, &GBitMapParams::xoffset, nullptr},
    {"yoffset", nullptr, &GBitMapParams::yoffset, nullptr},
    {"fontsize", nullptr, nullptr, &GBitMapParams::fontsize},
    {"angle", nullptr, nullptr, &GBitMapParams::angle},
    {"antialias", &GBitMapParams::antialias, nullptr, nullptr},
    {"underline", &GBitMapParams::underline, nullptr, nullptr},
    {"bgfill", nullptr, &GBitMapParams::bgfill, nullptr},
};

// The range an integer parameter is held to before drawing, so that no
// size or position computed from it overflows or asks for a huge image.
struct ParamRange {
  // Used only in the message that ClampParams logs; the value itself is reached through field.
  const char* name;
  int32_t GBitMapParams::*field;
  int32_t low;
  int32_t high;
};
// Width and height stop at 0, while pads and offsets may be negative and so shrink the image or
// shift the text. The ends of a range are themselves allowed.
constexpr ParamRange kParamRanges[] = {
    {"width", &GBitMapParams::width, 0, GBitMap::kMaxSide},
    {"height", &GBitMapParams::height, 0, GBitMap::kMaxSide},
    {"xpad", &GBitMapParams::xpad, -GBitMap::kMaxSide, GBitMap::kMaxSide},
    {"ypad", &GBitMapParams::ypad, -GBitMap::kMaxSide, GBitMap::kMaxSide},
    {"xoffset", &GBitMapParams::xoffset, -GBitMap::kMaxSide, GBitMap::kMaxSide},
    {"yoffset", &GBitMapParams::yoffset, -GBitMap::kMaxSide, GBitMap::kMaxSide},
};

// The named colours (CSS names, "cornflower" standing for cornflowerblue).
struct ColorName {
  const char* name;
  // Red is in the high byte, then green, then blue: 0x6495ED is red 0x64, green 0x95, blue 0xED.
  uint32_t rgb;
};
// lookup_color searches this from the top, ignoring case, after its test for hex digits. No name
// here is made of hex digits alone, so that earlier test hides none of them; a new name has to
// keep to this.
constexpr ColorName kColorNames[] = {
    {"aliceblue", 0xF0F8FF},      {"antiquewhite", 0xFAEBD7},   {"aqua", 0x00FFFF},
    {"aquamarine", 0x7FFFD4},     {"azure", 0xF0FFFF},          {"beige", 0xF5F5DC},
    {"bisque", 0xFFE4C4},         {"black", 0x000000},          {"blanchedalmond", 0xFFEBCD},
    {"blue", 0x0000FF},           {"blueviolet", 0x8A2BE2},     {"brown", 0xA52A2A},
    {"burlywood", 0xDEB887},      {"cadetblue", 0x5F9EA0},      {"chartreuse", 0x7FFF00},
    {"chocolate", 0xD2691E},      {"coral", 0xFF7F50},          {"cornflower", 0x6495ED},
    {"cornsilk", 0xFFF8DC},       {"crimson", 0xDC143C},        {"cyan", 0x00FFFF},
    {"darkblue", 0x00008B},       {"darkcyan", 0x008B8B},       {"darkgoldenrod", 0xB8860B},
    {"darkgray", 0xA9A9A9},       {"darkgreen", 0x006400},      {"darkkhaki", 0xBDB76B},
    {"darkmagenta", 0x8B008B},    {"darkolivegreen", 0x556B2F}, {"darkorange", 0xFF8C00},
    {"darkorchid", 0x9932CC},     {"darkred", 0x8B0000},        {"darksalmon", 0xE9967A},
    {"darkseagreen", 0x8FBC8B},   {"darkslateblue", 0x483D8B},  {"darkslategray", 0x2F4F4F},
    {"darkturquoise", 0x00CED1},  {"darkviolet", 0x9400D3},     {"deeppink", 0xFF1493},
    {"deepskyblue", 0x00BFFF},    {"dimgray", 0x696969},        {"dodgerblue", 0x1E90FF},
    {"firebrick", 0xB22222},      {"floralwhite", 0xFFFAF0},    {"forestgreen", 0x228B22},
    {"fuchsia", 0xFF00FF},        {"gainsboro", 0xDCDCDC},      {"ghostwhite", 0xF8F8FF},
    {"gold", 0xFFD700},           {"goldenrod", 0xDAA520},      {"gray", 0x808080},
    {"green", 0x008000},          {"greenyellow", 0xADFF2F},    {"honeydew", 0xF0FFF0},
    {"hotpink", 0xFF69B4},        {"indianred", 0xCD5C5C},      {"indigo", 0x4B0082},
    {"ivory", 0xFFFFF0},          {"khaki", 0xF0E68C},          {"lavender", 0xE6E6FA},
    {"lavenderblush", 0xFFF0F5},  {"lawngreen", 0x7CFC00},      {"lemonchiffon", 0xFFFACD},
    {"lightblue", 0xADD8E6},      {"lightcoral", 0xF08080},     {"lightcyan", 0xE0FFFF},
    {"lightgoldenrodyellow", 0xFAFAD2}, {"lightgray", 0xD3D3D3}, {"lightgreen", 0x90EE90},
    {"lightpink", 0xFFB6C1},      {"lightsalmon", 0xFFA07A},    {"lightseagreen", 0x20B2AA},
    {"lightskyblue", 0x87CEFA},   {"lightslategray", 0x778899}, {"lightsteelblue", 0xB0C4DE},
    {"lightyellow", 0xFFFFE0},    {"lime", 0x00FF00},           {"limegreen", 0x32CD32},
    {"linen", 0xFAF0E6},          {"magenta", 0xFF00FF},        {"maroon", 0x800000},
    {"mediumaquamarine", 0x66CDAA}, {"mediumblue", 0x0000CD},   {"mediumorchid", 0xBA55D3},
    {"mediumpurple", 0x9370DB},   {"mediumseagreen", 0x3CB371}, {"mediumslateblue", 0x7B68EE},
    {"mediumspringgreen", 0x00FA9A}, {"mediumturquoise", 0x48D1CC}, {"mediumvioletred", 0xC71585},
    {"midnightblue", 0x191970},   {"mintcream", 0xF5FFFA},      {"mistyrose", 0xFFE4E1},
    {"moccasin", 0xFFE4B5},       {"navajowhite", 0xFFDEAD},    {"navy", 0x000080},
    {"oldlace", 0xFDF5E6},        {"olive", 0x808000},          {"olivedrab", 0x6B8E23},
    {"orange", 0xFFA500},         {"orangered", 0xFF4500},      {"orchid", 0xDA70D6},
    {"palegoldenrod", 0xEEE8AA},  {"palegreen", 0x98FB98},      {"paleturquoise", 0xAFEEEE},
    {"palevioletred", 0xDB7093},  {"papayawhip", 0xFFEFD5},     {"peachpuff", 0xFFDAB9},
    {"peru", 0xCD853F},           {"pink", 0xFFC0CB},           {"plum", 0xDDA0DD},
    {"powderblue", 0xB0E0E6},     {"purple", 0x800080},         {"red", 0xFF0000},
    {"rosybrown", 0xBC8F8F},      {"royalblue", 0x4169E1},      {"saddlebrown", 0x8B4513},
    {"salmon", 0xFA8072},         {"sandybrown", 0xF4A460},     {"seagreen", 0x2E8B57},
    {"seashell", 0xFFF5EE},       {"sienna", 0xA0522D},         {"silver", 0xC0C0C0},
    {"skyblue", 0x87CEEB},        {"slateblue", 0x6A5ACD},      {"slategray", 0x708090},
    {"snow", 0xFFFAFA},           {"springgreen", 0x00FF7F},    {"steelblue", 0x4682B4},
    {"tan", 0xD2B48C},            {"teal", 0x008080},           {"thistle", 0xD8BFD8},
    {"tomato", 0xFF6347},         {"turquoise", 0x40E0D0},      {"violet", 0xEE82EE},
    {"wheat", 0xF5DEB3},          {"white", 0xFFFFFF},          {"whitesmoke", 0xF5F5F5},
    {"yellow", 0xFFFF00},         {"yellowgreen", 0x9ACD32},
};
// What lookup_color returns for a colour it can't make out.
constexpr uint32_t kWhite = 0xFFFFFF;

// The points a template's background is filled from, in the order tried:
// the bit, then the point as fractions of the last column and row (0, 1 or
// 2 for the centre: w/2 or h/2).
struct FillPoint {
  // Tested against bgfill, whose bits may be combined: 0x108 fills from the centre and then from
  // the top left corner.
  int bit;
  int x;  // 0 left, 1 middle (w/2), 2 right (w - 1)
  int y;  // 0 top, 1 middle (h/2), 2 bottom (h - 1)
};
// The points share one colour, so a later point that an earlier fill has already reached changes
// nothing.
constexpr FillPoint kFillPoints[] = {
    {0x100, 1, 1}, {0x80, 1, 0}, {0x40, 2, 1}, {0x20, 1, 2}, {0x10, 0, 1},
    {0x08, 0, 0},  {0x04, 2, 0}, {0x02, 2, 2}, {0x01, 0, 2},
};

// For a size of 100 the results are 0, 50 and 99. MakeImage makes no side shorter than 1, so the
// last column or row is never negative.
int PointCoordinate(int where, int size) { return where == 0 ? 0 : where == 1 ? size / 2 : size - 1; }

// The shape drawn for a type (anything else is drawn blank).
struct ShapeRow {
  // Compared exactly with the type that NormalizeParams has made lower case, so a new row needs a
  // lower-case name.
  const char* type;
  void (GBitMap::*draw)();
};
// Each function here draws on an image that CreateImage has already made and uses the palette
// indexes it has set.
constexpr ShapeRow kShapes[] = {
    {"tab", &GBitMap::DrawTab},
    {"button", &GBitMap::DrawButton},
    {"box", &GBitMap::DrawBox},
};

// Letters of the measuring copy.
constexpr char16_t kUpperAUmlaut = u'\u00C4';
// One of these anywhere in the text is enough for its height, and MeasuringCopy then puts no other
// accent in.
constexpr std::u16string_view kAccents = u"\u00C5\u00C4\u00D6";
constexpr std::u16string_view kAccentTargets = u"AEOUY";
constexpr std::u16string_view kDescenders = u"gjpqy";
// The letters i, l, m and w are not listed although they have no descender. A text of these alone
// falls through to the capitals and then to a position chosen by number.
constexpr std::u16string_view kLowerTargets = u"abcdefhknorstuvxz\u00E5\u00E4\u00F6";
constexpr std::u16string_view kUpperTargets = u"ABCDEFGHJKLMNOPRSTUVWXYZ";

// The copy of text (UTF-16) that is measured: its tallest accent and its
// deepest descender put in, so that every image of one font has one
// height. An accent goes in place of the first of A, E, O, U, Y (else of
// the first character); a descender in place of the first of the
// lower-case letters without one (else of the capitals, else of the first
// character that is not the accent just put in, else after it).
std::u16string MeasuringCopy(std::u16string copy) {
  // The steps below write to the first character when they find no better place, so there has to
  // be one.
  if (copy.empty()) return copy;
  // Stays npos when the text has an accent of its own; the choice of the descender's place below
  // depends on the difference.
  size_t accent = std::u16string::npos;
  if (copy.find_first_of(kAccents) == std::u16string::npos) {
    accent = copy.find_first_of(kAccentTargets);
    if (accent == std::u16string::npos) accent = 0;
    copy[accent] = kUpperAUmlaut;
  }
  // Tested after the accent is in, because that may have overwritten the only descender: "go"
  // becomes "Äo", which has none left, and then "Äy".
  if (copy.find_first_of(kDescenders) != std::u16string::npos) return copy;
  size_t descender = copy.find_first_of(kLowerTargets);
  if (descender == std::u16string::npos) descender = copy.find_first_of(kUpperTargets);
  // Keeps the descender off the accent just written. "will" becomes "Äill" and then "Äyll";
  // without this the y would replace the Ä and the measured height would lose the accent.
  if (descender == std::u16string::npos) descender = accent == 0 ? 1 : 0;
  if (descender < copy.size()) {
    copy[descender] = u'y';
  } else {
    // Reached by a text of one character whose place the accent took: "A" becomes "Ä" and then
    // "Äy".
    copy += u'y';
  }
  return copy;
}

// The measuring copy of a text in the ANSI code page, in UTF-8.
GStr MeasuringCopyUtf8(const GStr& text) {
  if (text.IsEmpty()) return text;
  // Each conversion is made twice: first without a buffer, to learn the length, and then into a
  // buffer of just that length. The result is only measured; the text that is drawn is utf8_text_.
  std::u16string wide(codepage::MultiByteToWideChar(codepage::kAnsi, text.c_str(), text.GetLength(), nullptr, 0),
                      u'\0');
  codepage::MultiByteToWideChar(codepage::kAnsi, text.c_str(), text.GetLength(), wide.data(), wide.size());
  const std::u16string copy = MeasuringCopy(std::move(wide));
  GStr utf8;
  const size_t length = codepage::WideCharToMultiByte(codepage::kUtf8, copy.data(), copy.size(), nullptr, 0);
  codepage::WideCharToMultiByte(codepage::kUtf8, copy.data(), copy.size(), utf8.GetBuffer(length), length);
  utf8.ReleaseBuffer(length);
  return utf8;
}

// Six digits at most keep the number within 24 bits, so std::stoul in lookup_color can't overflow.
// Fewer digits are read as a plain number: "FF" is 0x0000FF, which is blue.
bool IsHexColor(std::string_view digits) {
  if (digits.empty() || digits.size() > 6) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Only writes to the error log. The callers then go on with a corrected value, so a bad parameter
// still gives an image.
void LogInvalid(const char* what) { LogError(GStr::Printf("Invalid parameter for autoimage: %s", what)); }

// Coordinates handed to libgd stay within this, far inside its integers.
constexpr int64_t kCoordinateLimit = 1LL << 28;

// The clamp is made in 64 bits before the value is narrowed, so a large sum ends at the limit
// instead of wrapping round.
int ToCoordinate(int64_t value) { return static_cast<int>(std::clamp(value, -kCoordinateLimit, kCoordinateLimit)); }

// Halves go up, also below zero: 2.5 gives 3 and -2.5 gives -2. The clamp has to come before the
// cast, since converting a double that doesn't fit an int is undefined.
int FloorRound(double value) {
  const double limit = static_cast<double>(kCoordinateLimit);
  return static_cast<int>(std::clamp(std::floor(value + 0.5), -limit, limit));
}

}  // namespace

// The request may be null; ReportTemplate tests it before use.
GBitMap::GBitMap(GHttpRequest* request) : request_(request) {}

GBitMap::~GBitMap() = default;

// Stores the value without judging it; bad values are found and corrected when Create runs. The
// result is false for a name that is not in the table, and nothing is changed then.
bool GBitMap::SetParam(const GStr& name, const ZenItem& value) {
  for (const ParamRow& row : kParamRows) {
    if (!name.EqualsNoCase(row.name)) continue;
    if (row.text) {
      // A value without data clears the text instead of leaving what was set before.
      params_.*row.text = value.GetData() ? value.GetData()->AsString() : GStr();
    } else if (row.integer) {
      params_.*row.integer = value.AsNumber();
    } else {
      params_.*row.real = value.AsDouble();
    }
    return true;
  }
  return false;
}

// Runs the whole drawing in a fixed order. The parameters are corrected first, since the font name
// depends on the style and all sizes on the clamped numbers. The font must be known before the
// text is measured, and the measured box decides the size of the image. The parameters have to be
// set before this call.
void GBitMap::Create() {
  GTraceScope trace(ThreadTracer(), "GBitMap::Create");
  // Held until Create returns or throws, so it covers the measuring, the drawing and the making of
  // the PNG.
  GImageLock lock(kBitmapSource, __LINE__);
  NormalizeParams();
  ClampParams();
  FindFont(trace);
  // ClampParams has replaced an infinite or NaN angle by 0, so the sines and cosines taken from
  // this are finite.
  radians_ = params_.angle * kDegreesToRadians;
  utf8_text_ = ToUtf8(params_.text);
  MeasureText();
  // Both words mean the same. The template branch makes its own image and draws its own text, and
  // so must not go through the shape and text steps below.
  if (params_.type == "bitmap" || params_.type == "template") {
    CreateImageFromTemplate();
  } else {
    CreateImage();
    // Stays in force when no row of kShapes has the type, an empty type included.
    void (GBitMap::*draw)() = &GBitMap::DrawBlank;
    for (const ShapeRow& shape : kShapes) {
      if (params_.type == shape.type) draw = shape.draw;
    }
    (this->*draw)();
    // Comes after the shape, whose filled rectangle covers the whole image and would wipe the text
    // out.
    DrawText();
  }
  GTraceScope assemble(ThreadTracer(), "GBitMap::AssemblePNGFile");
  content_type_ = "image/png";
  png_ = GdImageToPngMemory(image_.get());
  // An empty result is raised as an error, so a Create that returns normally has PNG data to give.
  if (png_.empty()) RaiseGdError("gdImagePngToSink", "no PNG data was written", kBitmapSource, __LINE__);
}

// Brings the words to lower case so that the rest of the class can compare them with literals. The
// text, the underline, the font and the template name keep their case.
void GBitMap::NormalizeParams() {
  for (GStr* text : {&params_.state, &params_.type, &params_.align, &params_.valign, &params_.style,
                     &params_.antialias}) {
    text->MakeLower();
  }
  // Has to come before "normal" is cleared. An active image with no style becomes bold, while one
  // with the style "normal" stays plain; in the other order both would be bold.
  if (params_.state == "active" && params_.style.IsEmpty()) params_.style = "bold";
  if (params_.style == "normal") params_.style = GStr();
  // From here on the value is one of two words, so later code tests for "true" alone. The same
  // holds for antialias and its test for "false".
  if (params_.align_within_middle != "true" && params_.align_within_middle != "false") {
    LogInvalid("align_within_middle must be true or false!");
    params_.align_within_middle = "false";
  }
  if (params_.antialias != "true" && params_.antialias != "false") {
    LogInvalid("antialias must be true or false!");
    params_.antialias = "false";
  }
}

// Corrects and logs; nothing here raises. With a width of -5 the message is logged and the width
// becomes 0. It has to run before anything is measured or computed from the numbers.
void GBitMap::ClampParams() {
  for (const ParamRange& range : kParamRanges) {
    int32_t& value = params_.*range.field;
    if (value >= range.low && value <= range.high) continue;
    LogInvalid(GStr::Printf("%s must be between %d and %d!", range.name, range.low, range.high).c_str());
    value = std::clamp(value, range.low, range.high);
  }
  // NaN needs its own test because its comparison with the limit is false. It gets the default
  // size of a new GBitMapParams, while a size that is too large gets the limit.
  if (std::isnan(params_.fontsize) || params_.fontsize > kMaxFontSize) {
    LogInvalid(GStr::Printf("fontsize must be at most %g!", kMaxFontSize).c_str());
    params_.fontsize = std::isnan(params_.fontsize) ? GBitMapParams().fontsize : kMaxFontSize;
  }
  if (params_.text.GetLength() > kMaxTextLength) {
    LogInvalid(GStr::Printf("text must be at most %zu characters!", kMaxTextLength).c_str());
    params_.text = params_.text.Left(kMaxTextLength);
  }
  // Taken after the text has been cut, so the size isn't reduced for characters that are no longer
  // there.
  const double length = static_cast<double>(params_.text.GetLength());
  // Limits the length of the drawn line, which neither limit above does alone. The new size is the
  // limit divided by the length, with its sign kept. An empty text gives no product above the
  // limit, so the division is never by zero.
  if (std::fabs(params_.fontsize) * length > kMaxTextExtent) {
    LogInvalid(GStr::Printf("fontsize times text length must be at most %g!", kMaxTextExtent).c_str());
    params_.fontsize = std::copysign(kMaxTextExtent / length, params_.fontsize);
  }
  if (!std::isfinite(params_.angle)) {
    LogInvalid("angle must be a number!");
    params_.angle = 0;
  }
}

// Tries the comma-separated names in turn and takes the first one registered. With the font
// "Verdana,Arial" and the style "bold" it asks for "Verdana bold (TrueType)" and then "Arial bold
// (TrueType)". The names are used exactly as they stand between the commas. It sets font_file_,
// which measuring and drawing need.
void GBitMap::FindFont(GTraceScope& trace) {
  GRegKey key(platform::HKEY_LOCAL_MACHINE, kFontsKey, false);
  if (!key.IsOpen()) {
    // Set before the throw, so that an image that failed for want of a font isn't marked as one to
    // keep.
    cacheable_ = false;
    refptr<GErrMsg> message = new GErrMsg('C', 1);
    message->SetParam("name", GStr::Printf("HKEY_LOCAL_MACHINE\\%s", kFontsKey));
    message->SetParam("reason", key.ErrorText());
    throw new GFatalExc(message.get(), true);
  }
  const char* file = nullptr;
  std::string_view names = params_.font.view();
  for (;;) {
    const size_t comma = names.find(',');
    // Without a comma the position is npos, and substr then takes the whole of what is left.
    GStr value_name(names.substr(0, comma));
    if (!params_.style.IsEmpty()) value_name += " " + params_.style;
    value_name += " (TrueType)";
    trace.Printf("Looking for font '%s'", value_name.c_str());
    file = key.GetPathString(value_name.c_str(), nullptr);
    // Ends at the first hit or after the last name; in the latter case file is still null and is
    // reported below.
    if (file != nullptr || comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  if (file == nullptr) {
    cacheable_ = false;
    refptr<GErrMsg> message = new GErrMsg('W', 19);
    message->SetParam("font", params_.font);
    throw new GFatalExc(message.get(), true);
  }
  // A leading slash or backslash or a drive letter marks a path, which is used as it is;
  // "arial.ttf" is looked for in the fonts folder. The test for an end of string keeps file[1]
  // from being read past an empty value.
  const bool is_path = file[0] == '/' || file[0] == '\\' || (file[0] != '\0' && file[1] == ':');
  font_file_ = is_path ? GStr(file) : GStr(platform::FontsDirectory().c_str()) + "/" + file;
  for (size_t i = 0; i < font_file_.GetLength(); ++i) {
    if (font_file_[i] == '\\') font_file_.SetAt(i, '/');
  }
  trace.Printf("Font '%s' maps to truetype font file %s", params_.font.c_str(), font_file_.c_str());
}

// Without an image gdImageStringFT draws nothing and only fills the box: x and y of the lower
// left, lower right, upper right and upper left corners, relative to the start of the baseline. It
// returns null on success and otherwise a text that says what failed.
void GBitMap::MeasureBox(const GStr& utf8, double angle, int* box) {
  char* error = gdImageStringFT(nullptr, box, 0, font_file_.c_str(), params_.fontsize, angle, 0, 0, utf8.c_str());
  if (error != nullptr) RaiseGdError("gdImageStringFT", error, kBitmapSource, __LINE__);
}

// Measures at angle 0 whatever angle the image has, which gives a length along the baseline.
// DrawUnderline turns such lengths itself.
int GBitMap::MeasureWidth(const GStr& utf8) {
  int box[8] = {};
  MeasureBox(utf8, 0, box);
  return std::max({box[0], box[2], box[4], box[6]}) - std::min({box[0], box[2], box[4], box[6]});
}

// Uses the measuring copy and the real angle. When the text is turned, any corner can be the
// outermost, so all four are compared: x values of 0, 80, 80, 0 and y values of 5, 5, -15, -15
// give 80 by 20. The box is kept because DrawText places the text by it.
void GBitMap::MeasureText() {
  MeasureBox(MeasuringCopyUtf8(params_.text), radians_, box_);
  text_width_ = std::max({box_[0], box_[2], box_[4], box_[6]}) - std::min({box_[0], box_[2], box_[4], box_[6]});
  text_height_ = std::max({box_[1], box_[3], box_[5], box_[7]}) - std::min({box_[1], box_[3], box_[5], box_[7]});
}

int GBitMap::ImageWidth() const { return gdImageSX(image_.get()); }
int GBitMap::ImageHeight() const { return gdImageSY(image_.get()); }

// Takes 64-bit sizes so that the callers' sums reach the clamp whole. The lower limit of 1 matters
// for an empty text with no width, height or pads, which would otherwise ask for an image of no
// pixels.
void GBitMap::MakeImage(int64_t width, int64_t height) {
  const int64_t w = std::clamp<int64_t>(width, 1, kMaxSide);
  const int64_t h = std::clamp<int64_t>(height, 1, kMaxSide);
  if (w != width || h != height) {
    LogInvalid(GStr::Printf("an image of %lld x %lld pixels is drawn as %lld x %lld!", static_cast<long long>(width),
                            static_cast<long long>(height), static_cast<long long>(w), static_cast<long long>(h))
                   .c_str());
  }
  image_.reset(gdImageCreate(static_cast<int>(w), static_cast<int>(h)));
  if (!image_) RaiseGdError("gdImageCreate", "the image could not be made", kBitmapSource, __LINE__);
}

// The result is an index into the palette of the current image, not a colour value. It means
// nothing for another image, so colours are resolved again after each MakeImage.
int GBitMap::ColorOf(const GStr& text, const char* default_color) {
  const uint32_t rgb = lookup_color(text, default_color);
  return gdImageColorResolve(image_.get(), (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// The asked size is a minimum. A text 80 wide with an xpad of 10 needs 100, so a width of 50 gives
// 100 and a width of 120 stays 120.
void GBitMap::CreateImage() {
  GTraceScope trace(ThreadTracer(), "GBitMap::CreateImage");
  MakeImage(std::max<int64_t>(params_.width, int64_t{text_width_} + 2 * int64_t{params_.xpad}),
            std::max<int64_t>(params_.height, int64_t{text_height_} + 2 * int64_t{params_.ypad}));
  const uint32_t background = lookup_color(params_.bgcolor, "#FFFFFF");
  // Has to be the first colour of the new image. The pixels of a new palette image all have index
  // 0, and the first colour takes that index, so the canvas starts out fully transparent.
  background_ = gdImageColorResolveAlpha(image_.get(), (background >> 16) & 0xFF, (background >> 8) & 0xFF,
                                         background & 0xFF, kTransparent);
  foreground_ = ColorOf(params_.fgcolor, "#FFFFFF");
  text_color_ = ColorOf(params_.textcolor, "#000000");
}

// Leaves the slot null when the file isn't found, has failed, is empty or is no PNG.
// CreateImageFromTemplate tests the slots themselves and not this result.
bool GBitMap::LoadImageFromCache(const GStr& path, GdImage* slot) {
  GTraceScope trace(ThreadTracer(), "GBitMap::LoadImageFromCache", "path=%.128s", path.c_str());
  const refptr<GRawFile> raw = GRawFile::Find(path.c_str(), nullptr);
  if (!raw || raw->HasException()) return false;
  const refptr<GRawData> data = raw->GetData();
  if (!data || data->GetLength() <= 0) return false;
  // gd takes a pointer that is not const but only reads from it. The decoded image is a separate
  // one, owned by the slot.
  slot->reset(gdImageCreateFromPngPtr(data->GetLength(), const_cast<char*>(data->GetBytes())));
  return *slot != nullptr;
}

// Passes the error to the request, if there is one, and doesn't throw, so the caller can go on and
// draw a plain image.
void GBitMap::ReportTemplate() {
  refptr<GErrMsg> message = new GErrMsg('S', 8);
  message->SetParam("template", params_.template_name);
  GExcHolder error(new GExc(message.get(), true));
  error->Handled();
  if (request_) request_->HandleError(error.get(), nullptr);
}

// Builds the image from up to three pieces: the left one, the middle one repeated, and the right
// one. The colours are then filled in, and the text goes on top. If there is no piece at all, the
// error is reported and the image is drawn as a blank one.
void GBitMap::CreateImageFromTemplate() {
  GTraceScope trace(ThreadTracer(), "GBitMap::CreateImageFromTemplate", "template='%.128s'",
                    params_.template_name.c_str());
  // Stays false until the last line, so neither the fallback image nor one broken off by an
  // exception counts as cacheable.
  cacheable_ = false;
  trace.Printf("Loading images");
  const GStr& name = params_.template_name;
  // A template names pieces of the application's own folder only.
  const bool refused = name.Find("/.") >= 0 || name.Find('\\') >= 0;
  if (refused) {
    LogInvalid(GStr::Printf("template='%.128s' is not a path of the application!", name.c_str()).c_str());
  } else {
    // The name "tabs/blue" gives "tabs/blue_left.png" and so on. One or two pieces may be missing;
    // a missing side then counts as 0 wide.
    LoadImageFromCache(name + "_left.png", &left_);
    LoadImageFromCache(name + "_middle.png", &middle_);
    LoadImageFromCache(name + "_right.png", &right_);
  }
  if (!left_ && !middle_ && !right_) {
    ReportTemplate();
    CreateImage();
    DrawBlank();
    DrawText();
    return;
  }
  trace.Printf("Calculate sizes");
  const int left_width = left_ ? gdImageSX(left_.get()) : 0;
  const int right_width = right_ ? gdImageSX(right_.get()) : 0;
  int64_t height = int64_t{text_height_} + 2 * int64_t{params_.ypad};
  int64_t width = int64_t{text_width_} + 2 * int64_t{params_.xpad};
  // The text then gets its room between the sides instead of running over them. With a text of 80,
  // an xpad of 10 and sides of 12 and 8, the width is 120 instead of 100.
  if (params_.align_within_middle == "true") width += left_width + right_width;
  for (const GdImage* piece : {&left_, &middle_, &right_}) {
    if (*piece) height = std::max<int64_t>(height, gdImageSY(piece->get()));
  }
  // The height comes from the text and the tallest piece and replaces the one that was set, while
  // a greater width that was set is kept. CreateImage reads both fields, so they must be written
  // before it is called.
  params_.height = static_cast<int32_t>(std::clamp<int64_t>(height, 0, kMaxSide));
  params_.width = static_cast<int32_t>(std::clamp<int64_t>(std::max<int64_t>(params_.width, width), 0, kMaxSide));
  CreateImage();
  // Read back from the image, since MakeImage may have held the size to its limits.
  const int w = ImageWidth();
  const int h = ImageHeight();
  if (left_) gdImageCopy(image_.get(), left_.get(), 0, 0, 0, 0, left_width, gdImageSY(left_.get()));
  if (right_) {
    gdImageCopy(image_.get(), right_.get(), w - right_width, 0, 0, 0, right_width, gdImageSY(right_.get()));
  }
  const int middle_width = middle_ ? gdImageSX(middle_.get()) : 0;
  // Repeats the middle piece between the sides and cuts the last copy. With a width of 100, sides
  // of 12 and 8 and a piece of 30, copies start at 12, 42 and 72, and the last is 20 wide. The
  // test of middle_width keeps a missing piece from looping without a step.
  for (int x = left_width; middle_width > 0 && x < w - right_width; x += middle_width) {
    gdImageCopy(image_.get(), middle_.get(), x, 0, 0, 0, std::min(middle_width, w - right_width - x),
                gdImageSY(middle_.get()));
  }
  if (!params_.bgcolor.IsEmpty()) {
    trace.Printf("Paint background %s", params_.bgcolor.c_str());
    // background_ is fully transparent, so this makes the area around each chosen point
    // see-through. It has to follow the copying, because a fill spreads over the colours that the
    // pieces have put there.
    FillFromPoints(background_);
  }
  if (!params_.fgcolor.IsEmpty()) {
    trace.Printf("Paint foreground %s", params_.fgcolor.c_str());
    // Has to come before the text, whose pixels would otherwise stop the fill or be its starting
    // point.
    gdImageFill(image_.get(), w / 2, h / 2, foreground_);
  }
  DrawText();
  cacheable_ = true;
}

// A bgfill of 0 fills nothing, and bits without a row in the table are ignored.
void GBitMap::FillFromPoints(int color) {
  const int w = ImageWidth();
  const int h = ImageHeight();
  for (const FillPoint& point : kFillPoints) {
    if ((params_.bgfill & point.bit) == 0) continue;
    gdImageFill(image_.get(), PointCoordinate(point.x, w), PointCoordinate(point.y, h), color);
  }
}

// A bgcolor goes before the foreground. As background_ is transparent, the whole image is then
// see-through apart from its text. Without one the fill is fgcolor, or a default that depends on
// the state.
void GBitMap::DrawBlank() {
  GTraceScope trace(ThreadTracer(), "GBitMap::DrawBlank");
  if (params_.fgcolor.IsEmpty()) foreground_ = ColorOf(params_.state == "active" ? "#D0FFFF" : "#90DFDF", "");
  int fill = foreground_;
  if (!params_.bgcolor.IsEmpty()) {
    trace.Printf("Paint background %s", params_.bgcolor.c_str());
    fill = background_;
  }
  // gd includes both corners of a rectangle, hence the last column and row; the same holds for the
  // shapes below.
  gdImageFilledRectangle(image_.get(), 0, 0, ImageWidth() - 1, ImageHeight() - 1, fill);
}

void GBitMap::DrawBox() {
  GTraceScope trace(ThreadTracer(), "GBitMap::DrawBox");
  if (params_.fgcolor.IsEmpty()) foreground_ = ColorOf(params_.state == "active" ? "#D0FFFF" : "#90DFDF", "");
  const int w = ImageWidth();
  const int h = ImageHeight();
  const int black = gdImageColorResolve(image_.get(), 0, 0, 0);
  gdImageFilledRectangle(image_.get(), 0, 0, w - 1, h - 1, foreground_);
  // Two frames, one inside the other, make a border two pixels wide: at 100 by 30 they run from
  // (0,0) to (99,29) and from (1,1) to (98,28).
  gdImageRectangle(image_.get(), 0, 0, w - 1, h - 1, black);
  gdImageRectangle(image_.get(), 1, 1, w - 2, h - 2, black);
}

void GBitMap::DrawButton() {
  GTraceScope trace(ThreadTracer(), "GBitMap::DrawButton");
  gdImagePtr image = image_.get();
  if (params_.fgcolor.IsEmpty()) foreground_ = gdImageColorResolve(image, 192, 192, 192);
  const int w = ImageWidth();
  const int h = ImageHeight();
  gdImageFilledRectangle(image, 0, 0, w - 1, h - 1, foreground_);
  const int light = gdImageColorResolve(image, 217, 217, 217);
  const int dark = gdImageColorResolve(image, 64, 64, 64);
  const bool active = params_.state == "active";
  // The light and dark edges change places when the button is active, which makes it look pressed
  // in.
  const int upper_left = active ? dark : light;
  const int lower_right = active ? light : dark;
  gdImageLine(image, 0, h - 1, 0, 2, upper_left);
  gdImageLine(image, 0, 2, 2, 0, upper_left);
  gdImageLine(image, 2, 0, w - 1, 0, upper_left);
  gdImageLine(image, w - 1, 1, w - 1, h - 2, lower_right);
  gdImageLine(image, w - 1, h - 2, w - 2, h - 1, lower_right);
  gdImageLine(image, w - 2, h - 1, 2, h - 1, lower_right);
  // Clears three pixels in each corner so that the button looks rounded. This has to come after
  // the edges, because some of those lines end in these very pixels.
  gdImageLine(image, 0, 1, 0, 0, background_);
  gdImageLine(image, 0, 0, 1, 0, background_);
  gdImageLine(image, w - 2, 0, w - 1, 0, background_);
  gdImageLine(image, w - 1, 0, w - 1, 1, background_);
  gdImageLine(image, 0, h - 2, 0, h - 1, background_);
  gdImageLine(image, 0, h - 1, 1, h - 1, background_);
  gdImageLine(image, w - 2, h - 1, w - 1, h - 1, background_);
  gdImageLine(image, w - 1, h - 1, w - 1, h - 2, background_);
}

void GBitMap::DrawTab() {
  GTraceScope trace(ThreadTracer(), "GBitMap::DrawTab");
  gdImagePtr image = image_.get();
  const bool active = params_.state == "active";
  if (params_.fgcolor.IsEmpty()) foreground_ = ColorOf(active ? "lightgray" : "darkgray", "");
  const int w = ImageWidth();
  const int h = ImageHeight();
  gdImageFilledRectangle(image, 0, 0, w - 1, h - 1, foreground_);
  const int grey = gdImageColorResolve(image, 169, 169, 169);
  const int black = gdImageColorResolve(image, 0, 0, 0);
  gdImageLine(image, 0, h - 1, 0, 2, grey);
  gdImageLine(image, 0, 2, 2, 0, grey);
  gdImageLine(image, 2, 0, w - 1, 0, grey);
  gdImageLine(image, w - 1, 1, w - 1, h - 1, black);
  gdImageLine(image, w - 2, 1, w - 2, h - 1, black);
  // Drawn after the edges for the same reason as in DrawButton. Only the two upper corners are
  // cleared; the lower ones stay square.
  gdImageLine(image, 1, 0, 0, 0, background_);
  gdImageLine(image, 0, 0, 0, 2, background_);
  gdImageLine(image, w - 2, 0, w - 1, 0, background_);
  gdImageLine(image, w - 1, 0, w - 1, 2, background_);
  // An active tab has no line along its foot, so it looks open to what lies below it.
  if (!active) gdImageLine(image, 0, h - 1, w - 1, h - 1, grey);
}

// Places the text by the box of the measuring copy and not by its own. Texts of one font and
// height of image therefore stand on the same baseline, whether or not they have accents or
// descenders.
void GBitMap::DrawText() {
  GTraceScope trace(ThreadTracer(), "GBitMap::DrawText");
  // gd takes a negative colour index as the order to draw the text without smoothing.
  const int color = params_.antialias == "false" ? -text_color_ : text_color_;
  const int64_t width = ImageWidth();
  const int64_t height = ImageHeight();
  const int64_t left = left_ ? gdImageSX(left_.get()) : 0;
  const int64_t right = right_ ? gdImageSX(right_.get()) : 0;
  const int64_t min_x = std::min({box_[0], box_[2], box_[4], box_[6]});
  const int64_t max_x = std::max({box_[0], box_[2], box_[4], box_[6]});
  const int64_t min_y = std::min({box_[1], box_[3], box_[5], box_[7]});
  const int64_t max_y = std::max({box_[1], box_[3], box_[5], box_[7]});
  const int64_t llx = box_[0];
  const int64_t lly = box_[1];
  const int64_t urx = box_[4];
  const int64_t ury = box_[5];
  const int64_t xpad = params_.xpad;
  const int64_t ypad = params_.ypad;
  const int64_t xoffset = params_.xoffset;
  const int64_t yoffset = params_.yoffset;

  // x and y are first worked out for the lower left corner of the box and turned into the start of
  // the baseline further down.
  int64_t x = 0;
  if (params_.align_within_middle == "true") {
    if (params_.align == "left") {
      // Puts the leftmost point of the box at left + xpad + xoffset. Subtracting min_x matters for
      // turned text, whose leftmost point need not be the lower left corner.
      x = xpad + llx + xoffset + left - min_x;
    } else if (params_.align == "right") {
      x = llx + xoffset + width - xpad - right - max_x;
    } else {
      x = left + (llx + width - urx - right - left) / 2 + xoffset;
    }
  } else if (params_.align == "left") {
    x = xpad + llx + xoffset - min_x;
  } else if (params_.align == "right") {
    x = llx + xoffset + width - xpad - max_x;
  } else {
    // Centres the span from the lower left to the upper right corner. With a width of 100, llx 2
    // and urx 82, x is 10 and the baseline starts at 8, so the box covers 10 to 90.
    x = (llx + width - urx) / 2 + xoffset;
  }
  int64_t y = 0;
  if (params_.valign == "top") {
    y = ypad + yoffset + lly - min_y;
  } else if (params_.valign == "bottom") {
    // The extra 1 puts the lowest point on the last row, height - 1, when there is no ypad or
    // yoffset.
    y = height + yoffset + lly - ypad - max_y - 1;
  } else {
    // With a height of 30, lly 5 and ury -15, y is 24 and the baseline is at 19, so the box runs
    // from 4 to 24.
    y = (height + lly - ury - 2) / 2 + yoffset;
  }
  // gd starts from the baseline, so the distance from there to the corner is taken off again.
  const int origin_x = ToCoordinate(x - llx);
  const int origin_y = ToCoordinate(y - lly);
  int drawn[8] = {};
  char* error = gdImageStringFT(image_.get(), drawn, color, font_file_.c_str(), params_.fontsize, radians_, origin_x,
                                origin_y, utf8_text_.c_str());
  if (error != nullptr) RaiseGdError("gdImageStringFT", error, kBitmapSource, __LINE__);
  // Gets the plain index and not the negated one: gdImageLine reads some negative values as
  // special styles and brushes.
  if (!params_.underline.IsEmpty()) DrawUnderline(origin_x, origin_y, text_color_);
}

// Finds the first place where the underline text occurs, measures how far along the baseline it
// starts and ends, and turns both points by the text's angle. If it doesn't occur, this is logged
// and the image is left without a line.
void GBitMap::DrawUnderline(int ox, int oy, int color) {
  const long at = params_.text.Find(params_.underline.view());
  if (at < 0) {
    LogError(GStr::Printf("Error in autoimage parameter: underline='%s' does not specify a substring of text='%s'",
                          params_.underline.c_str(), params_.text.c_str()));
    return;
  }
  const GStr before = params_.text.Left(static_cast<size_t>(at));
  const GStr after = params_.text.Mid(static_cast<size_t>(at) + params_.underline.GetLength());
  // Where the line starts, counted from the start of the text; an empty part isn't measured.
  const double p = before.IsEmpty() ? 0 : MeasureWidth(ToUtf8(before));
  const double t = radians_ == 0 ? text_width_ : MeasureWidth(utf8_text_);
  // Where the line ends: the whole width less what follows, or two pixels short of the end when
  // nothing follows. With "Save as" 70 wide, "Save " 50 wide and "as" underlined, the line runs
  // from 50 to 68.
  const double e = after.IsEmpty() ? t - 2 : t - MeasureWidth(ToUtf8(after));
  const double c = std::cos(radians_);
  const double s = std::sin(radians_);
  // Turns the points (p, 3) and (e, 3). At angle 0 the line lies at oy + 2, just below the
  // baseline. At 90 degrees it runs upwards at ox + 3, and p and e are subtracted because y grows
  // downwards.
  gdImageLine(image_.get(), ox + FloorRound(p * c + 3 * s), oy + FloorRound(3 * c - p * s) - 1,
              ox + FloorRound(e * c + 3 * s), oy + FloorRound(3 * c - e * s) - 1, color);
}

// Tries hex digits first, with or without "#", and then the names. The default goes through the
// same steps, so it may be "#D0FFFF" or "lightgray". An unknown colour is logged and gives white;
// nothing is raised.
uint32_t lookup_color(const GStr& text, const char* default_color) {
  GTraceScope trace(ThreadTracer(), "lookup_color", "colorname='%s', defaultcolor='%s'", text.c_str(),
                    default_color ? default_color : "");
  const GStr color = text.IsEmpty() ? GStr(default_color ? default_color : "") : text;
  std::string_view digits = color.view();
  if (!digits.empty() && digits[0] == '#') digits.remove_prefix(1);
  if (IsHexColor(digits)) return static_cast<uint32_t>(std::stoul(std::string(digits), nullptr, 16));
  for (const ColorName& row : kColorNames) {
    // Compares the text with its "#" still on, so only hex digits may follow that sign.
    if (color.EqualsNoCase(row.name)) return row.rgb;
  }
  LogError(GStr::Printf("Unknown color '%s' requested in autoimage", color.c_str()));
  return kWhite;
}

size_t ColorNameCount() { return std::size(kColorNames); }

const GStr& AutoImageLastModified() {
  // Worked out at the first call and kept for the life of the process, so the date stays the same
  // between images and the returned reference remains valid.
  static const GStr text = [] {
    int64_t seconds = 0;
    // A result other than 0 means the module's time could not be read. The start of the host is
    // used then, or the present time if there is no host.
    if (platform::GetModificationTime(platform::ModuleFileName(), &seconds) != 0) {
      const GPageHost* host = GPageHost::Get();
      seconds = host ? host->GetStarted().ToUnixTime(true) : platform::NowSeconds();
    }
    return FormatHttpDate(seconds);
  }();
  return text;
}
