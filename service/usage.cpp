// The usage text of the command line.
#include "service/usage.h"

// Fills one format string with the product name, program version, build date, engine version and
// default service name; the five %s must keep matching the five arguments in number and order.
void print_usage(std::FILE* out) {
  std::fprintf(out,
               "%s ver %s %s\n"
               "Contains morvance runtime engine version %s\n"
               "\n"
               "Usage: fennor [command]\n"
               "\n"
               "Commands:   install [name]      install fennor as a service\n"
               "            uninstall [name]    remove service\n"
               "            interactive [name]  run fennor interactively\n"
               "\n"
               "Name defaults to %s\n",
               kProductName, kProgramVersion, __DATE__, kEngineVersion, kDefaultServiceName);
}
