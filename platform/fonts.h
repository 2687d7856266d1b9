// The fonts the system has, as the Windows font registry lists them: the
// TrueType and OpenType files fontconfig knows, each under the value name
// "<family> <style> (TrueType)" ("<family> (TrueType)" for the regular
// face), the value being the file's path. Families that Windows programs
// name and this system lacks are answered by a stand-in family (Tahoma by
// DejaVu Sans). The registry calls answer the key
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Fonts
// from this list.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The path of the font key below HKEY_LOCAL_MACHINE, as names.
extern const char* const kFontsKeyPath[];
constexpr size_t kFontsKeyDepth = 5;

// One value of the font key.
struct FontEntry {
  std::string value_name;  // "DejaVu Sans Bold (TrueType)"
  std::string file;        // "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
};

// The font key's values: fontconfig's list, read once per process (files
// in path order, a name taken by the first file that has it), then the
// stand-in families' values not already there. Thread-safe.
const std::vector<FontEntry>& SystemFonts();

// The folder where font file names without a folder are found (the
// Windows "Fonts" folder): FENNOR_FONTS_DIR, else /usr/share/fonts.
std::string FontsDirectory();

}  // namespace platform
