// vkc: the queue client. Runs one command given by its options, or the
// interactive shell.
#include "vkc/startup.h"

int main(int argc, char** argv) { return velk::vkc::runClient(argc, argv); }
