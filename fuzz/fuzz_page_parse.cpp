// Fuzzes the page parser with hostile page bytes: a page must either parse
// into a tree that copies, seals and checks sound, or fail with one of the
// parser's coded errors (H004 to H008, or S030 for a procedure call whose
// path climbs above the application's root), never crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/base/exceptions.h"
#include "common/page/pagetree.h"
#include "common/page/ztags.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  // A tag row with a parsed body, so that inputs can nest tags.
  static const bool added = [] {
    ZTag::AddClass("ztif", [](GPagePart* parent) -> ZTag* { return new ZTag(parent); });
    return true;
  }();
  (void)added;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::FILE* source = fmemopen(bytes.data(), bytes.size(), "rb");
  if (!source) return 0;
  GPageTree tree("/fuzz.zml");
  tree.SetSource(source);
  tree.SetStripWhitespace(size > 0 && data[0] == ' ');
  try {
    tree.Parse();
    GPageTree other("/copy.zml");
    std::unique_ptr<GPagePart> copy(tree.GetRoot()->Clone(nullptr, &other));
    copy->SealTree();
    copy->CheckTree();
    if (copy->Checksum() != tree.GetRoot()->Checksum()) std::abort();
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    const GStr code = e->GetMessage()->GetCode();
    if (code != "H004" && code != "H005" && code != "H006" && code != "H007" && code != "H008" && code != "S030") {
      std::abort();
    }
  }
  std::fclose(source);
  return 0;
}
