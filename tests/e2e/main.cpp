/*
 * Entry point that hands argc, argv and testsupport::netns_test_main to run_supervised and returns
 * its status.
 */
#include "support/netns_main.h"
#include "support/supervised_main.h"

int main(int argc, char** argv) {
  return testsupport::run_supervised(argc, argv, testsupport::netns_test_main);
}
