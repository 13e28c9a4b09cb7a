#!/usr/bin/env bash
# Start-up of Casewarden beside a minimal GTK + WebKitGTK program (bench/minimal_webview.cpp) that
# loads the same page, in one run, side by side:
#   exec -> the start page's load event (the page reports its Date.now() to the server),
#   peak resident memory of the program's own process (/usr/bin/time -v), and
#   resident memory of its whole process tree (the engine's processes too) at the load event,
# medians over RUNS starts of each, taken in turns, each with empty user folders.
# Goal: Casewarden within 10% of the minimal program.
#
# Casewarden is its test deployment (service origin https://casewarden.localhost), so the script
# runs itself in private namespaces (scripts/netns-run.sh) with the test CA, an HTTPS server on
# port 443 and an X server of its own (Xvfb).
# Usage: scripts/bench-startup.sh [BUILD_DIR] [RUNS]
# Without BUILD_DIR an optimised build is made in build-bench-startup.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/own-display.sh
source scripts/lib/own-display.sh
root=$(pwd)
build=${1:-}
runs=${2:-10}

if [ -z "${CASEWARDEN_BENCH_IN_NETNS:-}" ]; then
  if [ -z "$build" ]; then
    build=build-bench-startup
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target casewarden-test >/dev/null
  fi
  build=$(realpath "$build")
  [ -x "$build/src/casewarden-test" ] || { echo "no program at $build/src/casewarden-test" >&2; exit 1; }
  # shellcheck disable=SC2046 # pkg-config's flags are separate words
  c++ -std=c++20 -O2 -g -Wall -Wextra -Werror "$root/bench/minimal_webview.cpp" -o "$build/minimal_webview" \
    $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
  export CASEWARDEN_BENCH_IN_NETNS=1
  exec "$root/scripts/netns-run.sh" "$build/test-pki/bundle.pem" "$0" "$build" "$runs"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  exec 7>&- || true
  rm -rf "$work"
}
trap cleanup EXIT

start_own_display

# The service's start page and an empty update answer, on port 443.
mkdir -p "$work/srv"
cat >"$work/page.html" <<'EOF'
<!doctype html><html><head><meta charset="utf-8"><title>Casewarden</title></head>
<body><p>Casewarden wordt geladen…</p>
<script>addEventListener('load', () => fetch('/loaded?t=' + Date.now(), {method: 'POST', body: ''}));</script>
</body></html>
EOF
cat >"$work/srv/routes.json" <<EOF
{"/new": {"headers": [["Content-Type", "text/html; charset=utf-8"], ["Cache-Control", "no-store"]],
          "body_file": "$work/page.html"},
 "/loaded": {"status": 204},
 "/downloads/latest.json": {"status": 204}}
EOF
mkfifo "$work/server-in"
python3 "$root/tests/support/https_server.py" --dir "$work/srv" --port 443 --pki "$build/test-pki" \
  <"$work/server-in" >"$work/server-out" 2>/dev/null &
pids+=($!)
exec 7>"$work/server-in"
until grep -q '"port"' "$work/server-out" 2>/dev/null; do sleep 0.05; done

url=https://casewarden.localhost/new
declare -A command=(
  [minimal_webview]="$build/minimal_webview $url"
  [casewarden]="$build/src/casewarden-test"
)
names=(minimal_webview casewarden)

# Resident memory (KiB) of a process and all its descendants.
tree_rss() {
  local total=0 pid child
  for pid in "$@"; do
    total=$((total + $(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)))
    for child in $(pgrep -P "$pid" || true); do total=$((total + $(tree_rss "$child"))); done
  done
  echo "$total"
}

for run in $(seq "$runs"); do
  for name in "${names[@]}"; do
    home="$work/home-$name-$run"
    mkdir -p "$home/data" "$home/cache" "$home/config"
    mkdir -m 700 "$home/run"
    rm -f "$work/srv/requests.jsonl"
    start=$EPOCHREALTIME
    # shellcheck disable=SC2086 # the command line is words
    HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config \
      XDG_RUNTIME_DIR=$home/run /usr/bin/time -v -o "$work/time-$name-$run" ${command[$name]} \
      >/dev/null 2>"$work/err-$name-$run" &
    timer=$!
    deadline=$((SECONDS + 60))
    until grep -q '/loaded?t=' "$work/srv/requests.jsonl" 2>/dev/null; do
      [ $SECONDS -lt $deadline ] || { echo "$name: the page did not load" >&2; cat "$work/err-$name-$run" >&2; exit 1; }
      sleep 0.005
    done
    loaded=$(grep -o '/loaded?t=[0-9]*' "$work/srv/requests.jsonl" | head -1 | cut -d= -f2)
    program=$(pgrep -P "$timer")
    echo "$name $(awk -v s="$start" -v l="$loaded" 'BEGIN { printf "%.1f", l - s * 1000 }') $(tree_rss "$program")" \
      >>"$work/samples"
    kill "$program"
    wait "$timer" || true
    awk -v n="$name" '/Maximum resident set size/ { print n, $NF }' "$work/time-$name-$run" >>"$work/peaks"
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A load peak tree
for name in "${names[@]}"; do
  load[$name]=$(awk -v n="$name" '$1 == n { print $2 }' "$work/samples" | median)
  tree[$name]=$(awk -v n="$name" '$1 == n { print $3 / 1024 }' "$work/samples" | median)
  peak[$name]=$(awk -v n="$name" '$1 == n { print $2 / 1024 }' "$work/peaks" | median)
done

printf "medians of %d starts each\n" "$runs"
printf "%-18s %26s %28s %30s\n" "" "exec -> load event (ms)" "peak RSS, own process (MiB)" "RSS, process tree at load (MiB)"
for name in "${names[@]}"; do
  printf "%-18s %26s %28s %30s\n" "$name" "${load[$name]}" "${peak[$name]}" "${tree[$name]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f%%", (a / b - 1) * 100 }'; }
printf "%-18s %26s %28s %30s\n" "casewarden vs min" \
  "$(ratio "${load[casewarden]}" "${load[minimal_webview]}")" \
  "$(ratio "${peak[casewarden]}" "${peak[minimal_webview]}")" \
  "$(ratio "${tree[casewarden]}" "${tree[minimal_webview]}")"
