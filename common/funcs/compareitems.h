// CompareItems: the three-way order of script values that the "sort"
// built-in uses, with an optional key that picks what of two lists is
// compared.
#pragma once

class ZenItem;

// Negative when a sorts before b, 0 when they tie, positive otherwise.
// A missing item sorts first. Items of different types compare by their
// text forms as unsigned bytes; bools, numbers and date-times by value;
// binaries byte by byte (the shorter first on a common prefix); lists by the
// element the key selects (a number: the index, negative from the end of
// a's list, out of range the first; a text: the named element; a list: each
// of its elements as key in turn, the first difference deciding), by the
// first elements without a usable key; everything else by the text forms.
int CompareItems(const ZenItem* a, const ZenItem* b, const ZenItem* key);
