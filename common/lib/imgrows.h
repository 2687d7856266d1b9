// The pixel description of the image built-ins: colours written as
// hexadecimal numbers in libgd's true-colour form, and rows written as
// comma-separated runs of pixels, read into the stretches of one image row
// that they paint.
#pragma once

#include <vector>

// The largest colour value: bit 31 is not part of a true colour (libgd's
// negative colours are its special brushes and styles).
constexpr int kImgColourMask = 0x7FFFFFFF;

// The colour a text names: the hexadecimal digits (either case) from its
// start up to the first other character, a value past 32 bits counting as
// ffffffff, masked with kImgColourMask. A text without leading digits is 0
// (opaque black).
int ParseImgColour(const char* text);

// A stretch of one image row painted in one colour.
struct ImgSpan {
  int x;
  int length;
  int colour;
};

// Reads the runs of one row's text (NUL-terminated) into spans (emptied
// first), for an image width pixels wide whose background is background.
// The text is split at commas; each run is either a colour, one separator
// character of any kind and a decimal count, or a colour alone (count 1),
// or a first character that is not a hexadecimal digit (the background,
// skipped) and a count. Runs lie side by side from x = 0; a run in the
// background colour only moves x on, any other run paints its pixels up to
// the right edge. A count below 1 (or without digits) paints nothing and
// moves x nowhere. Reading stops at the right edge, so its cost is bounded
// by the text's length and by width; every span lies within [0, width).
void ReadImgRow(const char* text, int width, int background, std::vector<ImgSpan>* spans);
