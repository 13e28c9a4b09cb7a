#!/usr/bin/env bash
# How long the real program's window keeps its own page waiting for calls while it is flooded, held
# against the same calls without a flood (the floor) in the same run:
#   floor     - the service page's calls, one after another, nothing else going on;
#   refused   - the same while a third-origin frame posts six 64 MiB bodies of tiny values, one after
#               another (each refused by the grant);
#   permitted - the same while the page itself sends three permitted calls of 60 MiB arguments.
# For each: the median and the longest call, and how many calls were made. Then the program's peak
# memory. Goal: the longest call of a flood within about 100 ms of the floor's.
# Runs in private network and mount namespaces (scripts/netns-run.sh) on an X server of its own.
# Usage: scripts/bench-bridge-flood.sh [BUILD_DIR]   (a build with the window: src/casewarden-test, test-pki)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-dev}")
program="$build/src/casewarden-test"
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }
[ -f "$build/test-pki/bundle.pem" ] || { echo "no test CA in $build/test-pki" >&2; exit 1; }
if [ -z "${CASEWARDEN_IN_TEST_NETNS:-}" ]; then
  export CASEWARDEN_IN_TEST_NETNS=1
  exec scripts/netns-run.sh "$build/test-pki/bundle.pem" "$0" "$build"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  exec 7>&- || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/service.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head><body>
<script>
const call = () => window.__CASEWARDEN__.invoke('plugin:deep-link|get_current');
const report = (value) => fetch('/bench-result?' + encodeURIComponent(JSON.stringify(value)), {method: 'POST', body: ''});
// Calls one after another until stop() resolves; their times in ms.
async function measure(stop) {
  const times = [];
  let done = false;
  stop.then(() => { done = true; });
  while (!done || times.length < 20) {
    const t = performance.now();
    await call();
    times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  return {calls: times.length, median: +times[times.length >> 1].toFixed(2), longest: +times[times.length - 1].toFixed(2)};
}
const pause = (ms) => new Promise((done) => setTimeout(done, ms));
window.addEventListener('load', async () => {
  await call();
  const result = {};
  result.floor = await measure(pause(3000));
  const flooded = new Promise((done) => window.addEventListener('message', (e) => e.data === 'flooded' && done()));
  const frame = document.createElement('iframe');
  frame.src = 'https://third.localhost/flood';
  document.body.appendChild(frame);
  result.refused = await measure(flooded);
  const big = 'x'.repeat(60 * 1024 * 1024);
  const permitted = (async () => {
    for (let i = 0; i < 3; i++) await window.__CASEWARDEN__.invoke('plugin:event|emit', {event: 'bench', payload: big});
  })();
  result.permitted = await measure(permitted);
  report(result);
});
</script></body></html>
HTML
cat >"$work/flood.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"></head><body>
<script>
const body = '[' + '{},'.repeat(Math.floor((64 * 1024 * 1024 - 20) / 3)) + '{}]';
(async () => {
  for (let i = 0; i < 6; i++) {
    await fetch('casewarden-ipc://call/plugin%3Aevent%7Cemit', {method: 'POST', body: body}).then((r) => r.text());
  }
  parent.postMessage('flooded', '*');
})();
</script></body></html>
HTML
: >"$work/empty"
cat >"$work/routes.json" <<JSON
{"/new": {"headers": [["Content-Type", "text/html; charset=utf-8"], ["Cache-Control", "no-store"]], "body_file": "$work/service.html"},
 "/flood": {"headers": [["Content-Type", "text/html; charset=utf-8"], ["Cache-Control", "no-store"]], "body_file": "$work/flood.html"},
 "/bench-result": {"body_file": "$work/empty"},
 "/downloads/latest.json": {"status": 204}}
JSON

mkfifo "$work/server-in"
python3 tests/support/https_server.py --dir "$work" --host 127.0.0.1 --port 443 --pki "$build/test-pki" \
  <"$work/server-in" >"$work/server-out" 2>/dev/null &
pids+=($!)
exec 7>"$work/server-in"
until [ -s "$work/server-out" ]; do sleep 0.1; done

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
pids+=($!)
read -r display <"$work/display"
mkdir -m 700 "$work/run" "$work/data" "$work/cache" "$work/home"
DISPLAY=":$display" HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" \
  XDG_CACHE_HOME="$work/cache" NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS= "$program" </dev/null >/dev/null 2>"$work/program-err" &
program_pid=$!
pids+=("$program_pid")

result=
for _ in $(seq 600); do
  result=$(grep -o '"target": "/bench-result?[^"]*"' "$work/requests.jsonl" 2>/dev/null | head -1 || true)
  [ -n "$result" ] && break
  kill -0 "$program_pid" 2>/dev/null || { echo "the program ended:" >&2; cat "$work/program-err" >&2; exit 1; }
  sleep 0.5
done
[ -n "$result" ] || { echo "no result within 5 minutes" >&2; exit 1; }
python3 - "$result" <<'PY'
import json, sys, urllib.parse
r = json.loads(urllib.parse.unquote(sys.argv[1].split("?", 1)[1].rstrip('"')))
print("%-10s %8s %10s %11s" % ("phase", "calls", "median ms", "longest ms"))
for phase in ("floor", "refused", "permitted"):
    p = r[phase]
    print("%-10s %8d %10.2f %11.2f" % (phase, p["calls"], p["median"], p["longest"]))
print("longest above the floor: refused %.2f ms, permitted %.2f ms"
      % (r["refused"]["longest"] - r["floor"]["longest"], r["permitted"]["longest"] - r["floor"]["longest"]))
PY
grep -E '^Vm(HWM|RSS)' "/proc/$program_pid/status" | sed 's/^/program /'
