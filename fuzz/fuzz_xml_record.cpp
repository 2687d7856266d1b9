// Fuzzes the reader of XML node records with arbitrary bytes, as a damaged
// application data file gives them: it must raise its data-file error or
// give a tree that passes its self-check and writes itself again.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/base/exceptions.h"
#include "common/cache/xmlnode.h"
#include "common/cache/xmltree.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  refptr<XMLTree> tree = new XMLTree(nullptr);
  XMLNode root(tree.get());
  try {
    root.Read(in);
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    return 0;
  }
  root.CheckSanityTree();
  root.CheckSanity(nullptr);
  std::ostringstream out;
  root.Write(out);
  return 0;
}
