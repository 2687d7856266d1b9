// Generated button images: the parameters, the font lookup through the
// font key, the measured sizes, the four shapes and templates pixel by
// pixel, the text and its underline, the colour names, bad parameters and
// the limits on sizes, the image lock, and the Last-Modified date.
#include "common/request/bitmap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/base/datetime_parse.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/svcmgr.h"
#include "tests/decoded_png.h"
#include "tests/image_lock_holder.h"
#include "tests/request/request_fixture.h"
#include "tests/scoped_clock.h"

namespace testing_support {
namespace {

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kDejaVuBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
// The colours a button gets when no colour parameter is given: the face, and the two edge colours
// that change sides with the state. Tests compare pixels for exact equality, so a shift of one
// step in any channel fails them.
constexpr Rgba kFace = Opaque(192, 192, 192);
constexpr Rgba kLight = Opaque(217, 217, 217);
constexpr Rgba kDark = Opaque(64, 64, 64);
constexpr Rgba kBlack = Opaque(0, 0, 0);

// Draws images directly through GBitMap, without a server or a URL. It adds an application source
// directory for templates and a replaceable font key to the request fixture, whose temporary
// directory, registry setting and error log it shares.
class BitMapTest : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    source_ = dir_ / "src";
    std::filesystem::create_directories(source_ + "/tpl");
    global_->SetSourceDir(source_.c_str());
  }

  // Makes the font key hold exactly these values (besides the system's
  // fonts, which the file's values come before).
  void UseFonts(const std::vector<std::pair<std::string, std::string>>& fonts) {
    // Text() escapes backslashes and quotes, so a file path can be given as it is. The counter
    // goes up before each use, so a second call in the same test writes a new file and leaves the
    // one written before it unchanged.
    std::string lines;
    for (const auto& [name, file] : fonts) lines += Text(name, file);
    const std::string path = dir_ / ("fonts" + std::to_string(++files_) + ".reg");
    WriteFile(path,
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts]\n" +
                  lines + "\n");
    // The old setting must be destroyed before the new one is built. A plain assignment would
    // construct the new ScopedEnv first and destroy the old one afterwards, so whatever the old
    // destructor does to the variable would land on top of the new path.
    registry_.reset();
    registry_ = std::make_unique<ScopedEnv>("FENNOR_REGISTRY", path);
  }

  // An image made from "name=value" parameters, drawn.
  std::unique_ptr<GBitMap> Draw(const std::vector<std::pair<std::string, std::string>>& params,
                                GHttpRequest* request = nullptr) {
    // Every value goes in as a string, numbers too, so the conversion inside SetParam is part of
    // each drawing. Create() comes last because it draws from the parameters set so far. An
    // exception from it leaves this helper and destroys the image, so a test that needs the image
    // after a failure must build its own.
    auto bitmap = std::make_unique<GBitMap>(request);
    for (const auto& [name, value] : params) {
      EXPECT_TRUE(bitmap->SetParam(GStr(name.c_str()), *ZenItem::String(GStr(value.c_str())))) << name;
    }
    bitmap->Create();
    return bitmap;
  }
  static DecodedPng Decode(const GBitMap& bitmap) {
    // EXPECT is used because the ASSERT macros only work in functions returning void; after a
    // broken PNG the calling test goes on and reports its own failures as well.
    DecodedPng png(bitmap.GetPng());
    EXPECT_TRUE(png.IsValid());
    EXPECT_EQ(bitmap.GetContentType(), "image/png");
    return png;
  }

  // A template piece of one colour written into the source directory.
  void WritePiece(const std::string& name, int width, int height, Rgba color) {
    // gd's rectangle includes both end points, hence width - 1 and height - 1. The alpha goes to
    // gd unchanged, where 0 is opaque and 127 fully transparent, and without gdImageSaveAlpha the
    // PNG would be written without it.
    GdImage piece(gdImageCreateTrueColor(width, height));
    gdImageFilledRectangle(piece.get(), 0, 0, width - 1, height - 1,
                           gdTrueColorAlpha(color.r, color.g, color.b, color.a));
    gdImageSaveAlpha(piece.get(), 1);
    WriteFile(source_ + name, [&] {
      // Encoding needs the image lock like any other use of the library here. The lambda limits
      // its scope: the bytes are copied into the string and the lock is released before WriteFile
      // starts.
      GImageLock lock("bitmap_test", __LINE__);
      const std::vector<unsigned char> png = GdImageToPngMemory(piece.get());
      return std::string(png.begin(), png.end());
    }());
  }

  // Has no trailing slash, because template names begin with one and are appended directly:
  // "/tpl/t_left.png" becomes ".../src/tpl/t_left.png".
  std::string source_;
};

TEST_F(BitMapTest, ParametersAreSetByTheirNamesInAnyCase) {
  // No request is needed to set parameters, and nothing is drawn in this test. The names are
  // written in mixed case on purpose, and "category" is a second name for the type, as the check
  // for "tab" shows.
  GBitMap bitmap(nullptr);
  const std::pair<const char*, const char*> texts[] = {{"TEXT", "Hi"},        {"category", "tab"},
                                                       {"fontWeight", "bold"}, {"Template", "/t/x"},
                                                       {"bgcolor", "red"},    {"underline", "H"}};
  for (const auto& [name, value] : texts) EXPECT_TRUE(bitmap.SetParam(name, *ZenItem::String(value))) << name;
  // Whole-number parameters are cut towards zero, not rounded: "12.9" gives 12 and -3.7 gives -3,
  // not -4. The font size keeps its fraction.
  EXPECT_TRUE(bitmap.SetParam("width", *ZenItem::String("12.9")));
  EXPECT_TRUE(bitmap.SetParam("xoffset", *ZenItem::Number(-3.7)));
  EXPECT_TRUE(bitmap.SetParam("fontsize", *ZenItem::String("9.5")));
  // An item without a value is accepted, not refused: it leaves 0 in a number and an empty string
  // in a text. Only an unknown name, like "colour" below, makes SetParam return false.
  EXPECT_TRUE(bitmap.SetParam("height", ZenItem()));
  EXPECT_TRUE(bitmap.SetParam("style", ZenItem()));
  EXPECT_FALSE(bitmap.SetParam("colour", *ZenItem::String("red")));
  const GBitMapParams& p = bitmap.Params();
  EXPECT_EQ(p.text, "Hi");
  EXPECT_EQ(p.type, "tab");
  EXPECT_EQ(p.style, "");
  EXPECT_EQ(p.template_name, "/t/x");
  EXPECT_EQ(p.bgcolor, "red");
  EXPECT_EQ(p.width, 12);
  EXPECT_EQ(p.xoffset, -3);
  EXPECT_EQ(p.height, 0);
  EXPECT_DOUBLE_EQ(p.fontsize, 9.5);
  // Untouched parameters keep their defaults.
  EXPECT_EQ(p.state, "normal");
  EXPECT_EQ(p.font, "Tahoma");
  EXPECT_EQ(p.xpad, 10);
  EXPECT_EQ(p.ypad, 3);
  EXPECT_EQ(p.bgfill, 12);
  EXPECT_EQ(p.align_within_middle, "true");
  EXPECT_EQ(p.template_name, "/t/x");
  EXPECT_EQ(GBitMapParams().template_name, "/webapp-3/_autoimages/default");
}

TEST_F(BitMapTest, ColourTextsAndTheNameTable) {
  EXPECT_EQ(ColorNameCount(), 140u);
  // Digits are read as one hexadecimal number, with or without "#", so "#fff" is 0x000FFF and not
  // the white that a style sheet would make of it. Names match in any case but must be in the
  // table: "RebeccaPurple" is not, and so gives white.
  const std::pair<const char*, uint32_t> cases[] = {
      {"#ff0000", 0xFF0000},    {"FF0000", 0xFF0000},       {"#fff", 0x000FFF},      {"0", 0x000000},
      {"Cornflower", 0x6495ED}, {"darkseagreen", 0x8FBC8B}, {"DarkSeaGreen", 0x8FBC8B}, {"lightgray", 0xD3D3D3},
      {"darkgray", 0xA9A9A9},   {"RebeccaPurple", 0xFFFFFF}, {"yellowgreen", 0x9ACD32}, {"aliceblue", 0xF0F8FF},
  };
  for (const auto& [text, rgb] : cases) EXPECT_EQ(lookup_color(text, "#000000"), rgb) << text;
  // The second argument stands in only for an empty text, and may itself be a number or a name. An
  // unreadable text does not fall back to it: the bad texts below give white although black is
  // passed.
  EXPECT_EQ(lookup_color("", "#123456"), 0x123456u);
  EXPECT_EQ(lookup_color("", "lightgray"), 0xD3D3D3u);
  // Not colours: logged and drawn white.
  for (const char* bad : {"#1234567", "cornflowerblue", "#", "#ff 00", "12345g"}) {
    EXPECT_EQ(lookup_color(bad, "#000000"), 0xFFFFFFu) << bad;
    EXPECT_NE(ErrorLog().find(std::string("Unknown color '") + bad + "' requested in autoimage"), std::string::npos)
        << bad;
  }
}

// An active button: the grey face, dark upper-left and light lower-right
// edges at their exact places, transparent corners; a normal one has the
// edges the other way round.
TEST_F(BitMapTest, ButtonEdgesAndCornersLieWhereTheyAreDrawn) {
  for (const char* state : {"active", "normal"}) {
    SCOPED_TRACE(state);
    const auto bitmap = Draw({{"text", "OK"}, {"type", "button"}, {"state", state}});
    const DecodedPng png = Decode(*bitmap);
    const int w = png.Width();
    const int h = png.Height();
    const bool active = std::string(state) == "active";
    const Rgba upper_left = active ? kDark : kLight;
    const Rgba lower_right = active ? kLight : kDark;
    // Both points lie 3 pixels in from a side, within the default padding of 10, so no glyph can
    // cover them.
    EXPECT_EQ(png.At(3, h / 2), kFace);
    EXPECT_EQ(png.At(w - 4, 3), kFace);
    // The straight edges run from 2 to h - 3 because each corner is cut: its three outermost
    // pixels are transparent, and the edge continues through the diagonal pixel, such as (1, 1).
    // Four corners of three pixels make the twelve points listed below.
    for (int y = 2; y <= h - 3; ++y) EXPECT_EQ(png.At(0, y), upper_left) << y;
    EXPECT_EQ(png.At(1, 1), upper_left);
    for (int x = 2; x <= w - 3; ++x) EXPECT_EQ(png.At(x, 0), upper_left) << x;
    for (int y = 2; y <= h - 3; ++y) EXPECT_EQ(png.At(w - 1, y), lower_right) << y;
    for (int x = 2; x <= w - 3; ++x) EXPECT_EQ(png.At(x, h - 1), lower_right) << x;
    const std::pair<int, int> corners[] = {{0, 0}, {1, 0}, {0, 1},         {w - 2, 0},     {w - 1, 0},
                                           {w - 1, 1}, {0, h - 2}, {0, h - 1}, {1, h - 1}, {w - 2, h - 1},
                                           {w - 1, h - 1}, {w - 1, h - 2}};
    for (const auto& [x, y] : corners) EXPECT_TRUE(png.IsTransparent(x, y)) << x << "," << y;
    EXPECT_TRUE(bitmap->IsCacheable());
  }
}

TEST_F(BitMapTest, TheImageIsTheMeasuredTextPlusPaddingUnlessTheMinimumIsLarger) {
  const auto narrow = Draw({{"text", "Save all changes"}, {"width", "10"}});
  // Guards the next checks: the text alone must be far wider than the minimum of 10, or the test
  // would not show that the measured width wins. The 20 and 6 added below are the default xpad of
  // 10 and ypad of 3, counted on both sides.
  ASSERT_GT(narrow->GetTextWidth(), 60);
  EXPECT_EQ(Decode(*narrow).Width(), narrow->GetTextWidth() + 20);
  EXPECT_EQ(Decode(*narrow).Height(), narrow->GetTextHeight() + 6);
  const auto wide = Draw({{"text", "Save all changes"}, {"width", "300"}, {"height", "50"}, {"xpad", "2"}});
  EXPECT_EQ(Decode(*wide).Width(), 300);
  EXPECT_EQ(Decode(*wide).Height(), 50);
}

// The measuring copy puts an accent and a descender into every text, so
// all buttons of one font and size are equally high.
TEST_F(BitMapTest, TextsWithAndWithoutAccentsOrDescendersGiveOneHeight) {
  std::set<int> heights;
  // The list mixes letters without either part, descenders, plain capitals and capitals with
  // accents (the escaped bytes are UTF-8). Measured by their own outlines they would differ in
  // height, which would collapse to one value only through the measuring copy.
  for (const char* text : {"ace", "gpy", "OK", "x", "\xC3\x85\xC3\x84\xC3\x96", "Tag", "123", "mmm", "Hi", "ii", "il"}) {
    heights.insert(Decode(*Draw({{"text", text}, {"type", "button"}})).Height());
  }
  EXPECT_EQ(heights.size(), 1u);
}

TEST_F(BitMapTest, FontsAreLookedUpInListOrderWithTheStyle) {
  std::filesystem::create_directories(dir_ / "fonts");
  std::filesystem::copy_file(kDejaVu, dir_ / "fonts/Own.ttf");
  const ScopedEnv fonts_dir("FENNOR_FONTS_DIR", dir_ / "fonts");
  // The value names follow the registry's form: family, then style, then "(TrueType)". An active
  // state asks for bold, so "Plain" alone is not enough, while "Second" has only a bold face.
  UseFonts({{"Plain (TrueType)", kDejaVu},
            {"Second bold (TrueType)", kDejaVuBold},
            {"Relative (TrueType)", "Own.ttf"},
            {"Missing (TrueType)", "/nowhere/Missing.ttf"}});
  // The second name is tried when the first has no bold face; blanks after
  // a comma belong to the next name.
  EXPECT_EQ(Raised([&] { Draw({{"text", "A"}, {"font", "Plain,Second"}, {"state", "active"}}); }), "");
  // Here the second name searched for begins with a blank and matches no value. The error carries
  // the whole list as given, not the name that failed last.
  EXPECT_EQ(Raised([&] { Draw({{"text", "A"}, {"font", "Plain, Second"}, {"state", "active"}}, nullptr); },
                   {"font"}),
            "W019 font=Plain, Second");
  // "normal" is no style; an active state without a style is bold.
  EXPECT_EQ(Raised([&] { Draw({{"text", "A"}, {"font", "Plain"}, {"style", "Normal"}}); }), "");
  EXPECT_EQ(Raised([&] { Draw({{"text", "A"}, {"font", "plain"}, {"state", "ACTIVE"}}); }, {"font"}),
            "W019 font=plain");
  // A name without a folder is in the fonts folder; a file libgd cannot
  // open is W018.
  EXPECT_EQ(Raised([&] { Draw({{"text", "A"}, {"font", "Relative"}}); }), "");
  EXPECT_EQ(Raised([&] { Draw({{"text", "A"}, {"font", "Missing"}}); }, {"gdfunc"}), "W018 gdfunc=gdImageStringFT");
  // Without a file value, Tahoma is the system's stand-in.
  EXPECT_EQ(Raised([&] { Draw({{"text", "A"}, {"font", "Tahoma"}, {"state", "active"}}); }), "");
}

TEST_F(BitMapTest, AMissingFontClearsCacheable) {
  // Built by hand and not with Draw(), since the image must outlive the exception for its flag to
  // be read afterwards.
  GBitMap bitmap(nullptr);
  bitmap.SetParam("font", *ZenItem::String("NoSuchFont"));
  EXPECT_EQ(Raised([&] { bitmap.Create(); }), "W019");
  EXPECT_FALSE(bitmap.IsCacheable());
}

TEST_F(BitMapTest, TabBoxAndBlankShapes) {
  {
    SCOPED_TRACE("active tab");
    const DecodedPng png = Decode(*Draw({{"text", "T"}, {"type", "tab"}, {"state", "active"}}));
    const int w = png.Width();
    const int h = png.Height();
    // The face colour reaches the last row, so an active tab is open at the bottom. The left and
    // top edges are grey, while the right one is black and is checked in both of its last two
    // columns.
    EXPECT_EQ(png.At(3, h - 1), Opaque(0xD3, 0xD3, 0xD3));
    EXPECT_EQ(png.At(0, h / 2), Opaque(169, 169, 169));
    EXPECT_EQ(png.At(w / 2, 0), Opaque(169, 169, 169));
    EXPECT_EQ(png.At(w - 1, h / 2), kBlack);
    EXPECT_EQ(png.At(w - 2, h - 1), kBlack);
    // The cut corners are larger than a button's: row 2 is still transparent in the outermost
    // columns.
    for (const auto& [x, y] : {std::pair{0, 0}, {1, 0}, {0, 2}, {w - 2, 0}, {w - 1, 2}}) {
      EXPECT_TRUE(png.IsTransparent(x, y)) << x << "," << y;
    }
  }
  {
    SCOPED_TRACE("normal tab");
    const DecodedPng png = Decode(*Draw({{"text", "T"}, {"type", "tab"}}));
    EXPECT_EQ(png.At(3, png.Height() / 2), Opaque(169, 169, 169));
    EXPECT_EQ(png.At(png.Width() / 2, png.Height() - 1), Opaque(169, 169, 169));
  }
  {
    SCOPED_TRACE("box");
    const DecodedPng png = Decode(*Draw({{"text", "B"}, {"type", "box"}}));
    // The frame is two pixels wide with square corners: (0, 0) and (1, 1) are black, and column 2
    // already shows the fill.
    EXPECT_EQ(png.At(0, 0), kBlack);
    EXPECT_EQ(png.At(1, 1), kBlack);
    EXPECT_EQ(png.At(png.Width() - 2, png.Height() - 2), kBlack);
    EXPECT_EQ(png.At(2, png.Height() / 2), Opaque(0x90, 0xDF, 0xDF));
  }
  {
    SCOPED_TRACE("blank");
    // A missing type and an unknown one both give the plain shape, whose fill depends on the
    // state. A background colour does not paint it: with "red" the corner comes out transparent.
    EXPECT_EQ(Decode(*Draw({{"text", "b"}})).At(0, 0), Opaque(0x90, 0xDF, 0xDF));
    EXPECT_EQ(Decode(*Draw({{"text", "b"}, {"type", "other"}, {"state", "active"}})).At(0, 0),
              Opaque(0xD0, 0xFF, 0xFF));
    EXPECT_TRUE(Decode(*Draw({{"text", "b"}, {"bgcolor", "red"}})).IsTransparent(0, 0));
  }
  {
    SCOPED_TRACE("colours");
    // The empty text leaves the centre free of glyphs, so the pixel read there shows the fill
    // colour and nothing else.
    const DecodedPng png = Decode(*Draw({{"text", ""}, {"type", "button"}, {"fgcolor", "#00FF00"}}));
    EXPECT_EQ(png.At(png.Width() / 2, png.Height() / 2), Opaque(0, 255, 0));
  }
}

TEST_F(BitMapTest, TemplatePiecesAreStretchedToTheText) {
  // The three files are found by adding _left, _middle and _right to the template name. Each piece
  // has its own colour and width, so a swapped or wrongly placed piece shows up in the pixels
  // below.
  WritePiece("/tpl/t_left.png", 4, 30, Opaque(0, 0, 255));
  WritePiece("/tpl/t_middle.png", 3, 30, Opaque(0, 255, 0));
  WritePiece("/tpl/t_right.png", 5, 30, Opaque(255, 0, 0));
  const auto bitmap = Draw({{"text", "Go"}, {"type", "template"}, {"template", "/tpl/t"}, {"height", "100"}});
  const DecodedPng png = Decode(*bitmap);
  // The pieces' height wins over the text's; the height parameter is not
  // used; the width adds the end pieces to the padded text.
  EXPECT_EQ(png.Height(), 30);
  // 20 is the padding of 10 on both sides and 9 the end pieces, 4 + 5. The middle piece's own
  // width of 3 does not count, as it is stretched to the padded text.
  EXPECT_EQ(png.Width(), bitmap->GetTextWidth() + 20 + 9);
  const int w = png.Width();
  // The left piece fills columns 0 to 3, the middle 4 to w - 6 and the right w - 5 to w - 1.
  // Reading the last column of one piece and the first of the next catches a shift by one pixel.
  EXPECT_EQ(png.At(0, 0), Opaque(0, 0, 255));
  EXPECT_EQ(png.At(3, 29), Opaque(0, 0, 255));
  EXPECT_EQ(png.At(4, 0), Opaque(0, 255, 0));
  EXPECT_EQ(png.At(w - 6, 0), Opaque(0, 255, 0));
  EXPECT_EQ(png.At(w - 5, 0), Opaque(255, 0, 0));
  EXPECT_EQ(png.At(w - 1, 29), Opaque(255, 0, 0));
  EXPECT_TRUE(bitmap->IsCacheable());

  // Background fills start from the points of the bits: top left only.
  const DecodedPng filled = Decode(*Draw(
      {{"text", ""}, {"type", "bitmap"}, {"template", "/tpl/t"}, {"bgcolor", "yellow"}, {"bgfill", "8"}}));
  // The filled area becomes transparent, not yellow. The fill stops where the colour changes, so
  // the red right piece stays. The type "bitmap" uses the template pieces just as "template" does.
  EXPECT_TRUE(filled.IsTransparent(0, 0));
  EXPECT_EQ(filled.At(filled.Width() - 1, 0), Opaque(255, 0, 0));
  // The foreground fills from the centre.
  const DecodedPng painted =
      Decode(*Draw({{"text", ""}, {"type", "template"}, {"template", "/tpl/t"}, {"fgcolor", "#FFFF00"}}));
  // This fill does paint, and it spreads through the connected green of the middle piece up to the
  // blue end piece.
  EXPECT_EQ(painted.At(painted.Width() / 2, 0), Opaque(255, 255, 0));
  EXPECT_EQ(painted.At(0, 0), Opaque(0, 0, 255));
}

// The example application's own template set: rounded ends with
// transparent corners and a bordered middle.
TEST_F(BitMapTest, TheExampleTemplateSetDraws) {
  // Replaces the fixture's source directory for the rest of this test, so the template name is
  // resolved in the example application.
  global_->SetSourceDir(FENNOR_SOURCE_DIR "/examples/app");
  const auto bitmap = Draw({{"text", "Open"}, {"type", "template"}, {"template", "/_autoimages/default"}});
  const DecodedPng png = Decode(*bitmap);
  EXPECT_EQ(png.Height(), 24);
  EXPECT_EQ(png.Width(), bitmap->GetTextWidth() + 20 + 20);
  for (const auto& [x, y] : {std::pair{0, 0}, {png.Width() - 1, 0}, {0, 23}, {png.Width() - 1, 23}}) {
    EXPECT_TRUE(png.IsTransparent(x, y)) << x << "," << y;
  }
  EXPECT_EQ(png.At(png.Width() / 2, 0), Opaque(0x4F, 0x6A, 0x8C));
  EXPECT_EQ(png.At(12, 12).a, 0);
  EXPECT_TRUE(bitmap->IsCacheable());
}

TEST_F(BitMapTest, MissingOrRefusedTemplatesAreReportedAndDrawnPlain) {
  WritePiece("/tpl/t_left.png", 4, 30, Opaque(0, 0, 255));
  for (const char* name : {"/tpl/none", "/../tpl/t", "/tpl/./t", "\\tpl\\t"}) {
    SCOPED_TRACE(name);
    EcbHost server;
    // Each name gets a fresh request, so the count below covers this one drawing: a single S008,
    // however many pieces could not be loaded. The server is declared first and so outlives the
    // request made from it.
    const refptr<GHttpRequest> request = Make(server);
    const auto bitmap = Draw({{"text", "x"}, {"type", "template"}, {"template", name}}, request.get());
    ASSERT_TRUE(request->GetErrorRecord());
    const ZenList* errors = request->GetErrorRecord()->GetNamedItem("errors")->GetList();
    ASSERT_EQ(errors->Count(), 1);
    EXPECT_EQ(errors->At(0)->GetNamedItem("code")->GetCStr(), "S008");
    EXPECT_NE(errors->At(0)->GetNamedItem("info")->GetCStr().Find(name), -1);
    EXPECT_EQ(Decode(*bitmap).At(0, 0), Opaque(0x90, 0xDF, 0xDF));
    EXPECT_FALSE(bitmap->IsCacheable());
  }
  EXPECT_NE(ErrorLog().find("template='/../tpl/t' is not a path of the application"), std::string::npos);
}

TEST_F(BitMapTest, BadTrueFalseParametersAreLoggedAndReplaced) {
  // The two parameters treat case differently: "TRUE" is a bad value for align_within_middle and
  // is replaced by "false", while antialias accepts it and stores it in lower case.
  const auto bitmap = Draw({{"text", "x"}, {"align_within_middle", "TRUE"}, {"antialias", "TRUE"}});
  EXPECT_EQ(bitmap->Params().align_within_middle, "false");
  EXPECT_EQ(bitmap->Params().antialias, "true");
  // Copied before the next drawing, which logs the antialias message on purpose; read later, the
  // check for its absence would fail.
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("Invalid parameter for autoimage: align_within_middle must be true or false!"),
            std::string::npos);
  EXPECT_EQ(log.find("antialias must be true or false"), std::string::npos);
  Draw({{"text", "x"}, {"antialias", "no"}});
  EXPECT_NE(ErrorLog().find("Invalid parameter for autoimage: antialias must be true or false!"), std::string::npos);
}

// Without antialiasing the text has only the text colour; with it, mixed
// shades appear at the glyph edges.
TEST_F(BitMapTest, AntialiasingDecidesWhetherTheTextHasShades) {
  const auto colours = [&](const char* antialias) {
    const DecodedPng png = Decode(*Draw({{"text", "Ready"}, {"antialias", antialias}, {"fontsize", "20"}}));
    std::set<std::tuple<int, int, int>> seen;
    // The plain shape has no edges, so without antialiasing just two colours can occur: the fill
    // and the text. Alpha is left out of the comparison.
    for (int y = 0; y < png.Height(); ++y) {
      for (int x = 0; x < png.Width(); ++x) seen.insert({png.At(x, y).r, png.At(x, y).g, png.At(x, y).b});
    }
    return seen.size();
  };
  EXPECT_EQ(colours("false"), 2u);
  EXPECT_GT(colours("true"), 2u);
}

TEST_F(BitMapTest, TextAlignmentPlacesTheTextAtItsSide) {
  // The first and last columns that hold text pixels.
  const auto extent = [&](const char* align, const char* valign) {
    // Without antialiasing each text pixel is exactly black, and the plain shape has no black of
    // its own, so every black pixel belongs to the text. "A" and "y" together give it a tall part
    // and a descender.
    const DecodedPng png = Decode(*Draw({{"text", "Ay"},
                                         {"width", "200"},
                                         {"height", "60"},
                                         {"align", align},
                                         {"valign", valign},
                                         {"antialias", "false"},
                                         {"textcolor", "black"}}));
    // The limits start outside the image on the wrong side, so the first text pixel sets all four.
    // If no text were drawn, left would stay 200 and the checks on the left-aligned text would
    // fail.
    int left = png.Width(), right = -1, top = png.Height(), bottom = -1;
    for (int y = 0; y < png.Height(); ++y) {
      for (int x = 0; x < png.Width(); ++x) {
        if (png.At(x, y) != kBlack) continue;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    return std::tuple{left, right, top, bottom};
  };
  const auto [l_left, l_right, l_top, l_bottom] = extent("LEFT", "TOP");
  const auto [r_left, r_right, r_top, r_bottom] = extent("right", "bottom");
  const auto [c_left, c_right, c_top, c_bottom] = extent("centre", "middle");
  // The limits are the padding plus a few pixels for the space around the glyphs. The comparisons
  // between the three drawings ask for more than order: one text must end before the next begins,
  // in both directions.
  EXPECT_LE(l_left, 12);
  EXPECT_GE(r_right, 200 - 12);
  EXPECT_LT(l_right, c_left);
  EXPECT_LT(c_right, r_left);
  EXPECT_LE(l_top, 12);
  EXPECT_GE(r_bottom, 60 - 14);
  EXPECT_LT(l_bottom, c_top);
  EXPECT_LT(c_bottom, r_top);
}

TEST_F(BitMapTest, TheUnderlineIsOneRowBelowItsSubstring) {
  const std::vector<std::pair<std::string, std::string>> base = {
      {"text", "Cancel"}, {"antialias", "false"}, {"textcolor", "black"}, {"fontsize", "16"}};
  auto underlined = base;
  underlined.emplace_back("underline", "anc");
  const DecodedPng plain = Decode(*Draw(base));
  const DecodedPng line = Decode(*Draw(underlined));
  // The loops read both images at the same coordinates, so they must be equally wide. A pixel of
  // the line that is already black in the plain image is no difference and is not counted.
  ASSERT_EQ(plain.Width(), line.Width());
  std::set<int> rows;
  int first = line.Width(), last = -1;
  for (int y = 0; y < line.Height(); ++y) {
    for (int x = 0; x < line.Width(); ++x) {
      if (plain.At(x, y) == line.At(x, y)) continue;
      EXPECT_EQ(line.At(x, y), kBlack);
      rows.insert(y);
      first = std::min(first, x);
      last = std::max(last, x);
    }
  }
  ASSERT_EQ(rows.size(), 1u);
  // "C" stays without the line, the line ends before "el".
  EXPECT_GT(first, 15);
  // The right padding takes 10 of these pixels and "el" must take the rest. Likewise the 15 above
  // is the left padding and at least 5 pixels of "C".
  EXPECT_LT(last, line.Width() - 20);

  auto wrong = base;
  wrong.emplace_back("underline", "xyz");
  const DecodedPng unchanged = Decode(*Draw(wrong));
  EXPECT_EQ(unchanged.Width(), plain.Width());
  EXPECT_NE(ErrorLog().find("Error in autoimage parameter: underline='xyz' does not specify a substring of "
                            "text='Cancel'"),
            std::string::npos);
}

TEST_F(BitMapTest, HugeOrNegativeSizesAreClampedAndLogged) {
  {
    const DecodedPng png = Decode(*Draw({{"text", "x"}, {"width", "100000"}, {"height", "100000"}}));
    EXPECT_EQ(png.Width(), GBitMap::kMaxSide);
    EXPECT_EQ(png.Height(), GBitMap::kMaxSide);
  }
  EXPECT_NE(ErrorLog().find("Invalid parameter for autoimage: width must be between 0 and 4096!"), std::string::npos);
  {
    // Two characters are short enough that the limit on size times length, 1024 / 2 = 512 points,
    // does not lower the font size any further.
    const auto bitmap = Draw({{"text", "OK"}, {"fontsize", "5000"}});
    EXPECT_DOUBLE_EQ(bitmap->Params().fontsize, GBitMap::kMaxFontSize);
    EXPECT_LE(Decode(*bitmap).Width(), GBitMap::kMaxSide);
  }
  {
    // Negative padding is allowed and takes away from the measured text: -1000 on both sides
    // removes 2000 pixels, and the result is raised to 1 so that an image can still be made.
    const DecodedPng png = Decode(*Draw({{"text", "OK"}, {"xpad", "-1000"}, {"ypad", "-99999"}}));
    EXPECT_EQ(png.Width(), 1);
    EXPECT_EQ(png.Height(), 1);
  }
  EXPECT_NE(ErrorLog().find("is drawn as 1 x 1!"), std::string::npos);
  // An empty result from Raised means no error: angles far beyond a full turn or below zero are
  // drawn, also with an underline to be turned along with the text.
  for (const char* angle : {"1e308", "-45", "720"}) {
    EXPECT_EQ(Raised([&] { Draw({{"text", "Turn"}, {"angle", angle}, {"underline", "ur"}}); }), "") << angle;
  }
}

// The text's length and its drawn size (font size times length) are
// capped: drawn whole, such texts held the image lock for up to a second.
TEST_F(BitMapTest, LongAndLargeTextsAreCappedAndLogged) {
  const std::string long_text(300, 'W');
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZA";
  constexpr const char* kTooLong = "text must be at most 256 characters!";
  constexpr const char* kTooLarge = "fontsize times text length must be at most 1024!";
  // The length is cut first, then the size is fitted to what is left. At 2 points 256 * 2 = 512
  // passes, so only the length is logged; at the default size 1024 / 256 gives 4. For 27
  // characters 500 becomes 1024 / 27, about 37.9, and a negative size keeps its sign. 2 * 500 =
  // 1000 and 256 * 4 = 1024 are still allowed.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> params;
    size_t length;
    double fontsize;
    std::vector<const char*> logged;
  } cases[] = {
      {"300 characters at 2 points", {{"text", long_text}, {"fontsize", "2"}}, 256, 2, {kTooLong}},
      {"300 characters", {{"text", long_text}}, 256, 4, {kTooLong, kTooLarge}},
      {"27 characters at 500 points, turned", {{"text", alphabet}, {"fontsize", "500"}, {"angle", "1e30"}}, 27,
       1024.0 / 27, {kTooLarge}},
      {"27 characters at -500 points", {{"text", alphabet}, {"fontsize", "-500"}}, 27, -1024.0 / 27, {kTooLarge}},
      {"2 characters at 500 points", {{"text", "OK"}, {"fontsize", "500"}}, 2, 500, {}},
      {"256 characters at 4 points", {{"text", long_text.substr(0, 256)}, {"fontsize", "4"}}, 256, 4, {}},
  };
  // Each case logs 10 s after the last, so that no line of it repeats
  // one just logged (which the error log would drop).
  const int64_t start = platform::NowMs();
  int64_t step = 0;
  for (const auto& c : cases) {
    // Times are counted from the fixed start, 10 s for the first case up to 60 s for the sixth.
    // The log's size is taken before drawing, so that only lines added by this case are searched.
    const ScopedNow apart(start + 10000 * ++step);
    const size_t before = ErrorLog().size();
    const auto bitmap = Draw(c.params);
    const std::string logged = ErrorLog().substr(before);
    EXPECT_EQ(bitmap->Params().text.GetLength(), c.length) << c.what;
    EXPECT_DOUBLE_EQ(bitmap->Params().fontsize, c.fontsize) << c.what;
    const DecodedPng png = Decode(*bitmap);
    EXPECT_LE(png.Width(), GBitMap::kMaxSide) << c.what;
    EXPECT_LE(png.Height(), GBitMap::kMaxSide) << c.what;
    for (const char* line : c.logged) {
      EXPECT_NE(logged.find(std::string("Invalid parameter for autoimage: ") + line), std::string::npos)
          << c.what << "\n" << logged;
    }
    // A case within the limits must add nothing to the log, not merely lack the two messages.
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "") << c.what;
    }
  }
}

TEST_F(BitMapTest, TheImageLockTimesOutWithW002AndIsReleasedOnEveryPath) {
  // Declared outside the block so that the holder has let go of the lock before the result is
  // checked. The comparison with position 0 below asks for a text that begins with "bitmap:",
  // which shows that the drawing itself gave up waiting.
  std::string location;
  {
    const ImageLockHolder holder;
    location = LockTimeoutLocation([&] { Draw({{"text", "x"}}); });
  }
  EXPECT_EQ(location.rfind("bitmap:", 0), 0u) << location;
  // A failed drawing leaves the lock free for the next thread.
  EXPECT_EQ(Raised([&] { Draw({{"text", "x"}, {"font", "NoSuchFont"}}); }), "W019");
  // The lock is taken on a second thread, as the drawing ran on this one. get() waits for that
  // thread and rethrows what the constructor throws, so a lock left behind would fail the test.
  std::async(std::launch::async, [] { GImageLock lock("other", 2, 0); }).get();
}

TEST_F(BitMapTest, LastModifiedIsTheProgramFilesTime) {
  int64_t mtime = 0;
  ASSERT_EQ(platform::GetModificationTime(platform::ModuleFileName(), &mtime), 0u);
  EXPECT_EQ(ParseHttpDate(AutoImageLastModified().c_str()), mtime);
  // Compares addresses, not texts: both calls refer to the same object, so the date is not built
  // anew for each answer.
  EXPECT_EQ(&AutoImageLastModified(), &AutoImageLastModified());
}

}  // namespace
}  // namespace testing_support
