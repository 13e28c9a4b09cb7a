#!/usr/bin/env bash
# How long the real program's window stalls while it is flooded with page calls, held against the
# same measures without a flood (the floor) and against a peer, in the same run. Three phases:
#   floor     - nothing else going on;
#   refused   - a third-origin frame posts six 64 MiB bodies of tiny values, one after another
#               (each refused by the grant);
#   permitted - the service page sends three permitted calls of 60 MiB arguments.
# Then the peer (bench/flood_peer.cpp, built here): a bare GTK + WebKitGTK window with the same
# custom scheme, whose handler answers at once and never reads a body, loads a page with the same
# flooding frame; its floor and refused phases show what WebKitGTK itself costs the window thread.
# Two measures per phase, each as calls made, median and longest:
#   window - hand-overs over the program's single-instance socket, as a second start makes them,
#            one after another: each is answered only once the program's main thread has taken it,
#            so they show how long that thread stalls (the peer answers its socket the same way);
#   page   - the service page's own calls, one after another. These also wait for the page's own
#            process, which builds and sends the flood (the flooding frame shares it).
# Then the program's and the peer's peak memory. Goal: the window's longest within about 100 ms of
# the floor's.
# Runs in private network and mount namespaces (scripts/netns-run.sh) on an X server of its own.
# Usage: scripts/bench-bridge-flood.sh [BUILD_DIR]   (a build with the window and its tests, as
# scripts/test.sh makes in build-test)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/own-display.sh
source scripts/lib/own-display.sh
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
# Built into the scratch folder, so BUILD_DIR may be read-only.
# shellcheck disable=SC2046 # pkg-config's flags are separate words
c++ -std=c++20 -O2 -Wall -Wextra -Werror bench/flood_peer.cpp -o "$work/flood_peer" \
  $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)

# What both pages measure: their own calls one after another until `stop` resolves, in ms. Each
# page defines `call` and the path it reports its result to.
cat >"$work/measure.js" <<'JS'
const phase = (name) => fetch('/phase?' + name, {method: 'POST', body: ''});
const report = (value) => fetch(resultPath + '?' + encodeURIComponent(JSON.stringify(value)), {method: 'POST', body: ''});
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
// Until the flooding frame says it is done.
function flood() {
  const flooded = new Promise((done) => window.addEventListener('message', (e) => e.data === 'flooded' && done()));
  const frame = document.createElement('iframe');
  frame.src = 'https://third.localhost/flood';
  document.body.appendChild(frame);
  return flooded;
}
JS
cat >"$work/service.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head><body>
<script>
const call = () => window.__CASEWARDEN__.invoke('plugin:deep-link|get_current');
const resultPath = '/bench-result';
</script>
<script src="/measure.js"></script>
<script>
window.addEventListener('load', async () => {
  await call();
  const result = {};
  await phase('floor');
  result.floor = await measure(pause(5000));
  await phase('refused');
  result.refused = await measure(flood());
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
# The peer's page: the same measures on the same flooding frame; its own calls go to the peer's
# handler, which answers at once.
cat >"$work/peer.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>peer</title></head><body>
<script>
const call = () => fetch('casewarden-ipc://call/plugin%3Adeep-link%7Cget_current', {method: 'POST', body: '{}'}).then((r) => r.text());
const resultPath = '/peer-result';
</script>
<script src="/measure.js"></script>
<script>
window.addEventListener('load', async () => {
  await call();
  const result = {};
  await phase('peer-floor');
  result['peer-floor'] = await measure(pause(5000));
  await phase('peer-refused');
  result['peer-refused'] = await measure(flood());
  await phase('done');
  report(result);
});
</script></body></html>
HTML
: >"$work/empty"
cat >"$work/routes.json" <<JSON
{"/new": {"headers": [["Content-Type", "text/html; charset=utf-8"], ["Cache-Control", "no-store"]], "body_file": "$work/service.html"},
 "/flood": {"headers": [["Content-Type", "text/html; charset=utf-8"], ["Cache-Control", "no-store"]], "body_file": "$work/flood.html"},
 "/peer": {"headers": [["Content-Type", "text/html; charset=utf-8"], ["Cache-Control", "no-store"]], "body_file": "$work/peer.html"},
 "/measure.js": {"headers": [["Content-Type", "text/javascript; charset=utf-8"], ["Cache-Control", "no-store"]], "body_file": "$work/measure.js"},
 "/bench-result": {"body_file": "$work/empty"},
 "/peer-result": {"body_file": "$work/empty"},
 "/phase": {"body_file": "$work/empty"},
 "/downloads/latest.json": {"status": 204}}
JSON

mkfifo "$work/server-in"
python3 tests/support/https_server.py --dir "$work" --host 127.0.0.1 --port 443 --pki "$build/test-pki" \
  <"$work/server-in" >"$work/server-out" 2>/dev/null &
pids+=($!)
exec 7>"$work/server-in"
until [ -s "$work/server-out" ]; do sleep 0.1; done

start_own_display
mkdir -m 700 "$work/run" "$work/data" "$work/cache" "$work/home"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" \
  XDG_CACHE_HOME="$work/cache" NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=
"$program" </dev/null >/dev/null 2>"$work/program-err" &
program_pid=$!
pids+=("$program_pid")

until socket=$(find "$work/run" -type s | head -1) && [ -n "$socket" ]; do
  kill -0 "$program_pid" 2>/dev/null || { echo "the program ended:" >&2; cat "$work/program-err" >&2; exit 1; }
  sleep 0.1
done
# Hand-overs without a link, as a second start without arguments sends them, through the phases
# the page reports, until its result (named by the last argument) is in.
cat >"$work/hand-overs.py" <<'PY'
import json, os, socket, struct, sys, time
path, log, out, program, result = sys.argv[1:6]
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
        if target.startswith(result):
            return phase, True
    return phase, False
with open(out, "a") as f:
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
                sys.exit("a hand-over was refused")
            time.sleep(0.01)
PY
timeout 300 python3 "$work/hand-overs.py" "$socket" "$work/requests.jsonl" "$work/window" "$program" /bench-result? ||
  { echo "no result within 5 minutes" >&2; exit 1; }
grep -E '^Vm(HWM|RSS)' "/proc/$program_pid/status" | sed 's/^/program /' >"$work/memory"
# Ended before the peer starts, so the two never share the machine.
kill "$program_pid"
wait "$program_pid" 2>/dev/null || true

"$work/flood_peer" https://casewarden.localhost/peer "$work/peer.sock" </dev/null >/dev/null 2>"$work/peer-err" &
peer_pid=$!
pids+=("$peer_pid")
until [ -S "$work/peer.sock" ]; do
  kill -0 "$peer_pid" 2>/dev/null || { echo "the peer ended:" >&2; cat "$work/peer-err" >&2; exit 1; }
  sleep 0.1
done
timeout 300 python3 "$work/hand-overs.py" "$work/peer.sock" "$work/requests.jsonl" "$work/window" "$program" \
  /peer-result? || { echo "no result from the peer within 5 minutes" >&2; exit 1; }
grep -E '^Vm(HWM|RSS)' "/proc/$peer_pid/status" | sed 's/^/peer /' >>"$work/memory"
result=$(grep -o '"target": "/bench-result?[^"]*"' "$work/requests.jsonl" | head -1)
peer_result=$(grep -o '"target": "/peer-result?[^"]*"' "$work/requests.jsonl" | head -1)
python3 - "$result" "$peer_result" "$work/window" <<'PY'
import json, statistics, sys, urllib.parse
def parsed(target):
    return json.loads(urllib.parse.unquote(target.split("?", 1)[1].rstrip('"')))
page = parsed(sys.argv[1])
page.update(parsed(sys.argv[2]))
window = {}
for line in open(sys.argv[3]):
    phase, ms = line.split()
    window.setdefault(phase, []).append(float(ms))
longest = lambda phase: max(window.get(phase, [0]))
print("%-12s %-7s %7s %10s %11s" % ("phase", "measure", "calls", "median ms", "longest ms"))
for phase in ("floor", "refused", "permitted", "peer-floor", "peer-refused"):
    w = sorted(window.get(phase, [0]))
    name = phase.replace("-", " ")
    print("%-12s %-7s %7d %10.2f %11.2f" % (name, "window", len(window.get(phase, [])), statistics.median(w), w[-1]))
    p = page[phase]
    print("%-12s %-7s %7d %10.2f %11.2f" % (name, "page", p["calls"], p["median"], p["longest"]))
for phase in ("refused", "permitted"):
    print("window's longest above the floor's, %s: %.2f ms" % (phase, longest(phase) - longest("floor")))
print("peer window's longest above the peer floor's, refused: %.2f ms" % (longest("peer-refused") - longest("peer-floor")))
print("window's longest above the peer's, refused: %.2f ms" % (longest("refused") - longest("peer-refused")))
PY
cat "$work/memory"
