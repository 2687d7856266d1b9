// The operators on two values. Each operator is a table of rows (the types
// of its operands and what it computes), walked by one loop; a pair of types
// without a row fails with the operator's message.
#include <algorithm>
#include <cmath>
#include <new>
#include <span>
#include <string_view>
#include <typeinfo>

#include "common/base/datetime.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "common/base/zenobj.h"
#include "common/base/zenregexp.h"
#include "common/page/zenlexer.h"
#include "common/page/zenops.h"
#include "common/page/zenops_numbers.h"
#include "common/page/zenops_support.h"
#include "platform/saturate.h"

namespace {

// What one list element costs, for the size limit of lists.
constexpr size_t kListElementBytes = sizeof(ZenItem) + sizeof(refptr<ZenItem>);

// A row's operand type that takes any type.
constexpr int kAnyType = -1;

// What an operator computes: a new payload, or the text of its failure.
struct Outcome {
  // Null on failure and whenever an action has no value to give; Apply then puts a fresh payload
  // into the result, so the result never goes out without one.
  refptr<ZenItemData> value;
  // Empty means success. Apply attaches it after the value is set, and only when it is not empty.
  GStr error;
};

// One line of an operator's table. Types must match exactly or be kAnyType, and the first fitting
// row wins, so a row with kAnyType has to stand after any narrower row for the same left type. The
// actions capture nothing, which is what lets a lambda be stored as a plain function pointer.
struct ArithmeticRow {
  int left;
  int right;
  Outcome (*action)(const ZenItem& left, const ZenItem& right);
};

// For failures that depend on the values, such as a zero divisor. A wrong pair of types never gets
// this far, since no row is chosen for it.
Outcome Fails(const char* text) { return Outcome{nullptr, text}; }
Outcome NumberValue(double value, int precision) { return Outcome{ZenItemData::NewNumber(value, precision), {}}; }
Outcome NumberValue(ZenNumberResult result) { return NumberValue(result.number, result.precision); }
Outcome IntegerValue(int value) { return NumberValue(value, 0); }
Outcome BoolValue(bool value) { return Outcome{ZenItemData::NewBool(value), {}}; }
// The length is passed along, so the text needs no terminating NUL and may be a view cut out of
// the middle of an operand.
Outcome TextValue(std::string_view text) {
  return Outcome{ZenItemData::NewString(text.data(), static_cast<long>(text.size())), {}};
}
Outcome BinaryValue(std::string_view bytes) {
  return Outcome{ZenItemData::NewBinary(bytes.data(), static_cast<long>(bytes.size())), {}};
}
// A pattern put together from two operands may not compile. The exception this raises leaves the
// action and is turned into an error on the result by Apply.
Outcome RegexpValue(const GStr& pattern, const GStr& flags) {
  refptr<ZenItemData> value = new ZenItemData;
  value->SetRegexp(pattern, flags);
  return Outcome{value, {}};
}
// digits is the precision of the datetime operand, so moving a datetime by some days keeps the
// precision it had.
Outcome DateTimeValue(double days, int digits) {
  GDateTime moved;
  moved.SetDays(days, digits);
  return Outcome{ZenItemData::NewDateTime(moved), {}};
}

double Number(const ZenItem& item) { return item.AsDouble(); }
int Integer(const ZenItem& item) { return platform::SaturateToInt32(item.AsDouble()); }
// A handle without a payload counts as precision 0.
int Precision(const ZenItem& item) { return item.GetData() ? item.GetData()->Precision() : 0; }
// A handle without a payload reads as empty text. The view owns no bytes, so use it only while the
// operand and its payload are alive and unchanged.
std::string_view Text(const ZenItem& item) { return item.GetData() ? item.GetData()->AsString().view() : std::string_view(); }
// No check for null: call it only where the type is known to be ZEN_DATETIME, as in the rows and
// the comparison chosen by that type. Regexp below has the same precondition.
const GDateTime& DateTime(const ZenItem& item) { return *item.GetData()->GetDateTime(); }
const ZenRegexp& Regexp(const ZenItem& item) { return *item.GetRegexp(); }

// text repeated count times (none for a count below 1).
GStr Repeated(std::string_view text, int count) {
  // The empty text must be turned away here, not only for speed: with a total of 0 the doubling
  // loop below would never end, since 0 * 2 <= 0 holds forever. A count below 1 must not reach the
  // conversion to size_t.
  if (count < 1 || text.empty()) return GStr();
  // The product is formed as a double, so it cannot wrap around before it is checked, and the
  // check comes before any memory is reserved.
  CheckValueBytes(static_cast<double>(text.size()) * count);
  // Doubles what is there, then tops it up: few copies of many bytes.
  const size_t total = text.size() * static_cast<size_t>(count);
  // "ab" taken 5 times has a total of 10: the text grows from 2 to 4 to 8 bytes, stops because 16
  // is more than 10, and the last append adds the 2 bytes still lacking.
  std::string repeated;
  // With the full size reserved, the buffer stays where it is while the string is appended to
  // itself.
  repeated.reserve(total);
  repeated.append(text);
  while (repeated.size() * 2 <= total) repeated.append(repeated.data(), repeated.size());
  // What is lacking is always less than what is there, because the loop ended with twice the size
  // above the total; so the source range is long enough.
  repeated.append(repeated.data(), total - repeated.size());
  return GStr(repeated);
}

// Works on bytes and serves strings, binaries and regular expression patterns alike. The sizes are
// added as doubles for the limit check, before memory is reserved.
GStr Joined(std::string_view a, std::string_view b) {
  CheckValueBytes(static_cast<double>(a.size()) + static_cast<double>(b.size()));
  std::string joined;
  joined.reserve(a.size() + b.size());
  joined.append(a).append(b);
  return GStr(joined);
}

// A deep copy of a list or hash payload whose elements share their payloads.
refptr<ZenItemData> ContainerCopy(const ZenItem& item) { return new ZenItemData(*item.GetData()); }

// Calls each(element) for the elements of a list or the entry values of a
// hash; any other value is its own single element.
template <class F>
void ForEachElement(const ZenItem& item, F&& each) {
  // A handle without a payload is neither list nor hash and is passed to each once, as itself.
  const ZenItemData* data = item.GetData();
  if (const ZenList* list = data ? data->GetList() : nullptr) {
    for (int i = 0; i < list->Count(); ++i) each(*list->At(i));
  } else if (const ZenHash* hash = data ? data->GetHash() : nullptr) {
    ZenHash::Walker walk(*hash);
    for (const GVarNode* node = walk.Next(); node; node = walk.Next()) {
      // A node without an item is skipped, so each can rely on getting a real handle.
      if (node->GetItem()) each(*node->GetItem());
    }
  } else {
    each(item);
  }
}

// ---- Add ----

const ArithmeticRow kAddRows[] = {
    {ZEN_NUMBER, ZEN_NUMBER,
     [](const ZenItem& l, const ZenItem& r) {
       return NumberValue(ZenNumberOps::Add(Number(l), Precision(l), Number(r), Precision(r)));
     }},
    {ZEN_STRING, ZEN_STRING, [](const ZenItem& l, const ZenItem& r) { return TextValue(Joined(Text(l), Text(r)).view()); }},
    {ZEN_DATETIME, ZEN_NUMBER,
     [](const ZenItem& l, const ZenItem& r) { return DateTimeValue(DateTime(l).ToDays() + Number(r), Precision(l)); }},
    {ZEN_LIST, ZEN_LIST,
     [](const ZenItem& l, const ZenItem& r) {
       // Counts only the handle and the pointer to it for each element; the payloads are shared
       // with the operands and add nothing here.
       CheckValueBytes(static_cast<double>(l.GetList()->Count() + r.GetList()->Count()) * kListElementBytes);
       // The left operand must stay as it is, so the sum starts from a copy. This also makes
       // adding a list to itself work: the loop reads the operand's list, whose count does not
       // grow as the sum does.
       refptr<ZenItemData> sum = ContainerCopy(l);
       const ZenList& right = *r.GetList();
       for (int i = 0; i < right.Count(); ++i) sum->ListAdd(*right.At(i), right.At(i)->GetName(), false);
       return Outcome{sum, {}};
     }},
    {ZEN_BINARY, ZEN_BINARY, [](const ZenItem& l, const ZenItem& r) { return BinaryValue(Joined(Text(l), Text(r)).view()); }},
    {ZEN_HASH, ZEN_HASH,
     [](const ZenItem& l, const ZenItem& r) {
       // The left entries are copied first and the right ones set afterwards, so for a key present
       // in both, the right operand's value is the one set last.
       refptr<ZenItemData> sum = ContainerCopy(l);
       ZenHash::Walker walk(*r.GetData()->GetHash());
       for (const GVarNode* node = walk.Next(); node; node = walk.Next()) {
         const ZenItem* value = node->GetItem();
         // Each entry gets a handle of its own that shares the payload, so the sum never holds a
         // handle belonging to the right operand. An entry without a payload is given a fresh one.
         refptr<ZenItem> entry = new ZenItem(value && value->GetData() ? value->GetData() : new ZenItemData);
         sum->HashSet(entry.get(), node->GetName());
       }
       return Outcome{sum, {}};
     }},
    {ZEN_REGEXP, ZEN_STRING,
     [](const ZenItem& l, const ZenItem& r) {
       // The string is joined on as pattern source, not as literal text: characters with a meaning
       // in patterns keep it. The flags stay those of the left operand.
       return RegexpValue(Joined(Regexp(l).GetPattern().view(), Text(r)), Regexp(l).GetFlags());
     }},
    {ZEN_REGEXP, ZEN_REGEXP,
     [](const ZenItem& l, const ZenItem& r) {
       // The right operand's flags are dropped; only its pattern is taken over.
       return RegexpValue(Joined(Regexp(l).GetPattern().view(), Regexp(r).GetPattern().view()), Regexp(l).GetFlags());
     }},
};

// ---- Subtract ----

// A copy of a list or hash without the first element equal to each of the
// given elements (a hash matches entry values, not keys).
Outcome Without(const ZenItem& l, const ZenItem& r) {
  // Removal works on the copy while ForEachElement walks the right operand, so subtracting a list
  // from itself does not disturb the walk. [1,2,1,3] - [1] gives [2,1,3], and [1,2,1,3] - [1,1]
  // gives [2,3], since each given element removes one match.
  refptr<ZenItemData> rest = ContainerCopy(l);
  ForEachElement(r, [&rest](const ZenItem& element) {
    if (ZenList* list = rest->GetList()) {
      const int at = list->FindValue(element);
      // A negative position means no match; subtracting something that is not there is no error.
      if (at >= 0) rest->RemoveAt(at);
    } else {
      // Only the list and hash rows use this function, so a payload that is not a list is a hash.
      rest->GetHash()->RemoveValue(element);
    }
  });
  return Outcome{rest, {}};
}

// Lists and hashes take a right operand of any type: a list or hash stands for its elements,
// anything else for the one element to remove. So [1,2] - 2 gives [1].
const ArithmeticRow kSubtractRows[] = {
    {ZEN_NUMBER, ZEN_NUMBER,
     [](const ZenItem& l, const ZenItem& r) {
       return NumberValue(ZenNumberOps::Subtract(Number(l), Precision(l), Number(r), Precision(r)));
     }},
    {ZEN_STRING, ZEN_STRING,
     [](const ZenItem& l, const ZenItem& r) {
       // Removes only the first occurrence: "banana" - "an" finds it at 1 and joins "b" and "ana"
       // to "bana". An empty right operand is found at 0 and removes nothing.
       const std::string_view text = Text(l);
       const size_t at = text.find(Text(r));
       if (at == std::string_view::npos) return TextValue(text);
       GStr rest(text.substr(0, at));
       rest += GStr(text.substr(at + Text(r).size()));
       return TextValue(rest.view());
     }},
    {ZEN_DATETIME, ZEN_NUMBER,
     [](const ZenItem& l, const ZenItem& r) { return DateTimeValue(DateTime(l).ToDays() - Number(r), Precision(l)); }},
    {ZEN_DATETIME, ZEN_DATETIME,
     [](const ZenItem& l, const ZenItem& r) {
       // Rounded to whole ten-thousandths of a second.
       const double difference = DateTime(l).ToDays() - DateTime(r).ToDays();
       // The result is in days. 86400 * 10000 = 864000000 units make one day, so a difference of
       // 0.5 becomes 432000000 units and 0.5 again, while the noise of subtracting two large
       // doubles is rounded away.
       return NumberValue(std::floor(difference * 86400.0 * 10000.0 + 0.5) / 864000000.0,
                          ZenItemData::kDefaultPrecision);
     }},
    {ZEN_LIST, kAnyType, Without},
    {ZEN_HASH, kAnyType, Without},
};

// ---- Multiply ----

const ArithmeticRow kMultiplyRows[] = {
    {ZEN_NUMBER, ZEN_NUMBER,
     [](const ZenItem& l, const ZenItem& r) {
       return NumberValue(ZenNumberOps::Multiply(Number(l), Precision(l), Number(r), Precision(r)));
     }},
    {ZEN_STRING, ZEN_NUMBER,
     [](const ZenItem& l, const ZenItem& r) { return TextValue(Repeated(Text(l), r.AsNumber()).view()); }},
    {ZEN_LIST, ZEN_NUMBER,
     [](const ZenItem& l, const ZenItem& r) {
       // A count below 1 gives an empty list, not an error.
       const int count = r.AsNumber();
       const ZenList& list = *l.GetList();
       refptr<ZenItemData> repeated = ZenItemData::NewList();
       if (count > 0) {
         // Must come before the integer product in Reserve; here the first factor is a double, so
         // this product cannot overflow an int.
         CheckValueBytes(static_cast<double>(list.Count()) * count * kListElementBytes);
         repeated->GetList()->Reserve(list.Count() * count);
         // Repeats the list as a whole: [1,2] * 2 is [1,2,1,2], not [1,1,2,2].
         for (int n = 0; n < count; ++n) {
           for (int i = 0; i < list.Count(); ++i) repeated->ListAdd(*list.At(i), list.At(i)->GetName(), true);
         }
       }
       return Outcome{repeated, {}};
     }},
    {ZEN_BINARY, ZEN_NUMBER,
     [](const ZenItem& l, const ZenItem& r) { return BinaryValue(Repeated(Text(l), r.AsNumber()).view()); }},
    {ZEN_REGEXP, ZEN_NUMBER,
     [](const ZenItem& l, const ZenItem& r) {
       // The pattern source is repeated without grouping: a|b taken twice is a|ba|b. The flags are
       // kept.
       return RegexpValue(Repeated(Regexp(l).GetPattern().view(), r.AsNumber()), Regexp(l).GetFlags());
     }},
};

// ---- Divide and Modulo ----

const ArithmeticRow kDivideRows[] = {
    {ZEN_NUMBER, ZEN_NUMBER,
     [](const ZenItem& l, const ZenItem& r) {
       ZenNumberResult quotient;
       // Divide returns false for a divisor it cannot use, and quotient is read only after it
       // returned true.
       if (!ZenNumberOps::Divide(Number(l), Number(r), &quotient)) return Fails("Division by zero");
       return NumberValue(quotient);
     }},
};

const ArithmeticRow kModuloRows[] = {
    {ZEN_NUMBER, ZEN_NUMBER,
     [](const ZenItem& l, const ZenItem& r) {
       int remainder = 0;
       // The operands are brought to integers by ModuloOperand, not by Integer as in the shift and
       // bitwise rows.
       if (!ZenNumberOps::Remainder(ZenNumberOps::ModuloOperand(Number(l)), ZenNumberOps::ModuloOperand(Number(r)),
                                    &remainder)) {
         return Fails("Modulus by zero");
       }
       return IntegerValue(remainder);
     }},
};

// ---- Shifts ----

// The shift count of an integer shift: the low five bits.
int ShiftCount(const ZenItem& item) { return Integer(item) & 31; }

const ArithmeticRow kShiftLeftRows[] = {
    {ZEN_NUMBER, ZEN_NUMBER,
     [](const ZenItem& l, const ZenItem& r) {
       // The shift is done unsigned, so bits pushed out at the top are simply lost. The count is
       // masked: 1 << 33 shifts by 33 & 31 = 1 and gives 2, and a count of -1 shifts by 31.
       return IntegerValue(static_cast<int>(static_cast<uint32_t>(Integer(l)) << ShiftCount(r)));
     }},
    {ZEN_STRING, ZEN_NUMBER,
     [](const ZenItem& l, const ZenItem& r) {
       // Drops the first n characters; a negative n, or one past the end,
       // leaves nothing.
       const std::string_view text = Text(l);
       const int n = Integer(r);
       // "abcdef" << 2 gives "cdef". An n equal to the length goes on to substr, which gives the
       // empty text there.
       if (n < 0 || static_cast<size_t>(n) > text.size()) return TextValue({});
       return TextValue(text.substr(static_cast<size_t>(n)));
     }},
};

// The number row shifts a signed int, so the sign is kept: -8 >> 1 is -4.
const ArithmeticRow kShiftRightRows[] = {
    {ZEN_NUMBER, ZEN_NUMBER, [](const ZenItem& l, const ZenItem& r) { return IntegerValue(Integer(l) >> ShiftCount(r)); }},
    {ZEN_STRING, ZEN_NUMBER,
     [](const ZenItem& l, const ZenItem& r) {
       // Drops the last n characters; a negative n drops none, one past the
       // end leaves nothing.
       const std::string_view text = Text(l);
       const int n = Integer(r);
       // Has to stand before the conversion to size_t below, where a negative n would turn into a
       // huge one and leave nothing instead of the whole text. "abcdef" >> 2 gives "abcd".
       if (n < 0) return TextValue(text);
       if (static_cast<size_t>(n) > text.size()) return TextValue({});
       return TextValue(text.substr(0, text.size() - static_cast<size_t>(n)));
     }},
};

// ---- Bitwise and logical ----

// The characters of text that occur (or do not occur) in set, in order.
GStr Filtered(std::string_view text, std::string_view set, bool occurring) {
  // Tests each byte of text on its own, so repeated characters stay repeated: "banana" filtered by
  // "an" keeps "anana". With an empty set nothing occurs, so the result is empty or the whole
  // text, depending on occurring.
  GStr kept;
  for (const char c : text) {
    if ((set.find(c) != std::string_view::npos) == occurring) kept += c;
  }
  return kept;
}

const ArithmeticRow kBitAndRows[] = {
    {ZEN_BOOL, ZEN_BOOL, [](const ZenItem& l, const ZenItem& r) { return BoolValue(l.AsBool() && r.AsBool()); }},
    {ZEN_NUMBER, ZEN_NUMBER, [](const ZenItem& l, const ZenItem& r) { return IntegerValue(Integer(l) & Integer(r)); }},
    {ZEN_STRING, ZEN_STRING,
     [](const ZenItem& l, const ZenItem& r) { return TextValue(Filtered(Text(l), Text(r), true).view()); }},
};

const ArithmeticRow kBitOrRows[] = {
    {ZEN_BOOL, ZEN_BOOL, [](const ZenItem& l, const ZenItem& r) { return BoolValue(l.AsBool() || r.AsBool()); }},
    {ZEN_NUMBER, ZEN_NUMBER, [](const ZenItem& l, const ZenItem& r) { return IntegerValue(Integer(l) | Integer(r)); }},
    {ZEN_STRING, ZEN_STRING,
     [](const ZenItem& l, const ZenItem& r) {
       // The left text in full, then those characters of the right one it lacks: "abc" | "cdd"
       // gives "abcdd". The temporaries behind the views live until the end of the whole
       // expression, so keep these calls nested rather than storing a view.
       return TextValue(Joined(Text(l), Filtered(Text(r), Text(l), false).view()).view());
     }},
};

const ArithmeticRow kBitXorRows[] = {
    {ZEN_BOOL, ZEN_BOOL, [](const ZenItem& l, const ZenItem& r) { return BoolValue(l.AsBool() != r.AsBool()); }},
    {ZEN_NUMBER, ZEN_NUMBER, [](const ZenItem& l, const ZenItem& r) { return IntegerValue(Integer(l) ^ Integer(r)); }},
    {ZEN_STRING, ZEN_STRING,
     [](const ZenItem& l, const ZenItem& r) {
       // The characters found on one side only, the left ones first: "abc" ^ "bcd" gives "ad".
       return TextValue(
           Joined(Filtered(Text(l), Text(r), false).view(), Filtered(Text(r), Text(l), false).view()).view());
     }},
};

// Bools only: numbers are not taken as truth values, so a number on either side ends in the
// operator's type failure.
const ArithmeticRow kLogicalAndRows[] = {
    {ZEN_BOOL, ZEN_BOOL,
     [](const ZenItem& l, const ZenItem& r) { return BoolValue(ZenNumberOps::And(l.AsBool(), r.AsBool())); }},
};

const ArithmeticRow kLogicalOrRows[] = {
    {ZEN_BOOL, ZEN_BOOL,
     [](const ZenItem& l, const ZenItem& r) { return BoolValue(ZenNumberOps::Or(l.AsBool(), r.AsBool())); }},
};

// The one loop of every operator: the first row whose types fit computes
// result; no fitting row is the failure text (with the type names).
ZenItem& Apply(std::span<const ArithmeticRow> rows, const char* failure, ZenItem& result, const ZenItem& left,
               const ZenItem& right) {
  const ZenSpan span = ZenSpan::Between(left, right);
  // A computed value belongs to no variable, so the result must not carry a name that a following
  // assignment could use as its target.
  result.SetName(GStr());
  const auto fits = [&](const ArithmeticRow& row) {
    return (row.left == kAnyType || row.left == left.Type()) && (row.right == kAnyType || row.right == right.Type());
  };
  const auto row = std::find_if(rows.begin(), rows.end(), fits);
  if (row == rows.end()) {
    result.SetData(new ZenItemData);
    // failure must hold exactly two string conversions, for the left and then the right type name;
    // their %.64s limits each name to 64 characters.
    result.SetErrorText(GStr::Printf(failure, left.TypeName(), right.TypeName()));
  } else {
    // Covers the action and the storing of its value. Exceptions other than the two caught here
    // pass on to the caller.
    try {
      Outcome outcome = row->action(left, right);
      result.SetData(outcome.value ? outcome.value.get() : new ZenItemData);
      if (!outcome.error.IsEmpty()) result.SetErrorText(outcome.error);
    } catch (const std::bad_alloc&) {
      result.SetData(new ZenItemData);
      AttachOutOfMemory(result);
    } catch (GFatalExc* e) {
      // A regular expression built by the operator that does not compile.
      GExcHolder hold(e);
      e->Handled();
      result.SetData(new ZenItemData);
      // Hands on the exception's own message, whereas failures found by an operator are attached
      // as text.
      result.SetError(e->GetMessage());
    }
  }
  // Reached by success and by each failure handled above, so an error always has the span of both
  // operands.
  span.WriteOn(result);
  return result;
}

// The value an undefined left operand of += or -= starts from: the neutral
// value of the right operand's type, where it has one.
refptr<ZenItem> InPlaceStart(const ZenItem& right, bool with_binary) {
  // An undefined x with x += 5 starts from 0 and gives 5; x -= 5 gives -5. Types without a neutral
  // value, such as bool or datetime, return null, and the operator then fails on the undefined
  // left operand.
  switch (right.Type()) {
    case ZEN_NUMBER: return ZenItem::Number(0, 0);
    case ZEN_STRING: return ZenItem::String(GStr());
    case ZEN_LIST: return ZenItem::List();
    case ZEN_HASH: return new ZenItem(ZenItemData::NewHash());
    case ZEN_BINARY:
      // Only for +=: subtraction has no row for binaries, so without a start value its failure
      // names the undefined operand's type.
      if (with_binary) return new ZenItem(ZenItemData::NewBinary(nullptr, 0));
      break;
    default: break;
  }
  return nullptr;
}

// Add or Subtract, with the in-place start value.
ZenItem& ApplyInPlace(std::span<const ArithmeticRow> rows, const char* failure, ZenItem& result, const ZenItem& left,
                      const ZenItem& right, bool in_place, bool with_binary) {
  // Only the in-place forms are lenient. A plain undefined + 5 goes to the last line, finds no row
  // and fails. The payload check keeps a right operand without data out of InPlaceStart.
  if (in_place && left.Type() == ZEN_UNDEF && right.GetData()) {
    if (refptr<ZenItem> start = InPlaceStart(right, with_binary)) {
      ZenSpan::Of(left).WriteOn(*start);
      return Apply(rows, failure, result, *start, right);
    }
  }
  return Apply(rows, failure, result, left, right);
}

}  // namespace

// in_place only changes what an undefined left operand counts as; the sum still goes to result,
// and nothing is stored in a variable here.
ZenItem& ZenOps::Add(ZenItem& result, const ZenItem& left, const ZenItem& right, bool in_place) {
  return ApplyInPlace(kAddRows, "Cannot add %.64s and %.64s", result, left, right, in_place, true);
}

ZenItem& ZenOps::Subtract(ZenItem& result, const ZenItem& left, const ZenItem& right, bool in_place) {
  return ApplyInPlace(kSubtractRows, "Cannot subtract %.64s and %.64s", result, left, right, in_place, false);
}

ZenItem& ZenOps::Multiply(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return Apply(kMultiplyRows, "Cannot multiply %.64s with %.64s", result, left, right);
}

ZenItem& ZenOps::Divide(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return Apply(kDivideRows, "Cannot divide %.64s with %.64s", result, left, right);
}

ZenItem& ZenOps::Modulo(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return Apply(kModuloRows, "Cannot mod %.64s with %.64s", result, left, right);
}

ZenItem& ZenOps::ShiftLeft(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return Apply(kShiftLeftRows, "Cannot left-shift %.64s with %.64s", result, left, right);
}

ZenItem& ZenOps::ShiftRight(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return Apply(kShiftRightRows, "Cannot right-shift %.64s with %.64s", result, left, right);
}

ZenItem& ZenOps::BitAnd(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return Apply(kBitAndRows, "Cannot bitwise-and %.64s with %.64s", result, left, right);
}

ZenItem& ZenOps::BitOr(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return Apply(kBitOrRows, "Cannot bitwise-or %.64s with %.64s", result, left, right);
}

ZenItem& ZenOps::BitXor(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return Apply(kBitXorRows, "Cannot bitwise-xor %.64s with %.64s", result, left, right);
}

// Both operands arrive as finished values, so there is no short circuit at this level.
ZenItem& ZenOps::LogicalAnd(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return Apply(kLogicalAndRows, "Cannot do logical-and between %.64s and %.64s", result, left, right);
}

ZenItem& ZenOps::LogicalOr(ZenItem& result, const ZenItem& left, const ZenItem& right) {
  return Apply(kLogicalOrRows, "Cannot do logical-or between %.64s and %.64s", result, left, right);
}

namespace {

// ---- Compare ----

// How two values of one type order: below, equal or above 0; or the text of
// the failure when the type has no such order for the operator.
struct Ordering {
  int order;
  // Null when order is valid; when set, order is ignored and the comparison fails with this text.
  const char* error;
};

int Sign(double difference) { return difference < 0 ? -1 : difference > 0 ? 1 : 0; }

// Texts compare as unsigned bytes; a shorter prefix is smaller.
Ordering ByBytes(const ZenItem& l, const ZenItem& r, bool) {
  // Going through unsigned char makes byte 0xE9 sort after "z" even where char is signed. Also
  // used for binaries and regular expressions, through the text of their payload.
  const std::string_view a = Text(l);
  const std::string_view b = Text(r);
  const auto order = std::lexicographical_compare_three_way(
      a.begin(), a.end(), b.begin(), b.end(),
      [](char x, char y) { return static_cast<unsigned char>(x) <=> static_cast<unsigned char>(y); });
  return {order < 0 ? -1 : order > 0 ? 1 : 0, nullptr};
}

// Uses the exact difference, without the rounding of datetime subtraction: two datetimes less than
// half of a ten-thousandth of a second apart are unequal here although their difference comes out
// as 0.
Ordering ByDays(const ZenItem& l, const ZenItem& r, bool) {
  return {Sign(DateTime(l).ToDays() - DateTime(r).ToDays()), nullptr};
}

// Containers and objects are only equal or not.
Ordering ListEquality(const ZenItem& l, const ZenItem& r, bool equality) {
  if (!equality) return {0, "Relative comparision for lists is not supported!"};
  // 1 only stands for "not equal". Relative operators were turned away above, so it is never read
  // as "greater".
  return {l.Equals(r) ? 0 : 1, nullptr};
}
Ordering HashEquality(const ZenItem& l, const ZenItem& r, bool equality) {
  if (!equality) return {0, "Relative comparision for hashes is not supported!"};
  return {l.Equals(r) ? 0 : 1, nullptr};
}
Ordering ObjectEquality(const ZenItem& l, const ZenItem& r, bool equality) {
  if (!equality) return {0, "Relative comparision makes no sense for objects!"};
  const ZenObj* a = l.GetData()->GetObject();
  const ZenObj* b = r.GetData()->GetObject();
  // The same object, or two null pointers, are equal without asking. IsEqual is called only when
  // both objects exist and have the same class.
  const bool equal = a == b || (a && b && typeid(*a) == typeid(*b) && a->IsEqual(*b));
  return {equal ? 0 : 1, nullptr};
}

// A type's order; none for numbers and bools, which compare by the number
// rule (ZenNumberOps::CompareNumbers).
struct CompareRow {
  int type;
  // Null selects the number rule. That differs from having no row at all, which is a failure.
  Ordering (*order)(const ZenItem& left, const ZenItem& right, bool equality);
};

// Two undefined values order as equal for any operator, so the row ignores both operands. A type
// added here must also choose how to treat relative operators, by looking at equality as the list,
// hash and object rows do.
const CompareRow kCompareRows[] = {
    {ZEN_UNDEF, [](const ZenItem&, const ZenItem&, bool) { return Ordering{0, nullptr}; }},
    {ZEN_BOOL, nullptr},
    {ZEN_NUMBER, nullptr},
    {ZEN_STRING, ByBytes},
    {ZEN_DATETIME, ByDays},
    {ZEN_LIST, ListEquality},
    {ZEN_BINARY, ByBytes},
    {ZEN_OBJECT, ObjectEquality},
    {ZEN_HASH, HashEquality},
    {ZEN_REGEXP, ByBytes},
};

}  // namespace

ZenItem& ZenOps::Compare(ZenItem& result, const ZenItem& left, int op, const ZenItem& right) {
  const ZenSpan span = ZenSpan::Between(left, right);
  const bool equality = op == ZenToken::EQ || op == ZenToken::NE;
  const bool left_undef = left.Type() == ZEN_UNDEF;
  const bool right_undef = right.Type() == ZEN_UNDEF;
  // Set first, so that each failure below leaves false behind together with its error.
  result.SetBool(false);
  // Exactly one side undefined: == is false and != is true, whatever the other type is. With < and
  // the like the pair goes on to the type check and fails there.
  if (equality && left_undef != right_undef) {
    result.SetBool(op == ZenToken::NE);
  } else {
    const CompareRow* row = nullptr;
    if (left.Type() == right.Type()) {
      row = std::find_if(std::begin(kCompareRows), std::end(kCompareRows),
                         [&](const CompareRow& r) { return r.type == left.Type(); });
      // A type without a row is handled like two different types, with the same failure text.
      if (row == std::end(kCompareRows)) row = nullptr;
    }
    if (!row) {
      result.SetErrorText(GStr::Printf("Cannot logically compare %.64s and %.64s", left.TypeName(), right.TypeName()));
    } else if (!row->order) {
      result.SetBool(ZenNumberOps::CompareNumbers(op, left.AsDouble(), right.AsDouble()));
    } else {
      const Ordering ordering = row->order(left, right, equality);
      if (ordering.error) {
        result.SetErrorText(ordering.error);
      } else {
        // Holds gets only whether the left is below or above; neither means equal.
        result.SetBool(ZenNumberOps::Holds(op, ordering.order < 0, ordering.order > 0));
      }
    }
  }
  span.WriteOn(result);
  return result;
}
