// The usage text of the command line.
#include "service/usage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// Captures what print_usage writes in a memory stream and checks it as one string: the version
// line at the very start, the command list as one unbroken block.
TEST(UsageTest, ListsTheCommandsWithVersionsAndBuildDate) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  print_usage(out);
  // Closing flushes the stream; only then are text and size valid.
  std::fclose(out);
  const std::string usage(text, size);
  std::free(text);
  // __DATE__ is the day this test was compiled.
  EXPECT_EQ(usage.rfind("Fennor ver 2.12.4 " __DATE__ "\n", 0), 0u);
  EXPECT_NE(usage.find("\nContains morvance runtime engine version 3.2.13\n\nUsage: fennor [command]\n\n"
                       "Commands:   install [name]      install fennor as a service\n"
                       "            uninstall [name]    remove service\n"
                       "            interactive [name]  run fennor interactively\n\n"
                       "Name defaults to Fennor\n"),
            std::string::npos);
  EXPECT_EQ(usage.find("running_as_service"), std::string::npos);
}
