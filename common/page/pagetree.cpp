// The page tree's source reader and parse entry, the variants a model
// keeps (copy, translation, preparation), the run of a tree, its import map
// and its debug text.
#include "common/page/pagetree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/base/bracketscan.h"
#include "common/base/enginelink.h"
#include "common/base/errmsg.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/strutil.h"
#include "common/base/strutil_escape.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/cache/c_translation.h"
#include "common/cache/cachehost.h"
#include "common/page/pagepart.h"
#include "common/page/pagerequest.h"
#include "common/page/pmodel.h"
#include "common/page/zproc.h"

namespace {

// The source name that failed checks of this file report.
constexpr const char kPagetreeSource[] = "pagetree";

// The longest piece of a source line one read takes.
constexpr size_t kLongestRead = 511;

// The path of model's file relative to the source directory (the name the
// translations know the page by); the model's name when the file lies
// elsewhere.
GStr TranslationPath(const GPageModel& model) {
  const GCacheHost* host = GCacheHost::Get();
  const GStr& file = model.GetFile();
  if (host && !host->GetSourceDir().IsEmpty() && file.view().starts_with(host->GetSourceDir().view())) {
    // Cuts off the directory's text alone: with a source directory of "/src/", the file
    // "/src/a/b.htm" gives "a/b.htm".
    return GStr(file.c_str() + host->GetSourceDir().GetLength());
  }
  return model.GetName();
}

// Whether the line starting at begin is a tag line: "<" after blanks and
// tabs, then a tag name start, or "/" and one.
bool IsTagLine(const std::string& buffer, size_t begin) {
  // begin equals the buffer's size when the line holds only blanks and tabs.
  if (begin >= buffer.size() || buffer[begin] != '<') return false;
  size_t name = begin + 1;
  if (name < buffer.size() && buffer[name] == '/') ++name;
  return name < buffer.size() && IsTagNameStart(buffer[name]);
}

}  // namespace

GPageTree::GPageTree(GPageModel* model) : model_(model), file_(model->GetFile()), page_name_(model->GetName()) {}

// A tree for a file that need not be the model's own; messages then name the page by that file.
GPageTree::GPageTree(const GStr& file, GPageModel* model) : model_(model), file_(file), page_name_(file) {}

GPageTree::~GPageTree() = default;

// Offsets count from 0 at the place where source stands now, as the stream is not rewound. The
// tree does not close the stream.
void GPageTree::SetSource(std::FILE* source) {
  source_ = source;
  buffer_.clear();
  read_position_ = 0;
  source_position_ = 0;
  buffer_offset_ = 0;
  pending_offset_ = -1;
  pending_lines_ = 0;
}

// Builds the tree in a local root and stores it only after parsing and sealing, so an exception
// leaves root_ null and not half a tree.
void GPageTree::Parse() {
  root_.reset();
  translatable_nodes_ = 0;
  highest_uid_ = 0;
  auto root = std::make_unique<GPagePart>(this);
  line_counter_ = 1;
  root->Parse();
  root->Seal();
  root_ = std::move(root);
}

// Fills a tree that has no root yet. The source is forgotten on each way out, also by an
// exception, so that no later read touches a stream the caller may have closed.
void GPageTree::Load(std::FILE* source) {
  GTraceScope trace(ThreadTracer(), "GPageTree::Load");
  if (root_) ThrowAssertFailure("_root==NULL", kPagetreeSource, __LINE__);
  struct ForgetSource {
    GPageTree& tree;
    ~ForgetSource() { tree.source_ = nullptr; }
  } forget{*this};
  SetSource(source);
  Parse();
}

// Finds or builds the model's variant for a language, under the build lock so that two threads do
// not build the same one. The language counts only when the page has translatable nodes: with
// none, a request for "de" shares the default variant.
refptr<GPageTree> GPageTree::Clone(GPageModel& model, const char* language) {
  const std::lock_guard<std::recursive_mutex> hold(model.BuildLock());
  const refptr<GPageTree> source = model.default_tree_;
  if (!source) return nullptr;
  const bool translatable = source->translatable_nodes_ > 0;
  const GStr name = language && *language && translatable ? GStr(language) : GStr(GPageModel::kDefaultLanguage);
  if (const refptr<GPageTree>* found = model.variants_.Find(name.view())) return *found;

  GTraceScope trace(ThreadTracer(), "GPageTree::Clone");
  // Prepare makes the procedures, and they are not copied here, so the default tree must still be
  // unprepared.
  if (source->local_procs_) ThrowAssertFailure("_localprocs==NULL", kPagetreeSource, __LINE__);
  const refptr<GPageTree> copy = new GPageTree(&model);
  copy->line_counter_ = source->line_counter_;
  copy->translatable_nodes_ = source->translatable_nodes_;
  copy->strict_ = source->strict_;
  copy->strict_input_ = source->strict_input_;
  copy->async_postdata_ = source->async_postdata_;
  copy->etags_ = source->etags_;
  if (source->root_) copy->root_.reset(source->root_->Clone(nullptr, copy.get()));
  if (translatable) {
    GTraceScope translate(ThreadTracer(), "GPageTree::Translate", "language='%s'", language ? language : "(null)");
    copy->language_ = name;
    GCacheHost* host = GCacheHost::Get();
    const refptr<GCTranslation> translations = host ? host->GetTranslations() : nullptr;
    if (translations) {
      if (copy->root_) copy->root_->ApplyTranslations(TranslationPath(model), name.c_str(), *translations);
      model.Uses("translation", nullptr, nullptr);
    }
  }
  // Comes after the translation, so that the parts are prepared with their translated content. If
  // it throws, the variant is not stored and the next call builds it anew.
  copy->Prepare();
  model.variants_.Set(name, copy);
  return copy;
}

// Answers the next byte as 0 to 255, or -1 at the end. It loops because a refill may leave the
// buffer empty, as stripping does to a last line of blanks without a line break.
int GPageTree::ReadChar(bool inside_tag) {
  while (read_position_ >= buffer_.size()) {
    if (!source_) return -1;
    Refill(inside_tag);
  }
  const long offset = GetOffset();
  const char c = buffer_[read_position_++];
  if (c == '\n') ++line_counter_;
  // Line breaks that Refill cut off behind a tag are counted once the tag's closing bracket is
  // read, so the tag itself still reports its own lines.
  if (pending_lines_ && offset >= pending_offset_) {
    line_counter_ += pending_lines_;
    pending_lines_ = 0;
  }
  return static_cast<unsigned char>(c);
}

// Appends one line, or a piece of it: a line of 1200 bytes arrives as 511, 511 and 178. False
// means that nothing was read; the source is then dropped, so later calls return at once.
bool GPageTree::AppendLine() {
  if (!source_) return false;
  size_t taken = 0;
  // The source is read by this parse alone, so the stream's lock is not
  // taken per byte.
  while (taken < kLongestRead) {
    const int c = getc_unlocked(source_);
    if (c == EOF) break;
    ++taken;
    // A carriage return becomes a blank and is not left out, which keeps buffer positions in step
    // with source offsets.
    buffer_ += c == '\r' ? ' ' : static_cast<char>(c);
    if (c == '\n') break;
  }
  source_position_ += static_cast<long>(taken);
  if (taken == 0) {
    if (std::ferror(source_)) LogError(GStr::Printf("Error reading %s: %s", file_.c_str(), std::strerror(errno)));
    source_ = nullptr;
    return false;
  }
  return true;
}

// Replaces the used-up buffer with the next line, or with all the lines a tag spans. ReadChar
// calls it only when each buffered byte is consumed, since the old content is lost.
void GPageTree::Refill(bool inside_tag) {
  buffer_.clear();
  read_position_ = 0;
  buffer_offset_ = source_position_;
  if (!AppendLine()) return;
  size_t begin = 0;
  while (begin < buffer_.size() && IsBlankOrTab(buffer_[begin])) ++begin;
  if (IsTagLine(buffer_, begin)) {
    // A tag reads on to its closing ">"; alone on its line, its
    // indentation and the line break after it leave the page text. The
    // scan goes on over each appended line only, so that a tag that never
    // closes costs the length of the page, not its square.
    BracketScan scan;
    size_t scanned = begin;
    int close = 0;
    do {
      // Only the newly appended text is fed, but the result counts from begin, where the scan
      // started.
      close = scan.Feed(std::string_view(buffer_).substr(scanned));
      scanned = buffer_.size();
    } while (close <= 0 && AppendLine());
    // The tag never closed: the buffer stays whole and is read from its start, indentation
    // included.
    if (close <= 0) return;
    const size_t end = begin + static_cast<size_t>(close) + 1;
    const size_t rest = buffer_.find_first_not_of(" \t\n", end);
    // Something follows the tag on its line, so indentation and line break belong to the page text
    // and stay.
    if (rest != std::string::npos) return;
    // For two blanks, a three-character tag and a line break, begin is 2, close 2 and end 5: one
    // pending line is due at buffer position 4, the closing bracket. The buffer is cut to 5 bytes
    // and read from 2.
    pending_lines_ = static_cast<int32_t>(std::count(buffer_.begin() + static_cast<long>(end), buffer_.end(), '\n'));
    pending_offset_ = buffer_offset_ + static_cast<long>(end) - 1;
    buffer_.resize(end);
    read_position_ = begin;
    return;
  }
  if (strip_whitespace_ && !inside_tag) {
    const bool line_feed = buffer_.back() == '\n';
    const size_t last = buffer_.find_last_not_of(" \t\n");
    // Two blanks, "ab", two blanks and a line break are cut to 4 bytes, get the break back and are
    // read from 2. A line of blanks keeps just its break and is read from 0, because begin would
    // lie past the end.
    buffer_.resize(last == std::string::npos ? 0 : last + 1);
    if (line_feed) buffer_ += '\n';
    read_position_ = last == std::string::npos ? 0 : begin;
  }
}

void GPageTree::Prepare() {
  if (prepared_ || !root_) return;
  GTraceScope trace(ThreadTracer(), "GPageTree::Prepare");
  prepared_ = true;
  // Must exist before the parts are prepared, since AddProcedure fails without it.
  local_procs_ = new GProcClass(model_);
  try {
    root_->Prepare();
  } catch (GFatalExc*) {
    // Takes the preparation back, so that a later call tries again and does not pass a
    // half-prepared tree as done.
    prepared_ = false;
    local_procs_ = nullptr;
    throw;
  }
  root_->SealTree();
}

// Preprocesses the whole tree first and generates output only if the request may still go on. The
// tree is checked on the normal way out and when a GFatalExc passes through.
void GPageTree::Run(GPageRequest& request, bool included) {
  GTraceScope trace(ThreadTracer(), "GPageTree::Run");
  if (!root_) return;
  const PartCheckRun run;
  trace.Printf("Preprocessing");
  root_->CheckSanity(nullptr);
  root_->Preprocess(request);
  if (request.CanContinue()) {
    try {
      trace.Printf("Generating output");
      root_->CheckSanity(nullptr);
      // An included page leaves the switch alone, because the response belongs to the outer page.
      if (!included && etags_) request.SetETagActive(true);
      root_->GenerateOutput(request);
    } catch (GFatalExc*) {
      root_->CheckSanity(nullptr);
      root_->CheckTree();
      throw;
    }
  }
  root_->CheckSanity(nullptr);
  root_->CheckTree();
}

// Repeating a prefix with the same file, ignoring case, changes nothing. With another file it
// throws, and the first entry stays.
void GPageTree::RegisterImportFile(const GStr& file, const GStr& prefix) {
  GTraceScope trace(ThreadTracer(), "GPageTree::RegisterImportFile", "srcfile='%s', prefix='%s'", file.c_str(),
                    prefix.c_str());
  const std::lock_guard<std::mutex> hold(imports_lock_);
  if (const GStr* previous = imports_.Find(prefix.view())) {
    if (previous->EqualsNoCase(file.view())) return;
    refptr<GErrMsg> message = new GErrMsg('W', 8);
    message->SetParam("prefix", prefix);
    message->SetParam("file", file);
    message->SetParam("prevfile", *previous);
    throw new GFatalExc(message.get(), true);
  }
  imports_.Set(prefix, file);
}

// An empty prefix means the tree's own procedures, null before Prepare; model is then left
// untouched. An unknown prefix gives null.
refptr<GProcClass> GPageTree::FindImportedClass(const GStr& prefix, refptr<GPageTree>* tree,
                                                refptr<GPageModel>* model) {
  if (prefix.IsEmpty()) {
    if (tree) *tree = this;
    return local_procs_;
  }
  // The lookup releases imports_lock_ before it returns, so GetFileProcClass runs without that
  // lock.
  const GStr file = FindImportedFile(prefix);
  if (file.IsEmpty()) return nullptr;
  GThreadState* state = GThreadState::Current(false);
  const GStr language = GPageModel::LanguageOf(state ? state->GetRequestLink() : nullptr);
  return GetFileProcClass(file, model_, language.c_str(), tree, model);
}

void GPageTree::AddProcedure(GProcedure* procedure) {
  // Holds a reference during the call, so a procedure without another owner is freed if the check
  // below throws.
  const refptr<GProcedure> keep = procedure;
  if (!local_procs_) ThrowAssertFailure("_localprocs!=NULL", kPagetreeSource, __LINE__);
  local_procs_->AddProcedure(procedure);
}

void GPageTree::ReleaseCalls() {
  // The walk keeps its own stack: a tree may nest a thousand levels.
  std::vector<const GPagePart*> parts;
  if (root_) parts.push_back(root_.get());
  if (local_procs_) {
    // Procedure bodies are starting points of their own beside the root, so that calls inside them
    // are reached too.
    local_procs_->ForEachProcedure([&parts](const GProcedure& procedure) {
      if (procedure.GetBody()) parts.push_back(procedure.GetBody());
    });
  }
  while (!parts.empty()) {
    const GPagePart* part = parts.back();
    parts.pop_back();
    if (const auto* call = dynamic_cast<const ZProcCall*>(part)) call->ForgetResolution();
    for (const auto& child : part->GetChildren()) parts.push_back(child.get());
  }
}

// Returns a copy, which stays valid after the lock is released; it is empty for an unknown prefix.
GStr GPageTree::FindImportedFile(const GStr& prefix) const {
  const std::lock_guard<std::mutex> hold(imports_lock_);
  const GStr* file = imports_.Find(prefix.view());
  return file ? *file : GStr();
}

void GPageTree::Dump(GRequestLink* out) const {
  GStr text = GStr::Printf("  File has %ld lines\n", static_cast<long>(line_counter_));
  text.AppendFormat("  There are %d translatable nodes\n", translatable_nodes_);
  if (local_procs_) {
    const size_t count = local_procs_->Count();
    text.AppendFormat("  %d local procedure%s:\n", static_cast<int>(count), count == 1 ? "" : "s");
    // Display writes straight to out, so the text gathered so far must go first, and is emptied so
    // as not to appear twice.
    out->WriteText(text);
    text.Empty();
    if (count > 0) local_procs_->Display(out);
  }
  {
    // The block ends the lock before the final write, so output does not hold up threads that look
    // up imports.
    const std::lock_guard<std::mutex> hold(imports_lock_);
    if (imports_.Count() > 0) {
      text.AppendFormat("  %d imported class%s:\n", static_cast<int>(imports_.Count()),
                        imports_.Count() >= 2 ? "es" : "");
      imports_.ForEach([&text](const GStr& prefix, const GStr& file) {
        text.AppendFormat("    %s (%s)\n", HtmlEscapeText(prefix).c_str(), HtmlEscapeText(file).c_str());
      });
    }
  }
  out->WriteText(text);
}
