#!/usr/bin/env bash
# How long the real program's window stalls while it is flooded with page calls, held against the
# same measures without a flood (the floor) in the same run. Three phases:
#   floor     - nothing else going on;
#   refused   - a third-origin frame posts six 64 MiB bodies of tiny values, one after another
#               (each refused by the grant);
#   permitted - the service page sends three permitted calls of 60 MiB arguments.
# Two measures per phase, each as calls made, median and longest:
#   window - hand-overs over the program's single-instance socket, as a second start makes them,
#            one after another: each is answered only once the program's main thread has taken it,
#            so they show how long that thread stalls;
#   page   - the service page's own calls, one after another. These also wait for the page's own
#            process, which builds and sends the flood (the flooding frame shares it).
# Then the program's peak memory. Goal: the window's longest within about 100 ms of the floor's.
# Runs in private network and mount namespaces (scripts/netns-run.sh) on an X server of its own.
# Usage: scripts/bench-bridge-flood.sh [BUILD_DIR]   (a build with the window and its tests, as
# scripts/test.sh makes in build-test)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-test}")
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
const phase = (name) => fetch('/phase?' + name, {method: 'POST', body: ''});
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
  await phase('floor');
  result.floor = await measure(pause(5000));
  await phase('refused');
  const flooded = new Promise((done) => window.addEventListener('message', (e) => e.data === 'flooded' && done()));
  const frame = document.createElement('iframe');
  frame.src = 'https://third.localhost/flood';
  document.body.appendChild(frame);
  result.refused = await measure(flooded);
  const big = 'x'.repeat(60 * 1024 * 1024);
  await phase('permitted');
  const permitted = (async () => {
    for (let i = 0; i < 3; i++) await window.__CASEWARDEN__.invoke('plugin:event|emit', {event: 'bench', payload: big});
  })();
  result.permitted = await measure(permitted);
  await phase('done');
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
 "/phase": {"body_file": "$work/empty"},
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
export DISPLAY=":$display" HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" \
  XDG_CACHE_HOME="$work/cache" NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=
"$program" </dev/null >/dev/null 2>"$work/program-err" &
program_pid=$!
pids+=("$program_pid")

until socket=$(find "$work/run" -type s | head -1) && [ -n "$socket" ]; do
  kill -0 "$program_pid" 2>/dev/null || { echo "the program ended:" >&2; cat "$work/program-err" >&2; exit 1; }
  sleep 0.1
done
# Hand-overs without a link, as a second start without arguments sends them, until the page's result.
timeout 300 python3 - "$socket" "$work/requests.jsonl" "$work/window" "$program" <<'PY' || { echo "no result within 5 minutes" >&2; exit 1; }
import json, os, socket, struct, sys, time
path, log, out, program = sys.argv[1:5]
def text(t):
    b = t.encode()
    return struct.pack("<I", len(b)) + b
payload = struct.pack("<I", 2) + text("/") + text(program)
frame = struct.pack("<I", len(payload)) + payload
def phases():
    try:
        lines = open(log).read().splitlines()
    except FileNotFoundError:
        return None, False
    phase = None
    for line in lines:
        target = json.loads(line)["target"]
        if target.startswith("/phase?"):
            phase = target.split("?", 1)[1]
        if target.startswith("/bench-result?"):
            return phase, True
    return phase, False
with open(out, "w") as f:
    while True:
        phase, finished = phases()
        if finished:
            break
        if phase in (None, "done"):
            time.sleep(0.1)
            continue
        for _ in range(10):
            s = socket.socket(socket.AF_UNIX)
            start = time.monotonic()
            s.connect(path)
            s.sendall(frame)
            answer = s.recv(1)
            f.write("%s %.3f\n" % (phase, (time.monotonic() - start) * 1000))
            s.close()
            if answer != b"A":
                sys.exit("the program refused a hand-over")
            time.sleep(0.01)
PY
result=$(grep -o '"target": "/bench-result?[^"]*"' "$work/requests.jsonl" | head -1)
python3 - "$result" "$work/window" <<'PY'
import json, statistics, sys, urllib.parse
page = json.loads(urllib.parse.unquote(sys.argv[1].split("?", 1)[1].rstrip('"')))
window = {}
for line in open(sys.argv[2]):
    phase, ms = line.split()
    window.setdefault(phase, []).append(float(ms))
print("%-10s %-7s %7s %10s %11s" % ("phase", "measure", "calls", "median ms", "longest ms"))
for phase in ("floor", "refused", "permitted"):
    w = sorted(window.get(phase, [0]))
    print("%-10s %-7s %7d %10.2f %11.2f" % (phase, "window", len(window.get(phase, [])), statistics.median(w), w[-1]))
    p = page[phase]
    print("%-10s %-7s %7d %10.2f %11.2f" % (phase, "page", p["calls"], p["median"], p["longest"]))
floor = max(window.get("floor", [0]))
for phase in ("refused", "permitted"):
    print("window's longest above the floor's, %s: %.2f ms" % (phase, max(window.get(phase, [0])) - floor))
PY
grep -E '^Vm(HWM|RSS)' "/proc/$program_pid/status" | sed 's/^/program /'
