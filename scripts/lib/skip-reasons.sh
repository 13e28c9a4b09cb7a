#!/usr/bin/env bash
# Prints each test that the last ctest run in BUILD_DIR skipped, with the reason the test gave:
# ctest itself shows only "***Skipped". Usage: skip-reasons.sh BUILD_DIR
set -euo pipefail
log=${1:?build folder}/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); reading = 0; next }
  /:[0-9]+: Skipped$/ && name != "" { reading = 1; reason = ""; next }
  reading && /^\[  SKIPPED \]/ {
    if (!(name in seen)) {
      seen[name] = 1
      order[++count] = name
      why[name] = reason == "" ? "(no reason given)" : reason
    }
    reading = 0
    next
  }
  # GoogleTest ends the message with an empty line.
  reading && $0 != "" { reason = reason == "" ? $0 : reason "; " $0 }
  END {
    if (count == 0) exit
    print "skipped, and why:"
    for (i = 1; i <= count; ++i) print "  " order[i] ": " why[order[i]]
  }
' "$log"
