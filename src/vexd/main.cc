// vexd: the worker daemon.
#include "vexd/startup.h"

int main(int argc, char** argv) { return velk::vexd::RunDaemon(argc, argv); }
