// The loop scopes: GIterScope keeps a loop's counter, limits, conditions and
// the loop variable "iter"; GArrayIterScope walks the items of a list and
// GHashIterScope the entries of a hash, exposing the current element as
// variables. The loop tags make them, push them for the body and drive them
// with First and Next.
#pragma once

#include <cmath>
#include <limits>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "common/page/scope.h"

// The highest error level of the request at which a loop goes on.
inline constexpr int kLoopErrorLevel = 2;

class GIterScope : public GScope {
 public:
  // Where a loop's passes end by count: a count loop runs while the
  // counter is at most min_repeat (its count); a list or hash walk while it
  // is at most max_repeat, when max_repeat is not negative.
  enum class Limit { kMinRepeat, kMaxRepeat };

  GIterScope(const GStr& name, const GStr& alias, bool strict, bool read_only)
      : GScope(name, alias, strict, read_only) {}

  // Starts the loop: the counter becomes 1, "iter" becomes 1 unless it holds
  // a number, and the start condition decides (true when it is empty).
  virtual bool First();
  // Advances the loop: the counter grows by 1, "iter" becomes its number
  // truncated plus 1 (or the counter when it holds no number), and the
  // iteration condition decides.
  virtual bool Next();

  // Next of a scope that is a GIterScope itself (not a walk's), with the
  // usual step ("iter" advanced in place, no iteration condition) inline.
  bool NextCounted() {
    if (!itercond_.IsEmpty() || !AdvanceIterInPlace()) return GIterScope::Next();
    ++counter_;
    return true;
  }
  // Whether the counter allows another pass by limit.
  bool Allows(Limit limit) const {
    return limit == Limit::kMinRepeat ? counter_ <= min_repeat_ : max_repeat_ < 0 || counter_ <= max_repeat_;
  }

  int GetCounter() const { return counter_; }
  int GetMinRepeat() const { return min_repeat_; }
  int GetMaxRepeat() const { return max_repeat_; }
  void SetLimits(int min_repeat, int max_repeat) {
    min_repeat_ = min_repeat;
    max_repeat_ = max_repeat;
  }
  bool HasIterCond() const { return !itercond_.IsEmpty(); }
  // The start and iteration conditions: bool expressions, evaluated on
  // every use.
  void SetConditions(const GStr& initcond, const GStr& itercond) {
    initcond_ = initcond;
    itercond_ = itercond;
  }

 private:
  // The truth of a condition; an evaluation error is thrown logged, a value
  // that is not a bool is the running tag's syntax error with message
  // (false without a running tag).
  bool Holds(const GStr& condition, const char* message) const;
  // Next's step of "iter" when PeekIter's last find still holds and the
  // number there is this scope's alone: put in place; false otherwise.
  bool AdvanceIterInPlace() {
    // Where PeekIter found "iter" still holds while the table's version has
    // not moved (and the scope has no alias: PlainTable is null then).
    if (!iter_item_ || PlainTable() != iter_table_ || iter_table_->Version() != iter_version_) return false;
    ZenItemData* data = iter_item_->GetData();
    if (!data || data->Type() != ZEN_NUMBER || data->RefCount() != 1) return false;
    // A number this scope put there itself is whole: the next one follows
    // without rounding, whose conversions would take most of an empty
    // pass's time.
    const double current = data->AsNumber();
    const double next = current == iter_written_ ? iter_written_ + 1 : std::trunc(current) + 1;
    if (!data->ReplaceNumber(next, 0)) return false;
    iter_written_ = next;
    return true;
  }
  // Gives "iter" (stored: its current value, or null) the number value.
  void StoreIter(ZenItem* stored, double value);
  // The value of "iter" (see GScope::PeekVar), found again without a lookup
  // while no variable has left the scope's table since the last one.
  ZenItem* PeekIter(refptr<ZenItem>& keep);

  int counter_ = 0;
  int min_repeat_ = 0;
  int max_repeat_ = -1;
  GStr initcond_;
  GStr itercond_;
  // Where PeekIter last found "iter": the table, its version, the item.
  const ZenHash* iter_table_ = nullptr;
  uint64_t iter_version_ = 0;
  ZenItem* iter_item_ = nullptr;
  // The last number AdvanceIterInPlace put into "iter" (whole; NaN before
  // the first, which equals no number).
  double iter_written_ = std::numeric_limits<double>::quiet_NaN();
};

// Walks the items of a list value. Each item is exposed under valuevar,
// its name under keyvar, or without valuevar its own members become
// variables of this scope.
class GArrayIterScope : public GIterScope {
 public:
  using GIterScope::GIterScope;

  // The list (its payload shared, so that the page's changes to the variable
  // it came from do not reach the walk) and the names of the variables.
  void SetValue(const ZenItem& list, const GStr& keyvar, const GStr& valuevar);

  bool First() override;
  bool Next() override;
  // Exposes the current item as variables.
  void AssignVars();

 private:
  // Makes the item at the next index current and exposes it; false when
  // the list has no more items.
  bool TakeNext();
  // Removes the variables the current item was exposed as.
  void DropVars();

  refptr<ZenItem> list_;
  GStr keyvar_;
  GStr valuevar_;
  int index_ = 0;
  refptr<ZenItem> current_;
};

// Walks the entries of a hash value with the hash's own cursor, exposing
// each key under keyvar and each value under valuevar.
class GHashIterScope : public GIterScope {
 public:
  using GIterScope::GIterScope;

  // The hash (its payload shared, as for lists) and the names of the
  // variables.
  void SetValue(const ZenItem& hash, const GStr& keyvar, const GStr& valuevar);

  bool First() override;
  bool Next() override;
  // Exposes the current entry as variables.
  void AssignVars();

 private:
  // Takes entry as current and exposes it; false for none.
  bool Take(refptr<GVarNode> entry);

  refptr<ZenItem> hash_value_;
  GStr keyvar_;
  GStr valuevar_;
  ZenHash* hash_ = nullptr;  // borrowed from hash_value_'s payload
  refptr<GVarNode> current_;
};
