#!/usr/bin/env bash
# Times second starts of the headless program against a running instance of it:
#   exec -> exit 0 of the second start (hyperfine), and
#   exec -> the running instance's handling (its "focus" report on standard output),
# each as the median over repeated runs. Goal: both under 50 ms.
# Usage: scripts/bench-second-start.sh [BUILD_DIR] [RUNS]
# Without BUILD_DIR an optimised build is made in build-bench.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-}
runs=${2:-50}
if [ -z "$build" ]; then
  build=build-bench
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASEWARDEN_GTK=OFF -DCASEWARDEN_TESTS=OFF >/dev/null
  cmake --build "$build" --target casewarden-headless >/dev/null
fi
program=$(realpath "$build/src/casewarden-headless")
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }

work=$(mktemp -d)
instance=
cleanup() {
  exec 7>&- 8<&- || true
  if [ -n "$instance" ]; then kill "$instance" 2>/dev/null || true; wait "$instance" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A runtime directory of the benchmark's own, so no other instance answers.
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run"
mkfifo "$work/in" "$work/out"
CASEWARDEN_HEADLESS_STDIO=1 "$program" <"$work/in" >"$work/out" 2>/dev/null &
instance=$!
exec 7>"$work/in" 8<"$work/out"
until read -r -u 8 line && [[ $line == *'"ev":"ready"'* ]]; do :; done

median() { sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f ms (n=%d, min %.2f, max %.2f)\n", m, NR, v[1], v[NR] }'; }

echo "== exec -> running instance handled the hand-over"
: >"$work/handled"
for _ in $(seq "$runs"); do
  start=$EPOCHREALTIME
  "$program" </dev/null >/dev/null 2>&1 &
  second=$!
  until read -r -u 8 line && [[ $line == *'"ev":"focus"'* ]]; do :; done
  handled=$EPOCHREALTIME
  wait "$second" || { echo "second start ended with status $?" >&2; exit 1; }
  echo "$start $handled" >>"$work/handled"
done
awk '{ printf "%.3f\n", ($2 - $1) * 1000 }' "$work/handled" | median

echo "== exec -> exit 0 of the second start"
hyperfine --style basic --shell=none --warmup 3 --runs "$runs" --export-json "$work/exit.json" "$program" >/dev/null
tr -d ' \n' <"$work/exit.json" | grep -o '"times":\[[^]]*\]' | tr -d '"times:[]' | tr ',' '\n' |
  awk 'NF { printf "%.3f\n", $1 * 1000 }' | median
# Every start timed by hyperfine must have been a hand-over: one focus report each.
focus=0
while [ "$focus" -lt $((runs + 3)) ] && read -r -t 10 -u 8 line; do
  [[ $line == *'"ev":"focus"'* ]] && focus=$((focus + 1))
done
[ "$focus" -eq $((runs + 3)) ] || { echo "only $focus of $((runs + 3)) starts were handed over" >&2; exit 1; }
