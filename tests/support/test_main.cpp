// The test main of the areas that need no set-up of their own.
#include <gtest/gtest.h>

#include "support/supervised_main.h"

int main(int argc, char** argv) {
  return testsupport::run_supervised(argc, argv, [](int count, char** words) {
    ::testing::InitGoogleTest(&count, words);
    return RUN_ALL_TESTS();
  });
}
