// The translation uid passes of tags: numbering the empty uids of a page by
// rewriting its source, registering the translatable texts of a page in a
// translation store, and putting the texts of a language in place; the
// call tag adds its arguments to the last two.
#include <climits>
#include <cstdio>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/zendata.h"
#include "common/cache/c_translation.h"
#include "common/page/pagetree.h"
#include "common/page/zproc.h"
#include "common/page/ztags.h"

namespace {

// The source name that failed checks of this file report.
constexpr const char kZtaguidsSource[] = "ztaguids";

// The source is copied in pieces of this size.
constexpr long kCopyPiece = 4096;

// The translation store's entry of a tag's own text.
const GStr& OwnTextName() {
  static const GStr name;
  return name;
}

// Copies length bytes of input to output; stops early at the end of input.
void CopyBytes(std::FILE* input, std::FILE* output, long length) {
  char piece[kCopyPiece];
  while (length > 0) {
    const size_t want = static_cast<size_t>(length < kCopyPiece ? length : kCopyPiece);
    const size_t got = std::fread(piece, 1, want, input);
    std::fwrite(piece, 1, got, output);
    if (got < want) return;
    length -= static_cast<long>(got);
  }
}

}  // namespace

int ZTag::AssignUids(std::FILE* input, std::FILE* output) {
  if (uid_offset_ < 0) return GPagePart::AssignUids(input, output);
  const long prepart = uid_offset_ - std::ftell(input);
  if (prepart < 0) ThrowAssertFailure("prepart >= 0", kZtaguidsSource, __LINE__);
  // A page whose numbers reach the top of the range has none left.
  if (tree_->GetHighestUid() == INT32_MAX) ThrowError("no uid number is left for an empty uid");
  CopyBytes(input, output, prepart);
  const int32_t uid = tree_->GetHighestUid() + 1;
  std::fprintf(output, "%ld", static_cast<long>(uid));
  tree_->RaiseHighestUid(uid);
  SetAttribute("uid", GStr::Printf("%ld", static_cast<long>(uid)).c_str());
  return 1 + GPagePart::AssignUids(input, output);
}

refptr<TranslationNode> ZTag::RegisterNode(const GStr& page, GCTranslation& translation,
                                           int32_t* previous_row) const {
  const refptr<TranslationNode> trans = translation.FindNode(page, texts_[kUid], "", true);
  if (!trans) ThrowAssertFailure("trans!=NULL", kZtaguidsSource, __LINE__);
  if (previous_row) *previous_row = trans->GetRow();
  trans->SetSource(begin_line_, tag_name_);
  return trans;
}

bool ZTag::RegisterText(TranslationNode& node, const GStr& name, const GStr& text) {
  const refptr<TranslationAttribute> entry = node.FindAttribute(name, true);
  entry->SetUseMark(entry->GetUseMark() + 1);
  if (entry->GetText() == text) return false;
  entry->SetText(text);
  entry->SetModifiedMark(1);
  return true;
}

refptr<TranslationNode> ZTag::FindTranslation(const GStr& page, const char* language,
                                              GCTranslation& translation) const {
  if (texts_[kUid].IsEmpty()) return nullptr;
  return translation.FindNode(page, texts_[kUid], language, false);
}

int ZTag::RegisterUids(const GStr& page, GCTranslation& translation) {
  const GStr& uid = texts_[kUid];
  if (uid.IsEmpty()) return GPagePart::RegisterUids(page, translation);
  int32_t previous_row = 0;
  const refptr<TranslationNode> node = RegisterNode(page, translation, &previous_row);
  // An entry is registered once per pass: the store a pass fills starts
  // with every count at 0.
  if (node->FindAttribute(OwnTextName(), true)->GetUseMark() > 0) {
    refptr<GErrMsg> message = new GErrMsg('C', 11);
    message->SetParam("node", tag_name_);
    message->SetParam("uid", uid);
    message->SetParam("guid", page);
    message->SetParamInt("row", begin_line_);
    message->SetParamInt("prevrow", previous_row);
    throw new GFatalExc(message.get(), true);
  }
  const int changed = RegisterText(*node, OwnTextName(), text_) ? 1 : 0;
  return changed + GPagePart::RegisterUids(page, translation);
}

void ZTag::ApplyTranslations(const GStr& page, const char* language, GCTranslation& translation) {
  if (const refptr<TranslationNode> node = FindTranslation(page, language, translation)) {
    if (const refptr<TranslationAttribute> entry = node->FindAttribute(OwnTextName(), false)) text_ = entry->GetText();
  }
  GPagePart::ApplyTranslations(page, language, translation);
}

int ZProcCall::RegisterUids(const GStr& page, GCTranslation& translation) {
  const int changed = ZTag::RegisterUids(page, translation);
  if (GetAttributeText(kUid).IsEmpty()) return changed;
  const refptr<TranslationNode> node = RegisterNode(page, translation);
  for (const Argument& argument : arguments_) {
    if (argument.node->GetName() == "uid") continue;
    const ZenItem* value = argument.node->GetItem();
    RegisterText(*node, argument.node->GetName(), value ? value->GetCStr() : GStr());
  }
  return changed;
}

void ZProcCall::ApplyTranslations(const GStr& page, const char* language, GCTranslation& translation) {
  if (const refptr<TranslationNode> node = FindTranslation(page, language, translation)) {
    for (Argument& argument : arguments_) {
      const GStr& name = argument.node->GetName();
      if (const refptr<TranslationAttribute> text = node->FindAttribute(name, false)) {
        argument.node = new GVarNode(name, ZenItem::String(text->GetText()).get());
      }
    }
  }
  ZTag::ApplyTranslations(page, language, translation);
}
