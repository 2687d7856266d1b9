// Fuzzes instance expansion and the list form with hostile XML: a parsed
// tree is expanded without identity and turned into its list form. Only
// the coded errors of the parser, the expansion and the list form may come
// out; the expansion must end however the interfaces refer to each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/cache/xmlnode.h"
#include "common/cache/xmltree.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  const std::string text(reinterpret_cast<const char*>(data), size);
  refptr<XMLTree> tree = new XMLTree(nullptr);
  tree->SetRoot(std::make_unique<XMLNode>(tree.get()));
  XMLNode& root = *tree->GetRoot();
  try {
    root.LoadText(text.c_str());
    root.Rehash();
    root.ExpandInstances(0, nullptr);
    root.CheckSanityTree();
    const refptr<ZenItem> list = ZenItem::List();
    root.ToList(*list);
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    const GStr code = e->GetMessage()->GetCode();
    if (code[0] != 'H' && code != "S007") std::abort();
  }
  return 0;
}
