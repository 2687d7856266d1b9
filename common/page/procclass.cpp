// Page procedures: arguments, defaults and call scopes, the run of a body,
// the self-check, the procedure table with its sysinfo display, and the
// lookup of another page's table.
#include "common/page/procclass.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/enginelink.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/strutil.h"
#include "common/base/strutil_escape.h"
#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/page/pagepart.h"
#include "common/page/pagerequest.h"
#include "common/page/pagetree.h"
#include "common/page/pmodel.h"
#include "common/page/scope.h"
#include "platform/charclass.h"

namespace {

// The source name that failed checks of this file report.
constexpr const char kProcclassSource[] = "procclass";

// Checksum seeds and the mark of an argument with a value.
constexpr uint16_t kStrictSeed = 4951;
constexpr uint16_t kLenientSeed = 36014;
constexpr uint16_t kHasValueMark = 16962;

// The number goes in as its eight raw bytes in the machine's own byte order, so images can only be
// compared within one process.
void AppendNumber(GStr& image, int64_t number) { image.Append(reinterpret_cast<const char*>(&number), sizeof number); }

// The length goes first, so that bytes cannot move between neighbouring texts unnoticed: "ab" then
// "c" gives other bytes than "a" then "bc".
void AppendText(GStr& image, const GStr& text) {
  AppendNumber(image, static_cast<int64_t>(text.GetLength()));
  image += text;
}

// Only the address is recorded. Another object in the same place changes the image; a change
// inside the object pointed to does not.
void AppendPointer(GStr& image, const void* pointer) {
  AppendNumber(image, static_cast<int64_t>(reinterpret_cast<uintptr_t>(pointer)));
}

// The figure a sort key letter selects (lower-cased), or false for a letter
// that selects none.
bool Figure(const GProcedure& procedure, char key, double* figure) {
  switch (key) {
    case 'a': *figure = procedure.GetAverageRun(); return true;
    case 'f': *figure = procedure.GetFastestRun(); return true;
    case 's': *figure = procedure.GetSlowestRun(); return true;
    case 'k': *figure = procedure.GetAverageKernel(); return true;
    case 'u': *figure = procedure.GetAverageUser(); return true;
    case 'w': *figure = procedure.GetAverageDBWait(); return true;
    case 'z': *figure = procedure.GetTotalTime(); return true;
    case 'o': *figure = procedure.GetRuns(); return true;
    // The runs become a double before the hits are added, so the sum cannot overflow an integer.
    case 'r': *figure = static_cast<double>(procedure.GetRuns()) + procedure.GetHits(); return true;
    default: return false;
  }
}

// -1, 0 or 1 as a comes before, with or after b under one key letter in
// its natural order (names alphabetical, figures from the largest).
int CompareByKey(const GProcedure& a, const GProcedure& b, char key) {
  if (key == 'n') {
    const int order = a.GetName().CompareNoCase(b.GetName().view());
    // The result is cut down to its sign, since ProfileLess only asks on which side of zero it
    // lies.
    return order < 0 ? -1 : order > 0 ? 1 : 0;
  }
  double x = 0;
  double y = 0;
  // A letter without a figure counts as a tie, so ProfileLess goes on to the next key instead of
  // failing on unknown input.
  if (!Figure(a, key, &x) || !Figure(b, key, &y)) return 0;
  return x > y ? -1 : x < y ? 1 : 0;
}

}  // namespace

GProcedure::GProcedure(const GStr& name, GPageModel* model, int32_t line, bool strict)
    : name_(name), model_(model), line_(line), strict_(strict) {}

GProcedure::~GProcedure() = default;

// Arguments enter the header image by address, so one added after Seal makes CheckSanity fail with
// 1. Names are not compared here; HasArg answers whether one is already present.
void GProcedure::AddArg(const GStr& name, const GStr& value, const GStr& assert_text, const GStr& msg,
                        bool has_value) {
  args_.push_back(new GProcArg(name, value, assert_text, msg, has_value));
}

bool GProcedure::HasArg(const GStr& name) const {
  return std::any_of(args_.begin(), args_.end(), [&name](const refptr<GProcArg>& arg) { return arg->name == name; });
}

void GProcedure::SetBody(std::unique_ptr<GPagePart> body) { body_ = std::move(body); }

// Must run before the first CreateCallScope, which fails without defaults, and before Seal, which
// records the address of the new scope.
void GProcedure::BuildDefaults() {
  defaults_ = new GScope(name_, GStr(), false, false);
  for (const refptr<GProcArg>& arg : args_) {
    // An argument without a value gets no variable at all, which keeps it apart from one whose
    // value is the empty text.
    if (arg->has_value) defaults_->SetVar(arg->name, ZenItem::String(arg->value).get(), true);
  }
}

refptr<GScope> GProcedure::CreateCallScope(GPageRequest& request) const {
  bool strict = strict_;
  if (const refptr<ZenItem> param = request.Link().GetParam("strict_varscopes")) {
    // The parameter can only switch strictness on: "1" makes a lenient procedure strict for this
    // call, while "0" or a text without a leading number leaves strict_ as it is.
    if (std::strtol(param->GetCStr().c_str(), nullptr, 10) != 0) strict = true;
  }
  if (!defaults_) ThrowAssertFailure("_defaults!=NULL", kProcclassSource, __LINE__);
  // Each call works on a copy, because the defaults belong to the procedure and serve later calls
  // too.
  return GScope::MakeCopy(*defaults_, strict);
}

void GProcedure::GenerateOutput(GPageRequest& request) const {
  GTraceScope trace(ThreadTracer(), "GProcedure::GenerateOutput", "procname = %s", name_.c_str());
  if (!body_) return;
  body_->CheckSanity(nullptr);
  body_->GenerateOutput(request);
}

// Covers what the arguments contain, where HeaderImage holds only their addresses. XOR ignores the
// order of the arguments; the image keeps it by listing the addresses in sequence.
uint16_t GProcedure::Checksum() const {
  uint16_t sum = strict_ ? kStrictSeed : kLenientSeed;
  sum ^= static_cast<uint16_t>(line_) ^ TextHash(name_);
  for (const refptr<GProcArg>& arg : args_) {
    sum ^= TextHash(arg->name) ^ TextHash(arg->value) ^ TextHash(arg->assert_text) ^ TextHash(arg->msg);
    if (arg->has_value) sum ^= kHasValueMark;
  }
  return sum;
}

GStr GProcedure::HeaderImage() const {
  GStr image;
  AppendText(image, name_);
  AppendPointer(image, model_);
  AppendNumber(image, line_);
  AppendPointer(image, body_.get());
  AppendPointer(image, defaults_.get());
  AppendNumber(image, strict_);
  for (const refptr<GProcArg>& arg : args_) AppendPointer(image, arg.get());
  return image;
}

// Call this once name, arguments, defaults and body are final: a later change to any of them is
// reported as corruption. Sealing again takes the current state as the new reference.
void GProcedure::Seal() {
  if (body_) body_->SealTree();
  const GStr image = HeaderImage();
  header_hash_ = TextHash(image);
  checksum_ = Checksum();
  backup_ = std::make_unique<GStr>(image);
}

void GProcedure::CheckSanity() const {
  // The backup exists only after Seal, so a procedure still being built passes unchecked.
  if (!backup_) return;
  const GStr image = HeaderImage();
  int failure = 0;
  if (TextHash(image) != header_hash_) {
    failure = 1;
  } else if (Checksum() != checksum_) {
    failure = 2;
  } else if (!(image == *backup_)) {
    // Different images can share a hash, so the bytes themselves are compared last.
    failure = 3;
  }
  if (!failure) {
    // The body is walked only after the procedure's own fields, body_ among them, have proved
    // unchanged.
    if (body_) body_->CheckTree();
    return;
  }
  GStr location = GStr::Printf("in %s at address %p", failure == 1 ? "object" : "members of object",
                               static_cast<const void*>(this));
  if (failure == 1) {
    location.AppendFormat("\n\twhich seems to be on line %d in file %s", line_,
                          model_ ? model_->GetName().c_str() : "");
  }
  ThrowPageCorruption("GProcedure::CheckSanity has FAILED!!!", failure, location, image, *backup_);
}

GProcClass::GProcClass(GPageModel* owner) : owner_(owner) {
  GTraceScope trace(ThreadTracer(), "GProcClass::GProcClass");
}

GProcClass::~GProcClass() { GTraceScope trace(ThreadTracer(), "GProcClass::~GProcClass"); }

void GProcClass::AddProcedure(GProcedure* procedure) {
  // Takes a reference before anything can throw, so a procedure nobody else holds is released when
  // its name is already taken. The table then keeps the earlier one.
  const refptr<GProcedure> keep = procedure;
  if (procedures_.Find(procedure->GetName().view())) {
    refptr<GErrMsg> message = new GErrMsg('W', 9);
    message->SetParam("proc", procedure->GetName());
    message->SetParam("file", procedure->GetModel() ? procedure->GetModel()->GetName() : GStr());
    message->SetParamInt("line", procedure->GetLine());
    throw new GFatalExc(message.get(), true);
  }
  procedures_.Set(procedure->GetName(), keep);
}

refptr<GProcedure> GProcClass::FindProcedure(const GStr& name) const {
  const refptr<GProcedure>* found = procedures_.Find(name.view());
  return found ? *found : nullptr;
}

// The first key that tells the two apart decides, and a capital letter reverses its order. With
// keys "aN" and equal average runs, 'a' ties; 'N' then compares "beta" with "alpha", gets 1, and
// being reversed puts "beta" first.
bool GProcClass::ProfileLess(const GProcedure& a, const GProcedure& b, const GStr& keys) {
  for (size_t i = 0; i < keys.GetLength(); ++i) {
    const char key = keys[i];
    const bool reversed = charclass::IsUpper(key);
    const int order = CompareByKey(a, b, reversed ? static_cast<char>(key - 'A' + 'a') : key);
    if (order != 0) return reversed ? order > 0 : order < 0;
  }
  // Equal on every key must give false, as std::stable_sort needs a strict ordering.
  return false;
}

void GProcClass::Display(GRequestLink* request) const {
  GTraceScope trace(ThreadTracer(), "GProcClass::Display");
  // The table cannot stand inside preformatted text, so the element is closed here and opened
  // again at the end.
  request->WriteText("</pre>\n");
  const GStr extra = GStr::Printf("&object=%s", owner_ ? owner_->GetName().c_str() : "");
  const refptr<ZenItem> sort_value = request->Variables().FindVariable("input::sort");
  // At most four keys count: "nafsk" sorts as "nafs". A missing or empty value sorts by name.
  GStr keys = sort_value ? sort_value->GetCStr().Left(4) : GStr();
  if (keys.IsEmpty()) keys = "n";
  // The keys go back into the column links, where they are a query value.
  GStr link_keys = keys;
  UrlEncode(link_keys);
  request->WriteText(GStr::Printf("<table cellspacing=\"0\" cellpadding=\"2\">\n<tr><th>%s</th>",
                                  MakeSortLink("Procname", 'n', link_keys.c_str(), "").c_str()));
  GProfile::DisplayHeader(request, link_keys.c_str(), extra.c_str(), false);
  // The rows hold references of their own, so sorting leaves the table untouched; procedures equal
  // on all keys stay in the order ForEach gave them.
  std::vector<refptr<GProcedure>> rows;
  procedures_.ForEach([&rows](const GStr&, const refptr<GProcedure>& procedure) { rows.push_back(procedure); });
  std::stable_sort(rows.begin(), rows.end(), [&keys](const refptr<GProcedure>& a, const refptr<GProcedure>& b) {
    return ProfileLess(*a, *b, keys);
  });
  for (const refptr<GProcedure>& procedure : rows) {
    procedure->CheckSanity();
    request->WriteText(GStr::Printf("<tr><td>%s</td>", HtmlEscapeText(procedure->GetName()).c_str()));
    // The profile's cells end the row.
    procedure->DisplayText(request, false, false);
  }
  request->WriteText("</table>\n");
  GProfile::DisplayEstimateNote(request);
  request->WriteText("<br><pre>\n");
}

refptr<GProcClass> GetFileProcClass(const GStr& file, GPageModel* importer, const char* language,
                                    refptr<GPageTree>* tree, refptr<GPageModel>* model) {
  GTraceScope trace(ThreadTracer(), "GetFileProcClass", "file='%s'", file.c_str());
  const refptr<GPageModel> found = GPageModel::Find(file, nullptr);
  if (!found) ThrowAssertFailure("cobj!=NULL", kProcclassSource, __LINE__);
  // A model whose build failed is still found in the cache, so its stored error is raised here,
  // before a variant is asked for.
  found->ThrowStoredException();
  // The variant is taken under the imported model's build lock alone: no
  // caller holds another model's lock here, so pages that import each
  // other never wait for each other's locks.
  const refptr<GPageTree> variant = GPageTree::Clone(*found, language);
  if (!variant) {
    // A rebuild since the check above may have taken the tree (the file
    // went away): its stored error is the answer.
    found->ThrowStoredException();
    ThrowAssertFailure("imptree!=NULL", kProcclassSource, __LINE__);
  }
  // The importer is recorded, and the caller's pointers are set, only once a variant is in hand; a
  // failure above leaves them as they were.
  if (importer) found->AddUsedBy(importer);
  if (tree) *tree = variant;
  if (model) *model = found;
  return variant->GetLocalProcs();
}
