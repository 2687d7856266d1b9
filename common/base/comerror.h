// The engine's side of failed component calls: the coded error S014 for a
// failed call and the clearing of VARIANTs the engine filled. Every layer
// that calls a component (the XML built-ins, the XML file objects, the
// automation bridge) raises its failures through here.
#pragma once

#include <optional>

#include "common/base/gstr.h"
#include "platform/com_variant.h"

// What the engine reports of a failed component call.
struct ComFailure {
  // The system text of the result; when the thread held an error object, a
  // line feed and the object's own description follow.
  GStr description;
  // The error object's source; none without an error object.
  std::optional<GStr> source;
  // The error object's own description (empty without one).
  GStr own_description;
};

// Describes the failed call's result, taking the thread's error object.
ComFailure DescribeComFailure(platform::HRESULT result);

// Throws S014 for a failed component call as a GFuncExc: "method" the member
// text, "code" the result in hexadecimal, "description" the result's text;
// when the thread has an error object, "objid" its source and its own
// description after the result's text, and the error's details "<source>:
// <own description>" (ComDetailText), where a component tells its cause
// (the XML library's messages with their file and line). Does not return.
[[noreturn]] void ComRaiseError(platform::HRESULT result, const char* method);

// A component's text as an error's details keep it: at most 1024 bytes, cut
// at a character's start and marked "..." when longer.
GStr ComDetailText(const GStr& text);

// Clears a VARIANT the engine filled, first the VARIANT it refers to when it
// is a by-reference VARIANT (whose block the engine allocated and frees
// here), or the array and its task-memory cell when it is a by-reference
// array of VARIANTs. Nothing for null; else VariantClear's result.
platform::HRESULT VariantClearDeep(platform::VARIANT* value);

// A VARIANT the engine fills, cleared with VariantClearDeep when it goes.
class OwnedVariant {
 public:
  OwnedVariant() { platform::VariantInit(&value_); }
  ~OwnedVariant() { VariantClearDeep(&value_); }
  OwnedVariant(const OwnedVariant&) = delete;
  OwnedVariant& operator=(const OwnedVariant&) = delete;
  platform::VARIANT& get() { return value_; }

 private:
  platform::VARIANT value_;
};
