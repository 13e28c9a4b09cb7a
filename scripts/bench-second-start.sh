#!/usr/bin/env bash
# Times a second start of Casewarden against a running instance: exec -> exit 0 of the second
# start (hyperfine, median of RUNS). Rows, in one run:
#   casewarden          the GTK program a user starts, a running first instance with its window on
#                       an X server of the benchmark's own (Xvfb);
#   floor               an empty program linked with the same GTK and WebKitGTK libraries that
#                       starts and exits (bench/empty_gtk_program.cpp): what no start can beat;
#   headless test program, the same hand-over without GTK (casewarden-test-headless).
# Goal: casewarden's median at most 1.5 times the floor's. The floor is the libraries' loading,
# which no start avoids; a second start adds only its own set-up and one round trip over the
# single-instance socket, which should cost less than half as much again.
#
# It runs itself in private namespaces (scripts/netns-run.sh), so the running instance's page
# loads go nowhere, with runtime and user folders of its own, so no other instance answers.
# Usage: scripts/bench-second-start.sh [BUILD_DIR] [RUNS]
# Without BUILD_DIR an optimised build is made in build-bench-second-start.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/own-display.sh
source scripts/lib/own-display.sh
root=$(pwd)
build=${1:-}
runs=${2:-50}

if [ -z "${CASEWARDEN_BENCH_IN_NETNS:-}" ]; then
  if [ -z "$build" ]; then
    build=build-bench-second-start
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target casewarden casewarden-test-headless >/dev/null
  fi
  build=$(realpath "$build")
  for program in casewarden casewarden-test-headless; do
    [ -x "$build/src/$program" ] || { echo "no program at $build/src/$program" >&2; exit 1; }
  done
  # shellcheck disable=SC2046 # pkg-config's flags are separate words
  c++ -std=c++20 -O2 -g -Wall -Wextra -Werror "$root/bench/empty_gtk_program.cpp" -o "$build/empty_gtk_program" \
    $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
  export CASEWARDEN_BENCH_IN_NETNS=1
  exec "$root/scripts/netns-run.sh" /etc/ssl/certs/ca-certificates.crt "$0" "$build" "$runs"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  exec 7>&- 8<&- || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_own_display
export NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS

# User folders of the GTK program's own (HOME and the XDG folders) and of the headless one's.
for name in gtk headless; do
  mkdir -p "$work/$name/data" "$work/$name/cache" "$work/$name/config"
  mkdir -m 700 "$work/$name/run"
done
use_folders() {
  export HOME="$work/$1" XDG_DATA_HOME="$work/$1/data" XDG_CACHE_HOME="$work/$1/cache" \
    XDG_CONFIG_HOME="$work/$1/config" XDG_RUNTIME_DIR="$work/$1/run"
}
socket=nl.casewarden.app.sock

# The running GTK instance: ready once its single-instance socket is there and its window is up.
use_folders gtk
"$build/src/casewarden" >"$work/gtk.log" 2>&1 &
pids+=($!)
deadline=$((SECONDS + 60))
until [ -S "$XDG_RUNTIME_DIR/$socket" ] && xdotool search --onlyvisible --name . >/dev/null 2>&1; do
  [ $SECONDS -lt $deadline ] || { echo "the first instance did not start" >&2; cat "$work/gtk.log" >&2; exit 1; }
  sleep 0.1
done

# The running headless instance, whose standard output reports each hand-over.
use_folders headless
mkfifo "$work/in" "$work/out"
CASEWARDEN_HEADLESS_STDIO=1 "$build/src/casewarden-test-headless" <"$work/in" >"$work/out" 2>/dev/null &
pids+=($!)
exec 7>"$work/in" 8<"$work/out"
until read -r -u 8 line && [[ $line == *'"ev":"ready"'* ]]; do :; done

time_starts() {  # NAME COMMAND: hyperfine's JSON of RUNS starts
  hyperfine --style none --shell=none --warmup 3 --runs "$runs" --export-json "$work/$1.json" "$2" >/dev/null
}
use_folders gtk
time_starts casewarden "$build/src/casewarden"
time_starts floor "$build/empty_gtk_program"
# Still the same first instance: every start above was a hand-over, not a first start of its own.
kill -0 "${pids[1]}" || { echo "the first instance ended" >&2; cat "$work/gtk.log" >&2; exit 1; }
use_folders headless
time_starts headless "$build/src/casewarden-test-headless"
focus=0
while [ "$focus" -lt $((runs + 3)) ] && read -r -t 10 -u 8 line; do
  [[ $line == *'"ev":"focus"'* ]] && focus=$((focus + 1))
done
[ "$focus" -eq $((runs + 3)) ] || { echo "only $focus of $((runs + 3)) headless starts were handed over" >&2; exit 1; }

python3 - "$work" "$runs" <<'PY'
import json, statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])
rows = [("casewarden", "casewarden (GTK), second start"),
        ("floor", "floor: empty program, same GTK + WebKitGTK"),
        ("headless", "headless test program, second start")]
print(f"exec -> exit 0 against a running instance, {runs} starts each (ms)")
print(f"{'':46}{'median':>8}{'min':>8}{'max':>8}")
medians = {}
for key, label in rows:
    times = [t * 1000 for t in json.load(open(f"{work}/{key}.json"))["results"][0]["times"]]
    medians[key] = statistics.median(times)
    print(f"{label:46}{medians[key]:8.1f}{min(times):8.1f}{max(times):8.1f}")
goal_ratio = 1.5
ratio = medians["casewarden"] / medians["floor"]
print(f"goal: casewarden's median at most {goal_ratio} times the floor's, {goal_ratio * medians['floor']:.1f} ms;"
      f" measured {medians['casewarden']:.1f} ms, {ratio:.2f} times the floor's: {'met' if ratio <= goal_ratio else 'NOT MET'}")
PY
