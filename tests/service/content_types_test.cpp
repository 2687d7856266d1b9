// Content types by extension: the registry's answer, kept only for the
// extensions the registry names, so that files of ever new extensions
// hold no memory.
#include "service/content_types.h"

#include <gtest/gtest.h>

#include <string>

#include "service/sendfile.h"
#include "tests/gstr_print.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(ContentTypes, KeepsOnlyTheExtensionsTheRegistryNames) {
  TempDir dir("fennor_types_");
  const std::string registry = dir.path() + "/types.reg";
  const auto write_registry = [&](const std::string& type) {
    WriteFile(registry, "Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\.xyz]\n\"Content Type\"=\"" +
                            type + "\"\n\n[HKEY_CLASSES_ROOT\\.untyped]\n\"Other\"=\"value\"\n");
  };
  write_registry("text/one");
  testing_support::ScopedEnv registry_path("FENNOR_REGISTRY", registry);
  ContentTypes types;
  EXPECT_EQ(types.Of("a.xyz"), "text/one");
  EXPECT_EQ(types.Of("sub/b.XYZ"), "text/one");
  for (const char* name : {"c.untyped", "no-extension", "dir.d/no-extension", "d.none"}) {
    EXPECT_EQ(types.Of(name), kDefaultContentType) << name;
  }
  // Ten thousand new extensions must leave the count at 1: the entry for .xyz, which "XYZ" shares.
  for (int i = 0; i < 10000; ++i) EXPECT_EQ(types.Of(GStr::Printf("f.e%d", i)), kDefaultContentType);
  EXPECT_EQ(types.KeptCount(), 1u);

  // The same object has to notice the rewritten file and replace its kept entry, not add a second.
  write_registry("text/the-second");
  EXPECT_EQ(types.Of("e.xyz"), "text/the-second");
  EXPECT_EQ(types.KeptCount(), 1u);
}

}  // namespace
