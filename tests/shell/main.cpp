// The shell's tests run in private namespaces (support/netns_main.h), where a small file system of
// their own can be filled (support/small_disk.h).
#include "support/netns_main.h"
#include "support/supervised_main.h"

int main(int argc, char** argv) { return testsupport::run_supervised(argc, argv, testsupport::netns_test_main); }
