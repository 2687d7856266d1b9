// Fuzzes the engine's XML parser with hostile texts, as pages hand it script
// values and posted files: it must either raise its parse error or give a
// tree whose record reads back into a tree with the very same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "common/base/exceptions.h"
#include "common/cache/xmlnode.h"
#include "common/cache/xmltree.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  refptr<XMLTree> tree = new XMLTree(nullptr);
  XMLNode root(tree.get());
  try {
    root.LoadText(text.c_str());
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    return 0;
  }
  root.Rehash();
  root.CheckSanityTree();
  std::ostringstream first;
  root.Write(first);
  std::istringstream in(first.str());
  XMLNode back(tree.get());
  back.Read(in);
  std::ostringstream second;
  back.Write(second);
  if (second.str() != first.str() || in.peek() != std::char_traits<char>::eof()) std::abort();
  return 0;
}
