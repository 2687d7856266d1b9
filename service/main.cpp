// The program entry. The service host is not wired in yet: the program
// prints its usage text and exits with 1.
#include <cstdio>

#include "service/usage.h"

int main() {
  print_usage(stderr);
  return 1;
}
