// The value operations of the expression evaluator.
#include "common/page/zenops.h"

#include <charconv>
#include <string_view>

#include "common/base/datetime.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/strutil.h"
#include "common/base/zendata.h"
#include "common/base/zenobj.h"
#include "common/page/scope.h"
#include "common/page/zenlexer.h"
#include "common/page/zenops_numbers.h"
#include "common/page/zenops_support.h"

namespace {

// A token that is no look-ahead at all: what follows is not examined.
constexpr int kNoToken = 0;

constexpr char kNotAssignable[] =
    "Cannot perform assignment, because the left side expression contains\n"
    "an intermediate object that no longer is available! Please assign the\n"
    "intermediate object to a variable and use that on the left side instead.";

// The address of name: the one kept when it is that name's, else the name
// split into spare.
const GScopeStack::Address& AddressOf(const GStr& name, const GScopeStack::Address* kept,
                                      GScopeStack::Address& spare) {
  if (kept && kept->name.view() == name.view()) return *kept;
  spare = GScopeStack::Split(name);
  return spare;
}

// A new undef payload for the handle; the name stays.
void MakeUndef(ZenItem& item) { item.SetData(new ZenItemData); }

// The handle reaches an element along path: it shares the element's payload
// (a new undef one for no element or no payload, as for an assignment
// target), takes the path as its name and the result span.
ZenItem& Reach(ZenItem& item, const ZenItem* element, const GStr& path, const ZenSpan& result) {
  if (element && element->GetData()) {
    item.SetData(element->GetData());
  } else {
    MakeUndef(item);
  }
  // A variable read keeps the name it was read under, which is already
  // lower-case: only another name is set (and lower-cased).
  if (!item.HasName() || item.GetName() != path) item.SetName(path);
  result.WriteOn(item);
  return item;
}

// Runs a variable lookup, store or property read; an engine exception it
// raises is attached to item. False when one was raised.
template <class F>
bool Guarded(ZenItem& item, F&& operation) {
  try {
    operation();
    return true;
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    item.SetError(e->GetMessage());
    return false;
  }
}

// Whether a missing element of the handle's value is an error: never before
// "+=" or "-=" (assign 2); as the lexer says when it decides; otherwise only
// for a named handle whose scope (the one its name's prefix before ":"
// names, else the top scope) is strict. A scope that cannot be found counts
// as not strict.
bool IsMemberError(const ZenItem& item, int assign, int strictness) {
  if (assign == 2) return false;
  if (strictness != 0) return strictness > 0;
  if (!item.HasName()) return false;
  const GScopeStack* request = GScopeStack::Current();
  if (!request) return false;
  const GStr& name = item.GetName();
  const long colon = name.Find(':');
  // Scope names are lower-case; the request compares them exactly.
  GStr scope_name = colon > 0 ? name.Left(static_cast<size_t>(colon)) : GStr(".");
  scope_name.MakeLower();
  const GScope* scope = request->FindScope(scope_name);
  return scope && scope->IsStrict();
}

// The result of accessing a missing element: a new undef payload named by
// the path, with the error attached when the member-error rule makes it one.
ZenItem& MissingMember(ZenItem& item, const GStr& path, int assign, const ZenLexer& lexer, const GStr& error,
                       const ZenSpan& result) {
  const bool is_error = IsMemberError(item, assign, lexer.GetLookupStrictness());
  Reach(item, nullptr, path, result);
  if (is_error) item.SetErrorText(error);
  return item;
}

// An error about the value itself, shown between the value and what follows.
ZenItem& ValueError(ZenItem& item, const ZenSpan& gap, const GStr& error) {
  gap.WriteOn(item);
  item.SetErrorText(error);
  return item;
}

// The handle's path extended by a component: "name.component", or the
// component alone for a handle without a name.
GStr PathOf(const ZenItem& item, const GStr& component) {
  GStr path = item.GetName();
  if (!path.IsEmpty()) path += '.';
  path += component;
  return path;
}

// A list position as a path component: "#" and the decimal number.
GStr PositionComponent(int position) {
  char text[16] = "#";
  const std::to_chars_result written = std::to_chars(text + 1, text + sizeof text, position);
  return GStr(text, static_cast<size_t>(written.ptr - text));
}

// A key as a path component: ".", "#" and "\" escaped with "\".
GStr KeyComponent(const ZenItem& key) {
  GStr text = key.GetCStr();
  EscapeChars(text, ".#\\", '\\');
  return text;
}

// The error text about a handle: named (its name, then args) for a handle
// with a name, unnamed (args only) for one without.
template <class... Args>
GStr NamedText(const ZenItem& item, const char* named, const char* unnamed, const Args&... args) {
  const GStr& name = item.GetName();
  if (!name.IsEmpty()) return GStr::Printf(named, name.c_str(), args...);
  if constexpr (sizeof...(Args) == 0) {
    return GStr(unnamed);
  } else {
    return GStr::Printf(unnamed, args...);
  }
}

// The error text of a position outside the value (the number comes before
// the name here).
GStr InvalidIndexText(const ZenItem& item, int position) {
  return item.GetName().IsEmpty()
             ? GStr::Printf("Array index %d is not valid", position)
             : GStr::Printf("Array index %d is not valid for array '%s'", position, item.GetName().c_str());
}

}  // namespace

int ZenOps::NextIsAssign(int token, const ZenLexer& lexer) {
  if (token != kEndMarker) return token == '=' ? 1 : 0;
  const std::string_view text = lexer.GetText().view();
  const int end = lexer.GetTokenEnd();
  if (end < 0 || static_cast<size_t>(end) > text.size()) return 0;
  size_t i = static_cast<size_t>(end);
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  const std::string_view rest = text.substr(i);
  if (rest.starts_with("+=") || rest.starts_with("-=")) return 2;
  if (rest.starts_with('=') && !rest.starts_with("==")) return 1;
  return 0;
}

ZenItem& ZenOps::Resolve(ZenItem& item, int token, const ZenLexer& lexer) {
  const int assign = NextIsAssign(token, lexer);
  if (assign == 1) return item;
  return ResolveWith(item, assign == 2 ? -1 : lexer.GetLookupStrictness());
}

ZenItem& ZenOps::ResolveWith(ZenItem& item, int strictness, const GScopeStack::Address* address) {
  const ZenSpan span = ZenSpan::Of(item);
  const GStr name = item.GetName();
  GScopeStack* request = GScopeStack::Current();
  if (!request) {
    MakeUndef(item);
    span.WriteOn(item);
    item.SetErrorText("No active request found");
    return item;
  }
  refptr<ZenItem> found;
  Guarded(item, [&] {
    GScopeStack::Address spare;
    found = request->GetAddressed(AddressOf(name, address, spare), strictness);
  });
  return Reach(item, found.get(), name, span);
}

ZenItem& ZenOps::Indirect(ZenItem& item, int token, const ZenLexer& lexer) {
  if (item.Type() == ZEN_IDENTIFIER) {
    Resolve(item, kNoToken, lexer);
    if (item.GetError()) return item;
  }
  if (item.Type() != ZEN_STRING) {
    item.SetErrorText("Indirection must be a string!");
    return item;
  }
  item.SetName(item.GetCStr());
  return Resolve(item, token, lexer);
}

ZenItem& ZenOps::Index(ZenItem& item, const ZenItem& index, int token, const ZenLexer& lexer) {
  const ZenSpan own = ZenSpan::Of(item);
  const ZenSpan at = ZenSpan::Of(index);
  const ZenSpan result{own.start, at.end, at.lines};
  const ZenSpan gap{own.end, at.start, own.lines};
  if (!item.GetData() || (!item.HasName() && item.Type() != ZEN_LIST)) {
    return ValueError(item, gap, GStr("Datatype ") + item.TypeName() + " has no members for array-operation");
  }
  if (item.Type() == ZEN_HASH) return ValueError(item, gap, "Hash cannot be accessed with array syntax");
  const bool numeric = index.Type() == ZEN_NUMBER;
  const int position = index.AsNumber();
  const GStr path = PathOf(item, numeric ? PositionComponent(position) : KeyComponent(index));
  const int assign = NextIsAssign(token, lexer);
  if (assign == 1) return Reach(item, nullptr, path, result);
  if ((item.Type() == ZEN_STRING || item.Type() == ZEN_BINARY) && numeric) {
    // A string or binary by position: the character (or byte) there, of the
    // same type; a position outside follows the member-error rule.
    const std::string_view bytes = item.GetData()->AsString().view();
    if (position < 0 || static_cast<size_t>(position) >= bytes.size()) {
      return MissingMember(item, path, assign, lexer, InvalidIndexText(item, position), result);
    }
    const char* at = bytes.data() + position;
    item.SetData(item.Type() == ZEN_STRING ? ZenItemData::NewString(at, 1) : ZenItemData::NewBinary(at, 1));
    item.SetName(path);
    result.WriteOn(item);
    return item;
  }
  if (item.Type() != ZEN_LIST) {
    return MissingMember(item, path, assign, lexer,
                         NamedText(item, "Variable '%s' is not an array", "Variable is not an array"), result);
  }
  refptr<ZenItem> element;
  if (numeric) {
    element = item.GetListItem(position);
    if (!element) {
      return MissingMember(item, path, assign, lexer, InvalidIndexText(item, position), result);
    }
  } else if (index.Type() == ZEN_STRING) {
    const GStr key = index.GetCStr();
    element = item.GetNamedItem(key);
    if (!element) {
      return MissingMember(item, path, assign, lexer,
                           NamedText(item, "Array '%s' has no member named '%s'", "Array has no member named '%s'",
                                     key.c_str()),
                           result);
    }
  } else {
    item.SetErrorText(GStr::Printf("Cannot index list with %s", index.TypeName()));
  }
  return Reach(item, element.get(), path, result);
}

ZenItem& ZenOps::Property(ZenItem& item, const ZenItem& member, int token, const ZenLexer& lexer) {
  const ZenSpan own = ZenSpan::Of(item);
  const ZenSpan at = ZenSpan::Of(member);
  const ZenSpan result{own.start, at.end, own.lines};
  const int type = item.Type();
  if (!item.GetData() || (!item.HasName() && type != ZEN_LIST && type != ZEN_OBJECT)) {
    return ValueError(item, ZenSpan{own.end, at.start, own.lines},
                      GStr("Datatype ") + item.TypeName() + " has no members for dot-access");
  }
  const GStr& name = member.GetName();
  const GStr path = PathOf(item, name);
  const int assign = NextIsAssign(token, lexer);
  if (assign == 1) return Reach(item, nullptr, path, result);
  if (type == ZEN_OBJECT) {
    const refptr<ZenObj> object = item.GetData()->GetObject();
    refptr<ZenItemData> value;
    const bool read = object && Guarded(item, [&] { value = object->GetPropertyValue(name); });
    MakeUndef(item);
    item.SetName(path);
    if (!object) {
      at.WriteOn(item);
      item.SetErrorText("Cannot evaluate property for null object");
    } else if (read && !value) {
      at.WriteOn(item);
      item.SetErrorText(GStr::Printf("Unknown property '%s'", name.c_str()));
    } else if (value) {
      item.SetData(value.get());
      result.WriteOn(item);
    }
    return item;
  }
  refptr<ZenItem> element = item.GetNamedItem(name);
  if (element) return Reach(item, element.get(), path, result);
  return MissingMember(item, path, assign, lexer,
                       NamedText(item, "Variable '%s' has no member named '%s'", "Variable has no member named '%s'",
                                 name.c_str()),
                       result);
}

ZenItem& ZenOps::HashAccess(ZenItem& item, const ZenItem& key, int token, const ZenLexer& lexer) {
  const ZenSpan own = ZenSpan::Of(item);
  const ZenSpan at = ZenSpan::Of(key);
  const ZenSpan result{own.start, at.end, at.lines};
  if (item.Type() != ZEN_HASH) {
    if (!item.HasName() || item.Type() != ZEN_UNDEF) {
      return ValueError(item, ZenSpan{own.end, at.start, own.lines},
                        GStr::Printf("Datatype %s cannot be accessed with hash syntax", item.TypeName()));
    }
    // A named undefined variable becomes an empty hash in its scope first.
    item.SetData(ZenItemData::NewHash());
    own.WriteOn(item);
    Assign(item, item);
    if (item.GetError()) return item;
  }
  const GStr path = PathOf(item, KeyComponent(key));
  const int assign = NextIsAssign(token, lexer);
  if (assign == 1) return Reach(item, nullptr, path, result);
  refptr<ZenItem> element;
  if (key.Type() != ZEN_STRING) {
    item.SetErrorText(GStr::Printf("Cannot index hash with %s", key.TypeName()));
  } else {
    GStr lowered = key.GetCStr();
    lowered.MakeLower();
    element = item.GetNamedItem(lowered);
    if (!element) {
      return MissingMember(
          item, path, assign, lexer,
          NamedText(item, "Hash '%s' has no item named '%s'", "Hash has no item named '%s'", lowered.c_str()), result);
    }
  }
  return Reach(item, element.get(), path, result);
}

ZenItem& ZenOps::Assign(ZenItem& item, const ZenItem& value, const GScopeStack::Address* address) {
  if (!item.HasName()) {
    item.SetErrorText(GStr("Cannot assign to non-variable ") + item.TypeName());
    return item;
  }
  const GStr name = item.GetName();
  if (name.view().starts_with(kZenTemporaryObject)) {
    item.SetErrorText(kNotAssignable);
    return item;
  }
  const ZenSpan own = ZenSpan::Of(item);
  const ZenSpan from = ZenSpan::Of(value);
  item.SetData(value.GetData());
  item.SetAttributes(own.start, from.end, own.lines);
  GScopeStack* request = GScopeStack::Current();
  if (!request) {
    item.SetErrorText("Assignment failed - no active request found");
    return item;
  }
  if (IdentifierLength(name.c_str(), true, true, true) != static_cast<int>(name.GetLength())) {
    item.SetErrorText(GStr::Printf("Assignment to '%s' is not a valid variable name!", name.c_str()));
    return item;
  }
  const refptr<ZenItem> copy = item.Copy();
  bool stored = true;
  const auto store = [&] {
    GScopeStack::Address spare;
    stored = request->SetAddressed(AddressOf(name, address, spare), copy.get());
  };
  if (Guarded(item, store) && !stored) {
    item.SetErrorText("Assignment failed - scope is not modifiable");
  }
  return item;
}

ZenItem& ZenOps::IncDec(ZenItem& item, int delta, const GScopeStack::Address* address) {
  const bool up = delta > 0;
  if (item.GetData() && !item.HasName()) {
    item.SetErrorText(up ? "Cannot increment a constant" : "Cannot decrement a constant");
    return item;
  }
  const ZenSpan own = ZenSpan::Of(item);
  switch (item.Type()) {
    case ZEN_UNDEF: item.SetData(ZenItemData::NewNumber(delta, 0)); break;
    case ZEN_NUMBER: {
      item.Unshare();
      ZenItemData* data = item.GetData();
      data->SetNumber(data->AsNumber() + delta, data->Precision());
      break;
    }
    case ZEN_DATETIME: {
      item.Unshare();
      ZenItemData* data = item.GetData();
      GDateTime moved;
      moved.SetDays(data->GetDateTime()->ToDays() + delta, 0);
      data->SetDateTime(moved);
      break;
    }
    default:
      item.SetErrorText(GStr::Printf("Cannot %srement %.64s", up ? "inc" : "dec", item.TypeName()));
      return item;
  }
  own.WriteOn(item);
  return Assign(item, item, address);
}

ZenItem& ZenOps::Negate(ZenItem& item, const ZenItem& operand) {
  const ZenSpan span = ZenSpan::Of(operand);
  if (operand.Type() == ZEN_NUMBER) {
    const ZenNumberResult negated = ZenNumberOps::Negate(operand.AsDouble(), operand.GetData()->Precision());
    item.SetNumber(negated.number, negated.precision);
  } else {
    item.SetErrorText(GStr("Cannot negate ") + operand.TypeName());
  }
  span.WriteOn(item);
  return item;
}

ZenItem& ZenOps::Not(ZenItem& item, const ZenItem& operand) {
  const ZenSpan span = ZenSpan::Of(operand);
  if (operand.Type() == ZEN_BOOL) {
    item.SetBool(ZenNumberOps::NotBool(operand.AsBool()));
  } else if (operand.Type() == ZEN_NUMBER) {
    const ZenNumberResult negation = ZenNumberOps::NotNumber(operand.AsDouble());
    item.SetNumber(negation.number, negation.precision);
  } else {
    item.SetErrorText(GStr("Cannot 'NOT' ") + operand.TypeName());
  }
  span.WriteOn(item);
  return item;
}
