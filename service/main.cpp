// The program entry: runs the command given on the command line.
#include "service/service.h"

int main(int argc, char** argv) { return service_command(argc, argv); }
