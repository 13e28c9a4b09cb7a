#include "support/descriptor_limit.h"
#include "support/netns_main.h"
#include "support/supervised_main.h"

int main(int argc, char** argv) {
  // A start as the program's restart (restart_test.cpp) only says what limit it got.
  if (testsupport::report_descriptor_limit_if_asked()) return 0;
  return testsupport::run_supervised(argc, argv, testsupport::netns_test_main);
}
