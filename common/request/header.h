// GHeader and GHeaderList: HTTP header lines. The request keeps one list
// for the headers it received (with the pseudo-headers of its cookies) and
// one for the headers it will send; multipart bodies parse the headers of
// each part with a list of their own.
#pragma once

#include <cstddef>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/refptr.h"

// The Expires dates of the answers: one long past (the client keeps
// nothing), and the last a 32-bit clock reaches (it keeps the answer for
// good).
inline constexpr char kExpiredDate[] = "Thu, 01 Jan 1970 00:00:00 GMT";
inline constexpr char kKeptForGood[] = "Tue, 19 Jan 2038 03:14:07 GMT";
// The Cache-Control of an answer that comes with the long-past date: only
// the client keeps it, and it asks again each time.
inline constexpr char kPrivateUncached[] = "private, max-age=0";

// Whether text holds a CR, LF or NUL, which would end a header line.
bool BreaksHeader(const GStr& text);
// Whether name can stand before the ":" of a header line: not empty, and
// without ":", blanks, tabs, CR, LF or NUL.
bool IsHeaderName(const GStr& name);

// One header: its name, its raw value and, once asked for, the value split
// into a main value and named attributes ("text/html; charset=utf-8" gives
// "text/html" and the attribute "charset"). Shared by counted references.
class GHeader : public RefBase_TS {
 public:
  // Copies both texts; nothing is parsed yet.
  GHeader(const GStr& name, const GStr& value);

  // The name in lower case, the name as given and the raw value.
  const GStr& GetKey() const { return _key; }
  const GStr& GetName() const { return _name; }
  const GStr& GetRawValue() const { return _raw; }

  // The main value (parses first).
  const GStr& GetValue();
  // The value of the attribute of that name (any case), or null (parses
  // first).
  const GStr* GetAttribute(const GStr& name);

  // Splits the raw value once; later calls return at once. What cannot be
  // read is reported to the error log and parsing stops there, keeping the
  // attributes found before.
  void Parse();

 private:
  // One step of Parse: reads the attribute after the ";" at semicolon and
  // returns the position of the next ";" (-1: none), or -2 to stop.
  long ParseAttribute(long semicolon);

  GStr _key;
  GStr _name;
  GStr _raw;
  bool _parsed = false;
  GStr _value;
  StringHashMap<GStr> _attributes;  // by lower-case name
};

// The headers of one message, one per name, found without regard to case.
// The list remembers the names removed from it, so that a default header
// is not added again after a page removed it. Used by one thread at a time.
class GHeaderList {
 public:
  GHeaderList() = default;
  GHeaderList(const GHeaderList&) = delete;
  GHeaderList& operator=(const GHeaderList&) = delete;

  // Adds the header, replacing one of the same name (any case); the removed
  // names stay as they are.
  void Set(const GStr& name, const GStr& value);
  // Deletes the header of that name, if any, and remembers the name as
  // removed (also when there was none).
  void Remove(const GStr& name);
  // The raw value of the header of that name, or null.
  const GStr* GetValue(const GStr& name) const;
  // The header of that name, or null.
  refptr<GHeader> GetHeader(const GStr& name) const;
  // Whether the header is present or its name was removed.
  bool IsSet(const GStr& name) const;
  // Reads header lines ("name: value", split at line feeds, a carriage
  // return right before a line feed dropped): length bytes of text, or up to
  // its NUL for -1. A line without ":" is ignored; the name is taken as it
  // stands, the value after its leading blanks; the last line needs no line
  // feed.
  void ParseLines(const char* text, long length);
  // Every header as "name: value\r\n" (as the name was given), then one
  // more "\r\n".
  GStr ToString() const;
  // Removes every header and forgets the removed names.
  void Clear();
  size_t Count() const { return _headers.Count(); }
  // Calls visit(header) for each header, in no particular order.
  template <class F>
  void ForEach(F&& visit) const {
    _headers.ForEach([&](const GStr&, const refptr<GHeader>& header) { visit(*header); });
  }

 private:
  StringHashMap<refptr<GHeader>> _headers;  // by lower-case name
  std::vector<GStr> _removed;              // lower-case names, in call order
};
