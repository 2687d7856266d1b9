// The registry of built-in functions, its dispatch and its sysinfo page; the
// option check and option readers of the built-ins; values as HTML lists.
#include "common/page/zenfuncs.h"

#include <algorithm>
#include <exception>

#include "common/base/errmsg.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/codecs.h"
#include "common/base/enginelink.h"
#include "common/base/strutil.h"
#include "common/base/strutil_escape.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/base/zenhash.h"
#include "common/cache/cachehost.h"
#include "common/cache/sysinfo_page.h"
#include "platform/charclass.h"
#include "platform/codepage.h"

namespace {

// The most bytes of the argument list a failed call's error shows: the
// arguments may be as large as any value, the error text stays readable.
constexpr size_t kArgumentDumpBytes = 64 * 1024;

// The registry starts with this many buckets and doubles them before the
// entries would outnumber them.
constexpr size_t kInitialBuckets = 8;

// The upper-cased copy of a key, by the code page's table.
GStr UpperKey(const GStr& text) {
  // The copy is what gets upper-cased, so the caller's text keeps its case. Call relies on this:
  // it looks up by the upper-cased key but reports the name as it was given.
  GStr upper = text;
  return upper.MakeUpper();
}

// The type name of a code for signatures.
const char* SignatureTypeName(int code) {
  if (code == -1) return "any";
  // Checked before ZenTypeName is asked, so a row with an unknown code still gets a signature.
  if (code < ZEN_UNDEF || code > ZEN_REGEXP) return "???";
  return ZenTypeName(code);
}

// The type of a value for the overload and option checks (no data: undef).
int TypeOf(const ZenItem* item) { return item ? item->Type() : ZEN_UNDEF; }

// The member of an option value by name: a hash entry of exactly that key,
// a list item of that name without regard to case.
refptr<ZenItem> OptionMember(const refptr<ZenItem>& item, const char* name) {
  // A value without data answers like one that lacks the member, so the readers below give their
  // fallback.
  if (!item || !item->GetData()) return nullptr;
  return item->GetData()->GetItem(name);
}

// Whether an option value has the member, its name compared without regard
// to case in a hash as in a list.
bool HasOption(const refptr<ZenItem>& item, const char* name) {
  const ZenItemData* data = item ? item->GetData() : nullptr;
  if (!data) return false;
  // A hash's own lookup wants the exact key, so its entries are walked and compared one by one.
  // The cost grows with the number of entries, which suits small option hashes.
  if (const ZenHash* hash = data->GetHash()) {
    ZenHash::Walker walk(*hash);
    for (const GVarNode* node = walk.Next(); node; node = walk.Next()) {
      if (charclass::EqualsNoCase(node->GetName().view(), name)) return true;
    }
    return false;
  }
  return data->GetItem(name) != nullptr;
}

[[noreturn]] void RaiseParamError(int number, const char* func, const char* argname, const GStr& paramname,
                                  const char* paramtype) {
  // The exception is thrown as a pointer, and handlers must catch GFuncExc* as Call does. Only the
  // type error (49) passes a paramtype; the other two leave that parameter unset.
  refptr<GErrMsg> message = new GErrMsg('S', number);
  message->SetParam("func", func);
  message->SetParam("argname", argname);
  message->SetParam("paramname", paramname);
  if (paramtype) message->SetParam("paramtype", paramtype);
  throw new GFuncExc(message.get());
}

// The row of the option table of that name (without regard to case).
const FuncOptionRow* FindOption(const FuncOptionRow* table, const GStr& name) {
  // A null table has no rows, so every member checked against it is unknown.
  for (const FuncOptionRow* row = table; row && row->name; ++row) {
    if (charclass::EqualsNoCase(row->name, name.view())) return row;
  }
  return nullptr;
}

// Checks one member of an option value against its row.
void CheckOption(const FuncOptionRow* table, const GStr& name, const ZenItem* value, const char* func,
                 const char* argname, GTraceScope& trace) {
  const FuncOptionRow* row = FindOption(table, name);
  if (!row) RaiseParamError(48, func, argname, name, nullptr);
  const int type = TypeOf(value);
  // An undefined value passes only for an optional row. For a required row it must match a listed
  // type like any other value.
  if (!(type == ZEN_UNDEF && !row->required)) {
    // Empty slots hold 0 and are skipped explicitly, so that they never count as a type the row
    // accepts.
    const bool listed = std::any_of(row->types, row->types + kFuncTypeSlots,
                                    [type](int32_t code) { return code != 0 && code == type; });
    // The error names the option as the table spells it, while the unknown-parameter error above
    // can only repeat the name the caller gave.
    if (!listed) RaiseParamError(49, func, argname, row->name, ZenTypeName(type));
  }
  trace.Printf("%s = %s", name.c_str(), value ? value->GetCStr().c_str() : "");
}

// The sort figures of the function page, by letter.
struct SortKey {
  char letter;
  double (*value)(const FuncDef&);
  bool largest_first;  // for the lower-case letter
};
constexpr SortKey kSortKeys[] = {
    {'r', [](const FuncDef& d) { return static_cast<double>(d.GetRuns()) + d.GetHits(); }, false},
    {'o', [](const FuncDef& d) { return static_cast<double>(d.GetRuns()); }, false},
    {'h', [](const FuncDef& d) { return d.GetCacheHitRatio(); }, false},
    {'z', [](const FuncDef& d) { return d.GetTotalTime(); }, false},
    {'s', [](const FuncDef& d) { return d.GetSlowestRun(); }, false},
    {'a', [](const FuncDef& d) { return d.GetAverageRun(); }, false},
    {'f', [](const FuncDef& d) { return d.GetFastestRun(); }, false},
    {'k', [](const FuncDef& d) { return d.GetAverageKernel(); }, true},
    {'u', [](const FuncDef& d) { return d.GetAverageUser(); }, true},
    {'w', [](const FuncDef& d) { return d.GetAverageDBWait(); }, true},
};

// One function of the page with the figures it sorts by, read once.
struct FuncRow {
  refptr<FuncDef> def;
  // The figures are copied before sorting because calls on other threads may change a profile
  // meanwhile. A comparison whose answers changed during the sort would break the ordering
  // std::stable_sort requires.
  double figures[std::size(kSortKeys)];
};

// Whether a sorts before b under the sort letters (n: the signature).
bool SortsBefore(const FuncRow& a, const FuncRow& b, std::string_view sort) {
  // Each letter decides only when the ones before it tie; a letter that names no figure leaves
  // order at 0 and is passed over. With "Rn", the functions with the most runs and hits come
  // first, and equal ones follow by signature.
  for (const char letter : sort) {
    // The cast to unsigned char keeps letters above 127 from reaching the table as negative
    // values.
    const char lower = static_cast<char>(codepage::ToLower1252(static_cast<unsigned char>(letter)));
    const bool reversed = lower != letter;
    int order = 0;
    if (lower == 'n') {
      order = a.def->GetSignature().view().compare(b.def->GetSignature().view());
    } else {
      for (size_t i = 0; i < std::size(kSortKeys); ++i) {
        if (kSortKeys[i].letter != lower) continue;
        order = a.figures[i] < b.figures[i] ? -1 : a.figures[i] > b.figures[i] ? 1 : 0;
        // Negating here makes the lower-case letter sort downwards: for 'k', a figure of 5 against
        // 3 gives 1, then -1, so the larger comes first. The upper-case letter turns that round
        // again.
        if (kSortKeys[i].largest_first) order = -order;
      }
    }
    if (order != 0) return reversed ? order > 0 : order < 0;
  }
  // Complete ties answer false both ways, so the stable sort leaves such rows in the order
  // GetDefinitions gave them.
  return false;
}

}  // namespace

// row_ and types_ point into the table row and do not copy it, so the row must live as long as the
// definition. Tables in static data satisfy this.
FuncDef::FuncDef(const GStr& key, const FuncTableRow& row)
    : key_(key), row_(&row), function_(row.function), count_(row.count), types_(row.types), signature_(key) {
  if (count_ < 0) {
    signature_ += "(...)";
    return;
  }
  signature_ += "(";
  // The second bound keeps the loop inside the row's type array. A row that claims 10 arguments
  // would show 8 types, and Accepts never lets it be chosen.
  for (int i = 0; i < count_ && i < kFuncTypeSlots; ++i) {
    if (i > 0) signature_ += ",";
    signature_ += SignatureTypeName(types_[i]);
  }
  signature_ += ")";
}

bool FuncDef::Accepts(const ZenItem& args) const {
  const ZenItemData* data = args.GetData();
  // Arguments without data count as -1, which differs from 0, so they do not fit an overload that
  // takes no arguments; that one needs an empty list.
  const int count = data ? data->ListCount() : -1;
  if (count != count_ || count > kFuncTypeSlots) return false;
  for (int i = 0; i < count; ++i) {
    // Types must be equal; nothing is converted to make an overload fit. A missing or empty
    // argument counts as undefined and fits only a slot of that type or of -1.
    if (types_[i] != -1 && TypeOf(data->GetListItem(i).get()) != types_[i]) return false;
  }
  return true;
}

// The buckets must exist before the first row is registered, since Insert masks the hash with
// their number less one.
ZenFuncs::ZenFuncs(const FuncTableRow* first_table) : buckets_(kInitialBuckets) {
  GTraceScope trace(ThreadTracer(), "ZenFuncs::Zenfuncs");
  RegisterScope(nullptr, first_table);
}

ZenFuncs::~ZenFuncs() = default;

void ZenFuncs::RegisterScope(const char* scope_name, const FuncTableRow* table) {
  GTraceScope trace(ThreadTracer(), "ZenFuncs::RegisterScope", "scopename='%s'", scope_name ? scope_name : "(null)");
  for (const FuncTableRow* row = table; row && row->name; ++row) {
    trace.Printf("function '%s'", row->name);
    // Scope and name are joined first and then upper-cased together, as ZenFuncKey upper-cases a
    // whole name: scope "abc" with row "Def" gives "ABC::DEF", which a call to "abc::def" finds.
    const GStr key = UpperKey(scope_name ? GStr::Printf("%s::%s", scope_name, row->name) : GStr(row->name));
    Insert(new FuncDef(key, *row));
  }
}

void ZenFuncs::Insert(refptr<FuncDef> def) {
  // Growing comes before the bucket is chosen, because the mask depends on the number of buckets.
  // With 8 buckets the ninth entry makes 9 > 8 and doubles them to 16.
  if (static_cast<size_t>(count_) + 1 > buckets_.size()) Grow();
  const uint32_t hash = ZenHash::KeyHash(def->GetKey().view());
  // Masking replaces a modulo only while the number of buckets is a power of two, so
  // kInitialBuckets must be one and Grow must double. Appending at the end keeps overloads in
  // registration order, which decides which one Call picks.
  buckets_[hash & (buckets_.size() - 1)].push_back(Entry{hash, std::move(def)});
  ++count_;
}

void ZenFuncs::Grow() {
  std::vector<std::vector<Entry>> grown(buckets_.size() * 2);
  // Walking the old buckets in order keeps each key's overloads in order.
  for (std::vector<Entry>& bucket : buckets_) {
    // The stored hash saves hashing the key again. An entry stays at its index or moves up by the
    // old size: hash 13 goes from bucket 5 of 8 (13 & 7) to bucket 13 of 16 (13 & 15).
    for (Entry& entry : bucket) grown[entry.hash & (grown.size() - 1)].push_back(std::move(entry));
  }
  buckets_ = std::move(grown);
}

// hash_ is computed from key_, which works because key_ is declared first in the class and so is
// initialized first. Swapping the two members would hash an empty key.
ZenFuncKey::ZenFuncKey(const GStr& name) : key_(UpperKey(name)), hash_(ZenHash::KeyHash(key_.view())) {}

bool ZenFuncs::Call(const GStr& name, ZenItem& result, ZenItem& args) const {
  return Call(ZenFuncKey(name), name, result, args);
}

bool ZenFuncs::Call(const ZenFuncKey& key, const GStr& name, ZenItem& result, ZenItem& args) const {
  const uint32_t hash = key.Hash();
  // The first fitting overload in registration order wins, with no search for a closer match, so
  // the order of rows in a table matters.
  for (const Entry& entry : Bucket(hash)) {
    const FuncDef& def = *entry.def;
    // Comparing hashes first spares most string comparisons, but the keys must still be compared,
    // since different names can share a hash.
    if (entry.hash != hash || def.GetKey() != key.Key()) continue;
    if (!def.GetFunction()) continue;
    // The types are not looked at here, so a variadic row placed before fixed rows of the same key
    // hides them.
    if (def.GetCount() < 0) return def.GetFunction()(result, args);
    if (!def.Accepts(args)) continue;
    GThreadState* thread = GThreadState::Current(false);
    // Declared outside the try block, the timer lives until the handlers below are done as well. A
    // thread without state is allowed: the timer then gets no request and the log no call stack.
    GProfileTimer timer(entry.def.get(), thread ? thread->GetRequestLink() : nullptr);
    try {
      return def.GetFunction()(result, args);
    } catch (GFuncExc* e) {
      // The message is changed in place, so the pointer thrown on below carries the additions to
      // the outer handler.
      if (GErrMsg* message = e->GetMessage()) {
        message->SetParam("func", name);
        GStr listed;
        // A false answer means the listing was cut at the limit; the dots tell the reader that
        // arguments are missing.
        if (!ItemToHtmlList(args, listed, 0, kArgumentDumpBytes)) listed += "...\n";
        message->AddDetail("Function arguments:\n" + listed);
      }
      // A bare throw passes on the same exception pointer, so this handler must not delete it.
      throw;
    } catch (const std::exception& e) {
      LogError(GStr::Printf("Caught std::exception '%s':\n\t%s\n\twhen calling function '%s'\n\tat %s",
                            StdExceptionClassName(e).c_str(), e.what(), name.c_str(),
                            thread ? thread->GetCallStack(true).c_str() : ""));
      throw;
    }
  }
  return false;
}

std::vector<refptr<FuncDef>> ZenFuncs::GetOverloads(const GStr& name) const {
  const ZenFuncKey key(name);
  const uint32_t hash = key.Hash();
  std::vector<refptr<FuncDef>> overloads;
  for (const Entry& entry : Bucket(hash)) {
    // Unlike Call, this does not pass over rows without a function, so such overloads appear here
    // and in GetSignatures.
    if (entry.hash == hash && entry.def->GetKey() == key.Key()) overloads.push_back(entry.def);
  }
  return overloads;
}

GStr ZenFuncs::GetSignatures(const GStr& name) const {
  GStr signatures;
  for (const refptr<FuncDef>& def : GetOverloads(name)) {
    if (!signatures.IsEmpty()) signatures += ", ";
    signatures += def->GetSignature();
  }
  return signatures;
}

std::vector<refptr<FuncDef>> ZenFuncs::GetDefinitions() const {
  std::vector<refptr<FuncDef>> definitions;
  definitions.reserve(static_cast<size_t>(count_));
  // Different keys come out in bucket order, which changes as the registry grows; callers that
  // need a fixed order must sort.
  for (const std::vector<Entry>& bucket : buckets_) {
    for (const Entry& entry : bucket) definitions.push_back(entry.def);
  }
  return definitions;
}

void ZenFuncs::ListFunctions(GRequestLink* request) const {
  const GStr script = HtmlEscapeText(request->GetScriptName());
  request->WriteText(GStr::Printf(
      "<html><head><title>Sysinfo: Registered Funtions</title>\n%s<h1><a href=\"%s/sysinfo\">Sysinfo</a>: Registered "
      "Functions</h1>\n",
      kSysinfoStyle, script.c_str()));
  request->WriteText(GStr::Printf("  Hash has %d entries in %d buckets.\n", count_, BucketCount()));

  const refptr<ZenItem> sort_item = request->Variables().FindVariable("input::sort");
  // At most four letters are kept, which bounds both the work of each comparison and the length of
  // the column links. A missing or empty variable sorts by signature.
  GStr sort = sort_item ? sort_item->GetCStr().Left(4) : GStr();
  if (sort.IsEmpty()) sort = "n";
  // The sort text goes back into the column links, where it must stay text.
  GStr link_sort = sort;
  // Encoding changes the text in place, so it works on the copy; the comparison needs the letters
  // as they came.
  UrlEncode(link_sort);

  std::vector<FuncRow> rows;
  rows.reserve(static_cast<size_t>(count_));
  for (const refptr<FuncDef>& def : GetDefinitions()) {
    FuncRow row{def, {}};
    for (size_t i = 0; i < std::size(kSortKeys); ++i) row.figures[i] = kSortKeys[i].value(*def);
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [&sort](const FuncRow& a, const FuncRow& b) { return SortsBefore(a, b, sort.view()); });

  request->WriteText(GStr::Printf("<br><table cellspacing=\"0\" cellpadding=\"2\">\n<tr><th>%s</th>",
                                  MakeSortLink("Function", 'n', link_sort.c_str(), "").c_str()));
  GProfile::DisplayHeader(request, link_sort.c_str(), "", true);
  for (const FuncRow& row : rows) {
    request->WriteText(GStr::Printf("<tr><td>%s</td>", HtmlEscapeText(row.def->GetSignature()).c_str()));
    row.def->DisplayText(request, false, true);
  }
  request->WriteText("</table>\n");
  GProfile::DisplayEstimateNote(request);
  request->WriteText("<br>\n<hr></body></html>\n");
}

void ValidateFuncArgParams(const refptr<ZenItem>& options, const char* func, const char* argname,
                           const FuncOptionRow* table) {
  GTraceScope trace(ThreadTracer(), "ValidateFuncArgParams");
  for (const FuncOptionRow* row = table; row && row->name; ++row) {
    // Required options are checked before any member is looked at, so a missing one is reported
    // ahead of an unknown or mistyped one. Null options count as lacking every option.
    if (row->required && !HasOption(options, row->name)) RaiseParamError(47, func, argname, row->name, nullptr);
  }
  const ZenItemData* data = options ? options->GetData() : nullptr;
  // Reached without data only when the table requires nothing; there are then no members to check.
  if (!data) return;
  if (const ZenHash* hash = data->GetHash()) {
    ZenHash::Walker walk(*hash);
    for (const GVarNode* node = walk.Next(); node; node = walk.Next()) {
      CheckOption(table, node->GetName(), node->GetItem(), func, argname, trace);
    }
  } else if (data->GetList()) {
    for (int i = 0; i < data->ListCount(); ++i) {
      const refptr<ZenItem> item = data->GetListItem(i);
      // A null or unnamed list item is checked under an empty name, and so is reported as unknown
      // unless a row has that name.
      CheckOption(table, item ? item->GetName() : GStr(), item.get(), func, argname, trace);
    }
  }
}

bool GetHashMemberBool(const refptr<ZenItem>& item, const char* name, bool fallback) {
  const refptr<ZenItem> member = OptionMember(item, name);
  // The fallback stands only for a member that was not found. One that is present is converted
  // whatever its type, so built-ins that care about types run ValidateFuncArgParams first.
  return member ? member->AsBool() : fallback;
}

double GetHashMemberNumber(const refptr<ZenItem>& item, const char* name, double fallback) {
  const refptr<ZenItem> member = OptionMember(item, name);
  return member ? member->AsDouble() : fallback;
}

GStr GetHashMemberString(const refptr<ZenItem>& item, const char* name, const GStr& fallback) {
  const refptr<ZenItem> member = OptionMember(item, name);
  return member ? member->GetCStr() : fallback;
}

namespace {

// Declared ahead because the two functions call each other: a list renders its items, and an item
// that is a list renders itself as one.
bool AppendHtmlList(const ZenItem& value, GStr& out, int depth, int levels_left, size_t limit);

// One item of an HTML list: its type and its value, a list nested deeper
// ("..." when no level is left). False once out holds more than limit
// bytes.
bool AppendHtmlListValue(const ZenItem* item, GStr& out, int depth, int levels_left, size_t limit) {
  const ZenItemData* data = item ? item->GetData() : nullptr;
  out.AppendFormat("<i>(%.64s)</i>", ZenTypeName(data ? data->Type() : ZEN_UNDEF));
  if (!data) {
    out += "\n";
  } else if (data->GetList()) {
    if (levels_left == 0) {
      out += "...\n";
    } else {
      out += "\n";
      // Each level spends one of levels_left. Starting from 256, lists nested up to 256 deep are
      // rendered, and one deeper still shows the dots.
      return AppendHtmlList(*item, out, depth + 1, levels_left - 1, limit);
    }
  } else if (data->Type() == ZEN_BINARY) {
    out.AppendFormat("[%ld bytes of binary data]\n", item->GetBinaryLength());
  } else {
    // Only as much of a text as the limit leaves room for is escaped and
    // written.
    const std::string_view text = data->AsString().view();
    // The extra byte lets a cut text push out just past the limit, so callers see it as exceeded.
    // With a limit of 100 and 90 bytes written, room is 11, and a longer text ends at 101.
    const size_t room = limit >= out.GetLength() ? limit - out.GetLength() + 1 : 0;
    // The text is cut before escaping, so a huge value costs no more than the room left. Escaping
    // can lengthen it again, hence the second check on the escaped length.
    const GStr escaped = HtmlEscapeText(text.size() > room ? GStr(text.data(), room) : data->AsString());
    if (text.size() > room || escaped.GetLength() > room) {
      out.Append(escaped.c_str(), std::min(escaped.GetLength(), room));
      return false;
    }
    out += escaped + "\n";
  }
  return out.GetLength() <= limit;
}

// ItemToHtmlList with levels_left more levels of nested lists to render.
bool AppendHtmlList(const ZenItem& value, GStr& out, int depth, int levels_left, size_t limit) {
  // A negative depth is raised to 0 first, since converted to size_t it would ask for an enormous
  // string. Depth 2 indents by four spaces.
  const GStr indent(std::string(static_cast<size_t>(std::max(depth, 0)) * 2, ' '));
  out += indent + "<ul>\n";
  const ZenItemData* data = value.GetData();
  if (data && data->GetList()) {
    for (int i = 0; i < data->ListCount(); ++i) {
      const refptr<ZenItem> item = data->GetListItem(i);
      out += indent + "  <li>";
      if (item && !item->GetName().IsEmpty()) out += HtmlEscapeText(item->GetName()) + " = ";
      // Leaving early skips the closing tag here and in every enclosing list, as each level passes
      // the false straight up.
      if (!AppendHtmlListValue(item.get(), out, depth, levels_left, limit)) return false;
    }
  } else if (const ZenHash* hash = data ? data->GetHash() : nullptr) {
    ZenHash::Walker walk(*hash);
    for (const GVarNode* node = walk.Next(); node; node = walk.Next()) {
      out += indent + "  <li>" + HtmlEscapeText(node->GetName()) + " = ";
      if (!AppendHtmlListValue(node->GetItem(), out, depth, levels_left, limit)) return false;
    }
  }
  out += indent + "</ul>\n";
  return out.GetLength() <= limit;
}

}  // namespace

bool ItemToHtmlList(const ZenItem& value, GStr& out, int depth, size_t limit) {
  // The limit is measured against the whole length of out, so text already in it when the call is
  // made uses up part of the allowance.
  return AppendHtmlList(value, out, depth, kHtmlListLevels, limit);
}
