// GMultipart: splits a multipart/form-data POST body into its parts, each a
// script value: a form field a string, an uploaded file a list of its data,
// file name and type. Top-level pages parse the body into the request's
// input scope; a built-in collects the values of one field name.
#pragma once

#include <cstddef>

#include "common/base/gstr.h"
#include "common/base/zendata.h"

class GScope;
class GTraceScope;

// The word of a multipart Content-Type value that the boundary follows.
inline constexpr char kBoundaryWord[] = "boundary";

// Works on the body in place: only each part's header text and the stored
// values are copied. What it cannot read goes to the error log and parsing
// stops there or skips the part; the parts stored before stay.
class GMultipart {
 public:
  // The body: length bytes at data, borrowed for the parser's lifetime.
  GMultipart(const char* data, size_t length);

  // The boundary text in a Content-Type value: what follows the word
  // "boundary" (from 9 characters after its start, past blanks, tabs and
  // "=") to the end of the value; empty when the word is absent.
  static GStr FindBoundary(const GStr& content_type);

  // A text in double quotes gives what lies between them (without a
  // closing quote the rest after the opening one); any other text counts
  // whole.
  void SetBoundary(const GStr& text);
  // Values of parts named name (any case) are also appended, without a
  // name, to the list value; both are borrowed.
  void SetOutput(ZenItem* value, const GStr* name);

  // Stores each part in scope (null: none) and returns the number stored;
  // -1 without a boundary, 0 for an empty body.
  int Parse(GScope* scope);
  // One part: its header text (ending with the blank line) and its body.
  // True when the part was stored.
  bool ParseOne(GTraceScope& trace, GScope* scope, const GStr& header, const char* body, size_t length);

 private:
  const char* _data;
  size_t _length;
  GStr _boundary;
  ZenItem* _output = nullptr;
  const GStr* _output_name = nullptr;
};
