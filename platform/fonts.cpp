// The font list from fontconfig and the fonts folder.
#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "platform/regfile.h"

namespace platform {

const char* const kFontsKeyPath[kFontsKeyDepth] = {"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion",
                                                   "Fonts"};

namespace {

constexpr const char* kDefaultFontsDirectory = "/usr/share/fonts";
constexpr std::string_view kTrueTypeSuffix = " (TrueType)";

// Styles that name a family's regular face, which Windows lists without a
// style.
constexpr std::string_view kRegularStyles[] = {"Regular", "Book", "Normal", "Roman"};

// A family Windows programs ask for and the family that stands in for it.
struct StandIn {
  std::string_view wanted;
  std::string_view family;
};
constexpr StandIn kStandIns[] = {
    {"Tahoma", "DejaVu Sans"},
};

// The font formats FreeType draws from a TrueType-named value.
constexpr std::string_view kFormats[] = {"TrueType", "CFF"};

bool IsRegularStyle(std::string_view style) {
  for (std::string_view regular : kRegularStyles) {
    if (FoldedRegName(style) == FoldedRegName(regular)) return true;
  }
  return false;
}

// A regular style is dropped, so "DejaVu Sans" with "Book" gives "DejaVu Sans (TrueType)", while
// "Bold" gives "DejaVu Sans Bold (TrueType)". An empty style counts as regular.
std::string ValueName(std::string_view family, std::string_view style) {
  std::string name(family);
  if (!style.empty() && !IsRegularStyle(style)) name.append(" ").append(style);
  return name.append(kTrueTypeSuffix);
}

// The first text of an element of the pattern, or empty.
std::string_view FirstString(FcPattern* pattern, const char* element) {
  // The text stays owned by the pattern, so the returned view is valid only while the pattern
  // lives.
  FcChar8* text = nullptr;
  if (FcPatternGetString(pattern, element, 0, &text) != FcResultMatch || text == nullptr) return {};
  return reinterpret_cast<const char*>(text);
}

struct ListedFont {
  std::string file;
  std::string family;
  std::string style;
};

// Every TrueType or OpenType face fontconfig lists, in file path order.
std::vector<ListedFont> ListFonts() {
  std::vector<ListedFont> fonts;
  struct ConfigFree {
    void operator()(FcConfig* config) const { FcConfigDestroy(config); }
  };
  const std::unique_ptr<FcConfig, ConfigFree> config(FcInitLoadConfigAndFonts());
  if (!config) return fonts;
  // An empty pattern matches every font; the element set limits which properties come back, and
  // its argument list must end in a null pointer.
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* elements = FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_FILE, FC_FONTFORMAT, nullptr);
  FcFontSet* set = pattern && elements ? FcFontList(config.get(), pattern, elements) : nullptr;
  for (int i = 0; set != nullptr && i < set->nfont; ++i) {
    FcPattern* font = set->fonts[i];
    const std::string_view format = FirstString(font, FC_FONTFORMAT);
    if (std::find(std::begin(kFormats), std::end(kFormats), format) == std::end(kFormats)) continue;
    // The strings are copied here because the views die with the font set destroyed below.
    ListedFont listed{std::string(FirstString(font, FC_FILE)), std::string(FirstString(font, FC_FAMILY)),
                      std::string(FirstString(font, FC_STYLE))};
    if (!listed.file.empty() && !listed.family.empty()) fonts.push_back(std::move(listed));
  }
  if (set) FcFontSetDestroy(set);
  if (elements) FcObjectSetDestroy(elements);
  if (pattern) FcPatternDestroy(pattern);
  // Path order decides which file keeps a name that several files share in BuildFontList.
  std::sort(fonts.begin(), fonts.end(), [](const ListedFont& a, const ListedFont& b) { return a.file < b.file; });
  return fonts;
}

std::vector<FontEntry> BuildFontList() {
  const std::vector<ListedFont> fonts = ListFonts();
  std::vector<FontEntry> entries;
  std::unordered_set<std::string> taken;
  const auto add = [&](std::string_view family, const ListedFont& font) {
    FontEntry entry{ValueName(family, font.style), font.file};
    // Names are compared folded, and the first to claim one wins: a family's "Regular" and "Book"
    // faces both give the bare family name, so only the earlier file is listed.
    if (taken.insert(FoldedRegName(entry.value_name)).second) entries.push_back(std::move(entry));
  };
  for (const ListedFont& font : fonts) add(font.family, font);
  for (const StandIn& stand_in : kStandIns) {
    for (const ListedFont& font : fonts) {
      if (FoldedRegName(font.family) == FoldedRegName(stand_in.family)) add(stand_in.wanted, font);
    }
  }
  return entries;
}

}  // namespace

const std::vector<FontEntry>& SystemFonts() {
  // Built on the first call and kept, so fonts installed later do not appear until the process
  // restarts.
  static const std::vector<FontEntry> fonts = BuildFontList();
  return fonts;
}

std::string FontsDirectory() {
  const char* configured = std::getenv("FENNOR_FONTS_DIR");
  // A variable set to an empty string counts as unset.
  return configured != nullptr && *configured != '\0' ? configured : kDefaultFontsDirectory;
}

}  // namespace platform
