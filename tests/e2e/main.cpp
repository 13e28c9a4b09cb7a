#include "support/netns_main.h"

int main(int argc, char** argv) { return testsupport::netns_test_main(argc, argv); }
