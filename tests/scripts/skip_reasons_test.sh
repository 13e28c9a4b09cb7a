#!/usr/bin/env bash
# scripts/lib/skip-reasons.sh on a ctest log as GoogleTest writes it: a skip with a reason of one
# line, one with none, one of two lines, and a test skipped in two runs of the log.
set -euo pipefail
script=${1:?skip-reasons.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Testing/Temporary"
cat >"$work/Testing/Temporary/LastTest.log" <<'LOG'
1/4 Test: Files.OfAnotherUser
Test command: /build/tests/test_install "--gtest_filter=Files.OfAnotherUser"
[ RUN      ] Files.OfAnotherUser
/src/tests/install/files_test.cpp:12: Skipped
needs root to make files of another user

[  SKIPPED ] Files.OfAnotherUser (0 ms)
2/4 Test: Bare.Skip
[ RUN      ] Bare.Skip
/src/tests/a_test.cpp:3: Skipped

[  SKIPPED ] Bare.Skip (0 ms)
3/4 Test: Two.Lines
[ RUN      ] Two.Lines
/src/tests/b_test.cpp:3: Skipped
first line
second line

[  SKIPPED ] Two.Lines (0 ms)
4/4 Test: Files.OfAnotherUser
/src/tests/install/files_test.cpp:12: Skipped
needs root to make files of another user

[  SKIPPED ] Files.OfAnotherUser (0 ms)
LOG
expected='skipped, and why:
  Files.OfAnotherUser: needs root to make files of another user
  Bare.Skip: (no reason given)
  Two.Lines: first line; second line'
got=$("$script" "$work")
if [ "$got" != "$expected" ]; then
  echo "expected:"; echo "$expected"; echo "got:"; echo "$got"
  exit 1
fi
