#!/usr/bin/env bash
# How the real program holds up while its pages flood it, held against the same measures without a
# flood (the floor) and against a peer, in the same run. First, three phases:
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
# Then more, each against goals of its own (peak memory is the program's VmHWM, reset as the phase
# starts, beside the peer's where the peer takes the same flood):
#   descriptor limit - a fresh program under a limit of 1024 descriptors: a second-origin frame asks
#       for 3000 event channels and keeps them; the service page opens 8 channels by hand and asks
#       fs|open 256 times on each. Goals: at most 256 files open, the program alive, a second start
#       with a link hands over (status 0 within 20 s) and the service page still hears and answers.
#   amplification - a second-origin frame asks for 200 channels (left unread, then read), listens
#       once on each and emits three 2 MB payloads. Goals: window's longest < 1 s, peak < 500 MB.
#   large calls - a second-origin frame sends 16 concurrent 64 MiB fs|write_file calls while the
#       service page times its own 1 MiB ones. Goals: the page's longest < 2 s, peak < 1200 MB.
#   mid-size flood - a second-origin frame keeps 40 fs|write_file calls of 4 MiB (3 MiB of data)
#       under way while the service page times its own 1 MiB ones and deep-link|get_current in
#       turn. Goal: the 1 MiB call's median at most twice the peer's plus 100 ms.
#   big emits - a second-origin frame sends three 63 MiB event|emit calls at once to a listener on
#       its own channel; run once with a plain string, once with U+0001s (6-byte escapes in JSON).
#   big writes - a second-origin frame sends three fs|write_file calls of 47 MiB of data at once.
#       Goal of these two: the window's longest stall within 300 ms of the peer's.
# The peer takes the same floods in the last four, beside: it answers every call at once, unread,
# so its frame's loops make more calls than against the program, and it delivers no events. Calls
# refused as busy are counted, not taken for a fault.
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
# page defines `call` (or gives `measure` another) and the path it reports its result to.
cat >"$work/measure.js" <<'JS'
const phase = (name) => fetch('/phase?' + name, {method: 'POST', body: ''});
const tell = (path, value) => fetch(path + '?' + encodeURIComponent(JSON.stringify(value)), {method: 'POST', body: ''});
const report = (value) => tell(resultPath, value);
// Until the script has readied the phase's measures (the memory peak reset), so none is missed.
async function go(name) {
  while (!(await fetch('/go?' + name, {method: 'POST', body: ''})).ok) await pause(50);
}
// `one` may also be an object of named calls, made in turn; then the figures are per name.
async function measure(stop, one = call) {
  const calls = typeof one === 'function' ? {one} : one;
  const times = Object.fromEntries(Object.keys(calls).map((name) => [name, []]));
  let done = false;
  stop.then(() => { done = true; });
  while (!done || Object.values(times).some((t) => t.length < 20)) {
    for (const [name, made] of Object.entries(calls)) {
      const t = performance.now();
      await made();
      times[name].push(performance.now() - t);
    }
  }
  const figures = Object.fromEntries(Object.entries(times).map(([name, t]) => {
    t.sort((a, b) => a - b);
    return [name, {calls: t.length, median: +t[t.length >> 1].toFixed(2), longest: +t[t.length - 1].toFixed(2)}];
  }));
  return typeof one === 'function' ? figures.one : figures;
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
// A frame of src, the first object it posts to this page (its outcome) and, for a frame that says
// so, when it has started.
function frame(src) {
  const element = document.createElement('iframe');
  const posted = (test) => new Promise((done) => window.addEventListener('message', (e) => {
    if (e.source === element.contentWindow && typeof e.data === 'object' && test(e.data)) done(e.data);
  }));
  const message = posted((data) => !data.started);
  const started = posted((data) => data.started);
  element.src = src;
  document.body.appendChild(element);
  return {element, message, started};
}
// The arguments of a 1 MiB file (zeros, in Base64) in the scratch folder.
let mebibyte = null;
function writeMebibyte() {
  mebibyte = mebibyte || 'A'.repeat(1398100) + 'AA==';
  return {path: scratch + '/written', data: mebibyte};
}
// A phase: a second-origin frame of `src` floods while this page times `calls` (see measure) until
// the frame's outcome comes or, with `steady`, from when the frame has its flood under way for
// 10 s; then the frame is told to stop. This page's failed calls are counted.
async function flooded(result, name, src, calls, steady = false) {
  const failed = [];
  const counted = (made, label) => () => made().catch((e) => failed.push(label + e));
  const own = typeof calls === 'function'
    ? counted(calls, '')
    : Object.fromEntries(Object.entries(calls).map(([label, made]) => [label, counted(made, label + ': ')]));
  await phase(name);
  await go(name);
  const flood = frame('https://second.localhost/' + src);
  if (steady) await flood.started;
  result[name] = await measure(steady ? pause(10000) : flood.message, own);
  flood.element.contentWindow.postMessage('stop', '*');
  result[name + ' frame'] = await flood.message;
  Object.assign(result[name], {failed: failed.length, failure: failed[0] || null});
  flood.element.remove();
}
// The phases that flood with calls of several MiB, each named with prefix; `write` writes 1 MiB and
// `current` is the tiny call.
async function heavyPhases(result, prefix, write, current) {
  await flooded(result, prefix + 'large', 'bulk?kind=large', write);
  await flooded(result, prefix + 'mid', 'bulk?kind=mid', {write, current}, true);
  for (const kind of ['big-emits', 'big-emits-escaped', 'big-writes']) {
    await flooded(result, prefix + kind, 'bulk?kind=' + kind, current);
  }
}
JS
# Event channels asked for by hand, as a page would that wants to use up what the program keeps:
# every one it gets stays open, and is read on only with `read`.
cat >"$work/channels.js" <<'JS'
const ipcCall = (key, token, body) =>
  fetch('casewarden-ipc://call/' + encodeURIComponent(key) + (token ? '?document=' + token : ''), {method: 'POST', body})
    .then((r) => r.json())
    .catch((e) => ({failed: String(e)}));
const failure = (reply) => (reply && typeof reply.error === 'string' ? reply.error : reply && reply.failed) || 'malformed reply';
// Replies, counted as answered, refused as busy or failed otherwise, with the text of one of each.
const replies = () => ({ok: 0, busy: 0, error: 0, busyText: null, errorText: null});
function countReply(outcome, reply) {
  if (reply && 'ok' in reply) {
    outcome.ok++;
  } else if (failure(reply).startsWith('busy: ')) {
    outcome.busy++;
    outcome.busyText = failure(reply);
  } else {
    outcome.error++;
    outcome.errorText = failure(reply);
  }
}
async function openChannels(count, read) {
  const got = {opened: 0, refused: 0, failed: 0, refusal: null, tokens: [], readers: []};
  const one = async () => {
    try {
      const reader = (await fetch('casewarden-ipc://channel/', {method: 'POST', body: ''})).body.getReader();
      let text = '';
      while (text.indexOf('\n') < 0) {
        const chunk = await reader.read();
        if (chunk.done) break;
        text += new TextDecoder().decode(chunk.value);
      }
      const first = JSON.parse(text.split('\n')[0]);
      if (typeof first.document === 'string') {
        got.opened++;
        got.tokens.push(first.document);
        got.readers.push(reader);
        if (read) (async () => { while (!(await reader.read()).done); })().catch(() => {});
      } else {
        got.refused++;
        got.refusal = first.error;
      }
    } catch (e) {
      got.failed++;
    }
  };
  for (let i = 0; i < count; i += 100) {
    const batch = [];
    for (let j = i; j < Math.min(count, i + 100); j++) batch.push(one());
    await Promise.all(batch);
  }
  return got;
}
JS
# The second-origin frame of the descriptor and amplification phases: ?count channels, read or not
# (?read=1); with ?listen, one listener on each and ?emit payloads of 1,000,000 values (2 MB).
cat >"$work/channels.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"></head><body>
<script src="/channels.js"></script>
<script>
const params = new URLSearchParams(location.search);
(async () => {
  const got = await openChannels(+params.get('count'), params.get('read') === '1');
  window.kept = got.readers;
  const outcome = {opened: got.opened, refused: got.refused, failed: got.failed, refusal: got.refusal};
  const event = params.get('listen');
  if (event) {
    Object.assign(outcome, {listened: 0, listenError: null, emitted: 0, emitError: null});
    for (const token of got.tokens) {
      const reply = await ipcCall('plugin:event|listen', token, JSON.stringify({event}));
      if (reply && 'ok' in reply) outcome.listened++; else outcome.listenError = failure(reply);
    }
    const body = '{"event":' + JSON.stringify(event) + ',"payload":[' + '0,'.repeat(999999) + '0]}';
    for (let i = 0; i < +params.get('emit'); i++) {
      const reply = await ipcCall('plugin:event|emit', got.tokens[0], body);
      if (reply && 'ok' in reply) outcome.emitted++; else outcome.emitError = failure(reply);
    }
  }
  parent.postMessage(outcome, '*');
})();
</script></body></html>
HTML
# The second-origin frame of the phases that flood with calls of several MiB, by ?kind:
#   large             - 16 fs|write_file calls at once of just under 64 MiB of arguments, to a
#                       folder that does not exist, so nothing is written;
#   mid               - 40 loops, each with one fs|write_file call of 4 MiB of arguments (3 MiB of
#                       data) under way, to files of its own in the scratch folder, from when it
#                       says it has started until the page says stop;
#   big-emits         - three event|emit calls at once of a 63 MiB string, to a listener on its own
#                       channel, and then waits for their deliveries;
#   big-emits-escaped - the same, the string made of U+0001, which JSON writes as 6-byte escapes;
#   big-writes        - three fs|write_file calls at once of 47 MiB of data (63 MiB of Base64).
# The peer answers every call at once and opens no channel, so there nothing is delivered.
cat >"$work/bulk.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"></head><body>
<script src="/config.js"></script>
<script src="/measure.js"></script>
<script src="/channels.js"></script>
<script>
const MiB = 1024 * 1024;
let stopped = false;
window.addEventListener('message', (e) => { if (e.data === 'stop') stopped = true; });
// fs|write_file arguments: `encoded` characters of Base64 (zeros) for the file at `path`, in the
// scratch folder if relative.
const writeBody = (path, encoded) =>
  '{"path":' + JSON.stringify(path.startsWith('/') ? path : scratch + '/' + path) + ',"data":"' + encoded + '"}';

async function large(outcome) {
  const body = writeBody('/nonexistent-folder/x', 'A'.repeat(Math.floor((64 * MiB - 128) / 4) * 4));
  const one = async () => countReply(outcome, await ipcCall('plugin:fs|write_file', null, body));
  await Promise.all(Array.from({length: 16}, one));
  outcome.bytes = body.length;
}

async function midSize(outcome) {
  const data = 'A'.repeat(Math.floor((4 * MiB - writeBody('mid-00', '').length) / 4) * 4);
  const deadline = performance.now() + 60000;
  const loops = Array.from({length: 40}, async (_, i) => {
    const body = writeBody('mid-' + String(i).padStart(2, '0'), data);
    while (!stopped && performance.now() < deadline) {
      countReply(outcome, await ipcCall('plugin:fs|write_file', null, body));
    }
  });
  await pause(1000);
  parent.postMessage({started: true}, '*');
  await Promise.all(loops);
  outcome.bytes = writeBody('mid-00', data).length;
}

async function bigEmits(outcome, escaped) {
  const event = 'bench-big';
  const head = '{"event":"' + event + '","payload":"', tail = '"}';
  // What JSON.stringify writes for U+0001.
  const unit = escaped ? '\\u0001' : 'x';
  const body = head + unit.repeat(Math.floor((63 * MiB - head.length - tail.length) / unit.length)) + tail;
  Object.assign(outcome, {bytes: body.length, listened: false, delivered: 0, deliveredBytes: 0, channelEnded: false});
  const got = await openChannels(1, false);
  const token = got.tokens[0] || null;
  if (token) {
    const reader = got.readers[0];
    (async () => {
      for (let chunk = await reader.read(); !chunk.done; chunk = await reader.read()) {
        outcome.deliveredBytes += chunk.value.length;
        for (let at = chunk.value.indexOf(10); at >= 0; at = chunk.value.indexOf(10, at + 1)) outcome.delivered++;
      }
    })().catch(() => {}).then(() => { outcome.channelEnded = true; });
    const reply = await ipcCall('plugin:event|listen', token, JSON.stringify({event}));
    outcome.listened = Boolean(reply && 'ok' in reply);
  }
  const answers = await Promise.all([0, 1, 2].map(() => ipcCall('plugin:event|emit', token, body)));
  for (const reply of answers) countReply(outcome, reply);
  // Deliveries go on after the emits are answered.
  const deadline = performance.now() + 20000;
  while (outcome.delivered < outcome.ok && !outcome.channelEnded && performance.now() < deadline) await pause(100);
}

async function bigWrites(outcome) {
  const data = 'A'.repeat(Math.floor(47 * MiB / 3) * 4);
  const bodies = [0, 1, 2].map((i) => writeBody('big-' + i, data));
  const answers = await Promise.all(bodies.map((body) => ipcCall('plugin:fs|write_file', null, body)));
  for (const reply of answers) countReply(outcome, reply);
  Object.assign(outcome, {bytes: bodies[0].length, data: data.length / 4 * 3});
}

(async () => {
  const kind = new URLSearchParams(location.search).get('kind');
  const outcome = replies();
  if (kind === 'large') {
    await large(outcome);
  } else if (kind === 'mid') {
    await midSize(outcome);
  } else if (kind === 'big-writes') {
    await bigWrites(outcome);
  } else {
    await bigEmits(outcome, kind === 'big-emits-escaped');
  }
  parent.postMessage(outcome, '*');
})();
</script></body></html>
HTML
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
# The descriptor limit phase's service page: it listens for handed-over links and answers each
# with a call of its own, lets the flooding frame do its worst, then opens its own channels and
# asks for files on each.
cat >"$work/descriptors.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head><body>
<script src="/config.js"></script>
<script src="/measure.js"></script>
<script src="/channels.js"></script>
<script>
const resultPath = '/descriptors-result';
window.addEventListener('load', async () => {
  await window.__CASEWARDEN__.listen('deep-link://new-url', async (e) => {
    let current;
    try {
      current = await window.__CASEWARDEN__.invoke('plugin:deep-link|get_current');
    } catch (error) {
      current = 'refused: ' + error;
    }
    tell('/descriptors-heard', {heard: e.payload, current});
  });
  const flood = await frame('https://second.localhost/channels?count=3000').message;
  const own = await openChannels(8, false);
  window.kept = own.readers;
  const files = {asked: 0, opened: 0, refused: 0, refusal: null};
  const path = JSON.stringify({path: scratch + '/open-me'});
  for (const token of own.tokens) {
    const replies = await Promise.all(Array.from({length: 256}, () => ipcCall('plugin:fs|open', token, path)));
    for (const reply of replies) {
      files.asked++;
      if (reply && 'ok' in reply) files.opened++; else { files.refused++; files.refusal = failure(reply); }
    }
  }
  delete own.tokens;
  delete own.readers;
  report({flood, own, files});
});
</script></body></html>
HTML
# The service page of the amplification phase and of the phases that flood with calls of several MiB.
cat >"$work/amplify.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head><body>
<script src="/config.js"></script>
<script src="/measure.js"></script>
<script>
const call = () => window.__CASEWARDEN__.invoke('plugin:deep-link|get_current');
const resultPath = '/amplify-result';
window.addEventListener('load', async () => {
  await call();
  const result = {};
  for (const read of [0, 1]) {
    const name = read ? 'amp-read' : 'amp-unread';
    await phase(name);
    await go(name);
    const flood = frame('https://second.localhost/channels?count=200&listen=bench-amp&emit=3&read=' + read);
    // Deliveries go on after the last emit is answered.
    result[name] = await measure(flood.message.then((outcome) => { result[name + ' frame'] = outcome; return pause(2000); }));
    flood.element.remove();
    // Its channels end with it, before the next frame asks.
    await pause(2000);
  }
  await heavyPhases(result, '', () => window.__CASEWARDEN__.invoke('plugin:fs|write_file', writeMebibyte()), call);
  await phase('done');
  report(result);
});
</script></body></html>
HTML
# The peer's page for the phases that flood with calls of several MiB: the same frames, its own
# calls to the peer's handler.
cat >"$work/peer-large.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>peer</title></head><body>
<script src="/config.js"></script>
<script src="/measure.js"></script>
<script>
const ask = (key, args) =>
  fetch('casewarden-ipc://call/' + encodeURIComponent(key), {method: 'POST', body: JSON.stringify(args)}).then((r) => r.text());
const resultPath = '/peer-large-result';
window.addEventListener('load', async () => {
  const write = () => ask('plugin:fs|write_file', writeMebibyte());
  await write();
  const result = {};
  await heavyPhases(result, 'peer-', write, () => ask('plugin:deep-link|get_current', {}));
  await phase('done');
  report(result);
});
</script></body></html>
HTML
printf 'const scratch = "%s";\n' "$work" >"$work/config.js"
: >"$work/empty"
: >"$work/open-me"
# The program's start page is /new: each run of the program names the page it gets.
set_routes() {
  cat >"$work/routes.json.new" <<JSON
{"/new": {"headers": [["Content-Type", "text/html; charset=utf-8"], ["Cache-Control", "no-store"]], "body_file": "$work/$1"},
 "/flood": {"headers": [["Content-Type", "text/html; charset=utf-8"], ["Cache-Control", "no-store"]], "body_file": "$work/flood.html"},
 "/peer": {"headers": [["Content-Type", "text/html; charset=utf-8"], ["Cache-Control", "no-store"]], "body_file": "$work/peer.html"},
 "/peer-large": {"headers": [["Content-Type", "text/html; charset=utf-8"], ["Cache-Control", "no-store"]], "body_file": "$work/peer-large.html"},
 "/channels": {"headers": [["Content-Type", "text/html; charset=utf-8"], ["Cache-Control", "no-store"]], "body_file": "$work/channels.html"},
 "/bulk": {"headers": [["Content-Type", "text/html; charset=utf-8"], ["Cache-Control", "no-store"]], "body_file": "$work/bulk.html"},
 "/measure.js": {"headers": [["Content-Type", "text/javascript; charset=utf-8"], ["Cache-Control", "no-store"]], "body_file": "$work/measure.js"},
 "/channels.js": {"headers": [["Content-Type", "text/javascript; charset=utf-8"], ["Cache-Control", "no-store"]], "body_file": "$work/channels.js"},
 "/config.js": {"headers": [["Content-Type", "text/javascript; charset=utf-8"], ["Cache-Control", "no-store"]], "body_file": "$work/config.js"},
 "/bench-result": {"body_file": "$work/empty"},
 "/peer-result": {"body_file": "$work/empty"},
 "/descriptors-result": {"body_file": "$work/empty"},
 "/descriptors-heard": {"body_file": "$work/empty"},
 "/amplify-result": {"body_file": "$work/empty"},
 "/peer-large-result": {"body_file": "$work/empty"},
 "/phase": {"body_file": "$work/empty"},
 "/downloads/latest.json": {"status": 204}}
JSON
  mv "$work/routes.json.new" "$work/routes.json"
}
set_routes service.html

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
# Each later run of the program gets user folders of its own, so no socket of an earlier one is
# taken for its own.
new_session() {
  mkdir -m 700 "$work/$1" "$work/$1/run" "$work/$1/data" "$work/$1/cache"
  export XDG_RUNTIME_DIR="$work/$1/run" XDG_DATA_HOME="$work/$1/data" XDG_CACHE_HOME="$work/$1/cache"
}
# The program's single-instance socket, once it listens (within 60 s).
program_socket() {
  local pid=$1 err=$2 socket deadline=$((SECONDS + 60))
  until socket=$(find "$XDG_RUNTIME_DIR" -type s | head -1) && [ -n "$socket" ]; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      echo "the program ended or never listened:" >&2; cat "$err" >&2; exit 1
    fi
    sleep 0.1
  done
  echo "$socket"
}
peer_socket() {
  local pid=$1 socket=$2 err=$3 deadline=$((SECONDS + 60))
  until [ -S "$socket" ]; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      echo "the peer ended or never listened:" >&2; cat "$err" >&2; exit 1
    fi
    sleep 0.1
  done
}
# The page's phases on a program of its own (user folders of session $1), then on the peer (its
# page at /$4): each run until its result (routes $3 and $5) is in, within $2 seconds, hand-over
# times going to file $6 and memory peaks to file $7.
program_then_peer() {
  local name=$1 limit=$2 result=$3 peer=$4 peer_result=$5 window=$6 peaks=$7
  new_session "$name"
  touch "$window" "$peaks"
  "$program" </dev/null >/dev/null 2>"$work/$name-err" &
  program_pid=$!
  pids+=("$program_pid")
  socket=$(program_socket "$program_pid" "$work/$name-err")
  timeout "$limit" python3 "$work/hand-overs.py" "$socket" "$work/requests.jsonl" "$window" "$program" \
    "$result" "$program_pid" "$work/routes.json" "$peaks" ||
    { echo "no result of the $name phases within $limit s; the program said:" >&2
      tail -20 "$work/$name-err" >&2; exit 1; }
  kill "$program_pid"
  wait "$program_pid" 2>/dev/null || true
  "$work/flood_peer" "https://casewarden.localhost/$peer" "$work/$peer.sock" </dev/null >/dev/null \
    2>"$work/$peer-err" &
  peer_pid=$!
  pids+=("$peer_pid")
  peer_socket "$peer_pid" "$work/$peer.sock" "$work/$peer-err"
  timeout "$limit" python3 "$work/hand-overs.py" "$work/$peer.sock" "$work/requests.jsonl" "$window" "$program" \
    "$peer_result" "$peer_pid" "$work/routes.json" "$peaks" ||
    { echo "no result from the peer's $name phases within $limit s" >&2; exit 1; }
  kill "$peer_pid"
  wait "$peer_pid" 2>/dev/null || true
}
"$program" </dev/null >/dev/null 2>"$work/program-err" &
program_pid=$!
pids+=("$program_pid")
socket=$(program_socket "$program_pid" "$work/program-err")

# Hand-overs without a link, as a second start without arguments sends them, through the phases
# the page reports, until its result (named by the fifth argument) is in. With a pid, a routes file
# and a peaks file: as each phase starts, the pid's memory peak of the phase before goes to the
# peaks file and is reset, and then the page is let go on (the route /go?PHASE).
cat >"$work/hand-overs.py" <<'PY'
import json, os, socket, struct, sys, time
path, log, out, program, result = sys.argv[1:6]
pid, routes, peaks = (sys.argv[6:9] + [None] * 3)[:3]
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
measured = lambda phase: phase not in (None, "done")
def entered(before, phase):
    if not pid:
        return
    if measured(before):
        with open("/proc/%s/status" % pid) as f:
            hwm = next(line.split()[1] for line in f if line.startswith("VmHWM:"))
        with open(peaks, "a") as f:
            f.write("%s %s\n" % (before, hwm))
    if measured(phase):
        with open("/proc/%s/clear_refs" % pid, "w") as f:
            f.write("5")
        with open(routes) as f:
            table = json.load(f)
        table["/go?" + phase] = {"status": 200}
        with open(routes + ".go", "w") as f:
            json.dump(table, f)
        os.replace(routes + ".go", routes)
last = None
with open(out, "a") as f:
    while True:
        phase, finished = phases()
        if phase != last:
            entered(last, phase)
            last = phase
        if finished:
            break
        if not measured(phase):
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
peer_socket "$peer_pid" "$work/peer.sock" "$work/peer-err"
timeout 300 python3 "$work/hand-overs.py" "$work/peer.sock" "$work/requests.jsonl" "$work/window" "$program" \
  /peer-result? || { echo "no result from the peer within 5 minutes" >&2; exit 1; }
grep -E '^Vm(HWM|RSS)' "/proc/$peer_pid/status" | sed 's/^/peer /' >>"$work/memory"
kill "$peer_pid"
wait "$peer_pid" 2>/dev/null || true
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

# The descriptor limit phase, on a program of its own started under the limit (prlimit execs it, so
# the pid is the program's).
# The first line of the request log whose target starts with $1, or nothing.
logged() { grep -o "\"target\": \"$1[^\"]*\"" "$work/requests.jsonl" | head -1 || true; }
set_routes descriptors.html
new_session descriptors
prlimit --nofile=1024:1024 -- "$program" </dev/null >/dev/null 2>"$work/descriptors-err" &
program_pid=$!
pids+=("$program_pid")
program_socket "$program_pid" "$work/descriptors-err" >/dev/null
deadline=$((SECONDS + 300))
until [ -n "$(logged /descriptors-result?)" ] || ! kill -0 "$program_pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; do
  sleep 0.5
done
limits=$(grep 'Max open files' "/proc/$program_pid/limits" 2>/dev/null | awk '{print $4 ":" $5}' || true)
alive_before=no
kill -0 "$program_pid" 2>/dev/null && alive_before=yes
again_status=0
again_start=$(date +%s%N)
timeout 20 "$program" casewarden:zaak/9 </dev/null >/dev/null 2>"$work/again-err" || again_status=$?
again_ms=$((($(date +%s%N) - again_start) / 1000000))
deadline=$((SECONDS + 10))
until [ -n "$(logged '/descriptors-heard?[^"]*zaak%2F9')" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.2; done
alive_after=no
kill -0 "$program_pid" 2>/dev/null && alive_after=yes
descriptors=$(find "/proc/$program_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l || true)
kill "$program_pid" 2>/dev/null || true
wait "$program_pid" 2>/dev/null || true

# The amplification phase and those that flood with calls of several MiB, on a program of their own.
set_routes amplify.html
program_then_peer amplify 600 /amplify-result? peer-large /peer-large-result? "$work/window" "$work/peaks"

python3 - "$work" "$limits" "$alive_before" "$alive_after" "$again_status" "$again_ms" "$descriptors" <<'PY'
import json, sys, urllib.parse
work, limits, alive_before, alive_after, again_status, again_ms, descriptors = sys.argv[1:8]
requests = [json.loads(line)["target"] for line in open(work + "/requests.jsonl")]
def reported(path):
    values = [json.loads(urllib.parse.unquote(t.split("?", 1)[1])) for t in requests if t.startswith(path + "?")]
    return values
window, peaks = {}, {}
for line in open(work + "/window"):
    phase, ms = line.split()
    window.setdefault(phase, []).append(float(ms))
for line in open(work + "/peaks"):
    phase, kb = line.split()
    peaks[phase] = int(kb) * 1024 / 1e6
def row(what, goal, measured, met=None, beside=""):
    verdict = "" if met is None else ("met" if met else "NOT MET")
    print("  %-38s goal: %-10s measured: %-10s %-7s %s" % (what, goal, measured, verdict, beside))
def channels(outcome):
    text = "%d opened, %d refused, %d failed" % (outcome["opened"], outcome["refused"], outcome["failed"])
    return text + (" (refused: %s)" % outcome["refusal"] if outcome.get("refusal") else "")

print()
print("descriptor limit phase (limit %s)" % (limits or "unknown: the program had ended"))
result = reported("/descriptors-result")
if result:
    result = result[0]
    print("  second-origin frame's 3000 channels: " + channels(result["flood"]))
    print("  service page's 8 channels by hand: " + channels(result["own"]))
    files = result["files"]
    row("files opened (of %d asked)" % files["asked"], "<= 256", files["opened"], files["opened"] <= 256,
        "(refused: %s)" % files["refusal"] if files["refusal"] else "")
else:
    print("  the service page never reported its channels and files")
    row("files opened", "<= 256", "unknown", False)
row("program alive after the flood", "yes", alive_before, alive_before == "yes")
row("second start's status", "0 in 20 s", "%s in %.1f s" % (again_status, int(again_ms) / 1000),
    again_status == "0" and int(again_ms) < 20000)
row("one window (program alive, 2nd ended)", "yes", "yes" if alive_after == "yes" and again_status != "124" else "no",
    alive_after == "yes" and again_status != "124")
heard = [h for h in reported("/descriptors-heard") if "casewarden:zaak/9" in json.dumps(h)]
answered = bool(heard) and isinstance(heard[0]["current"], list)
row("service page heard and answered", "yes", "yes" if answered else "no", answered,
    "(current link: %s)" % json.dumps(heard[0]["current"]) if heard else "")
print("  %-38s limit: %-9s measured: %s" % ("program's open descriptors at the end", limits.split(":")[0] or "?",
                                             descriptors))

page = {}
for value in reported("/amplify-result") + reported("/peer-large-result"):
    page.update(value)
longest = lambda phase: max(window.get(phase, [0]))
for phase, how in (("amp-unread", "left unread"), ("amp-read", "read")):
    frame = page[phase + " frame"]
    print()
    print("amplification phase, channels %s: a second-origin frame asks for 200 channels, listens on each,"
          " emits 3 x 2 MB" % how)
    print("  frame: channels " + channels(frame) +
          "; listeners %d%s; emits answered %d%s" % (
              frame["listened"], " (refused: %s)" % frame["listenError"] if frame["listenError"] else "",
              frame["emitted"], " (failed: %s)" % frame["emitError"] if frame["emitError"] else ""))
    row("window's longest stall", "< 1000 ms", "%.0f ms" % longest(phase), longest(phase) < 1000,
        "(%d hand-overs)" % len(window.get(phase, [])))
    row("program's peak memory", "< 500 MB", "%.0f MB" % peaks[phase], peaks[phase] < 500)
    row("service page's own calls, longest", "", "%.0f ms" % page[phase]["longest"], None,
        "(%d calls, median %.1f ms)" % (page[phase]["calls"], page[phase]["median"]))

def replies(phase):
    frame, peer_frame = page[phase + " frame"], page["peer-" + phase + " frame"]
    print("  frame's calls: %d ok, %d busy, %d other errors" % (frame["ok"], frame["busy"], frame["error"]))
    for text in (frame["busyText"], frame["errorText"]):
        if text:
            print("    e.g. %s" % text[:160])
    print("  the peer's handler answered %d of them at once, unread" %
          (peer_frame["ok"] + peer_frame["busy"] + peer_frame["error"]))
def figures(calls):
    return "calls %d, median %.1f ms, longest %.0f ms" % (calls["calls"], calls["median"], calls["longest"])
def failures(phase):
    calls = page[phase]
    if calls["failed"]:
        print("  the service page's own calls failed %d times (%s)" % (calls["failed"], calls["failure"][:160]))
def stall(phase, goal=None):
    mine, peer = longest(phase), longest("peer-" + phase)
    beside = "peer: %.0f ms (hand-overs %d, peer %d)" % (peer, len(window.get(phase, [])),
                                                         len(window.get("peer-" + phase, [])))
    if goal is None:
        row("window's longest stall", "", "%.0f ms" % mine, None, beside)
    else:
        row("window's longest stall", "<= %.0f ms" % (peer + goal), "%.0f ms" % mine, mine <= peer + goal,
            "(the peer's + %d ms) %s" % (goal, beside))
def peak(phase, goal=None):
    row("program's peak memory", "< %d MB" % goal if goal else "", "%.0f MB" % peaks[phase],
        peaks[phase] < goal if goal else None, "peer: %.0f MB" % peaks["peer-" + phase])

large, peer = page["large"], page["peer-large"]
print()
print("large calls phase: a second-origin frame sends 16 concurrent fs|write_file calls of %.1f MiB"
      % (page["large frame"]["bytes"] / 2**20))
replies("large")
row("service page's 1 MiB call, longest", "< 2000 ms", "%.0f ms" % large["longest"], large["longest"] < 2000,
    "peer: %.0f ms" % peer["longest"])
print("  %-38s calls %d, median %.1f ms, failed %d%s; peer: calls %d, median %.1f ms" % (
    "", large["calls"], large["median"], large["failed"], " (%s)" % large["failure"] if large["failure"] else "",
    peer["calls"], peer["median"]))
stall("large")
peak("large", 1200)

mid, peer = page["mid"], page["peer-mid"]
print()
print("mid-size flood: a second-origin frame keeps 40 fs|write_file calls of %.1f MiB under way"
      % (page["mid frame"]["bytes"] / 2**20))
replies("mid")
goal = 2 * peer["write"]["median"] + 100
row("service page's 1 MiB write, median", "<= %.0f ms" % goal, "%.0f ms" % mid["write"]["median"],
    mid["write"]["median"] <= goal, "(twice the peer's + 100 ms)")
print("  %-38s %s; peer: %s" % ("", figures(mid["write"]), figures(peer["write"])))
row("service page's get_current, median", "", "%.1f ms" % mid["current"]["median"], None,
    "peer: %.1f ms" % peer["current"]["median"])
print("  %-38s %s; peer: %s" % ("", figures(mid["current"]), figures(peer["current"])))
failures("mid")
stall("mid")
peak("mid")

for phase, what in (("big-emits", "event|emit calls of %.1f MiB (a string) to a listener of its own"),
                    ("big-emits-escaped", "event|emit calls of %.1f MiB (U+0001s, 6-byte escapes) to its listener"),
                    ("big-writes", "fs|write_file calls of %.1f MiB of data")):
    frame = page[phase + " frame"]
    print()
    print("%s: a second-origin frame sends at once 3 %s" % (
        phase.replace("-", " "), what % (frame.get("data", frame["bytes"]) / 2**20)))
    replies(phase)
    if "delivered" in frame:
        print("  its own listener: %s; events delivered %d of %d answered (%.1f MiB)%s" % (
            "yes" if frame["listened"] else "REFUSED", frame["delivered"], frame["ok"], frame["deliveredBytes"] / 2**20,
            "; its channel ended" if frame["channelEnded"] else ""))
    stall(phase, 300)
    row("service page's get_current, longest", "", "%.0f ms" % page[phase]["longest"], None,
        "(%s; peer: %s)" % (figures(page[phase]), figures(page["peer-" + phase])))
    failures(phase)
    peak(phase)
PY

# What a page leaves behind and arguments that cost the window's thread, on a program of their own
# and then the peer, each phase a second-origin frame while the service page writes 5 bytes with
# fs|write_file one call after another:
#   names     - 400 event|listen calls with an event name of just under 8 MiB, 8 at a time (refused
#               by the name's length). Peak memory beside the peer's.
#   documents - for 6 s, 16 at a time: a channel, a listener on it, the channel dropped; then 1,024
#               tiny event|emit calls, 64 at a time. Goal: the service's longest write within 100 ms
#               of the peer's.
#   filters   - a dialog|save of 100,000 filters (refused), then one of the most allowed (64 filters
#               of 64 extensions, the longest names and title), whose dialog stays open; the peer
#               shows a plain dialog. Goal: the window's longest stall within 100 ms of the peer's.
cat >"$work/bounds.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"></head><body>
<script src="/config.js"></script>
<script src="/measure.js"></script>
<script src="/channels.js"></script>
<script>
const MiB = 1024 * 1024;
let stopped = false;
window.addEventListener('message', (e) => { if (e.data === 'stop') stopped = true; });

async function names(outcome) {
  const got = await openChannels(1, true);
  window.kept = got.readers;
  const body = JSON.stringify({event: 'a'.repeat(8 * MiB - 64)});
  outcome.bytes = body.length;
  let next = 0;
  await Promise.all(Array.from({length: 8}, async () => {
    while (next < 400 && !stopped) {
      next++;
      countReply(outcome, await ipcCall('plugin:event|listen', got.tokens[0], body));
    }
  }));
}

async function documents(outcome) {
  Object.assign(outcome, {documents: 0, refused: 0, listened: 0, emitMs: 0});
  const decoder = new TextDecoder();
  const one = async () => {
    const stop = new AbortController();
    try {
      const reader = (await fetch('casewarden-ipc://channel/', {method: 'POST', body: '', signal: stop.signal})).body.getReader();
      const first = JSON.parse(decoder.decode((await reader.read()).value).split('\n')[0]);
      if (!first.document) return outcome.refused++;
      outcome.documents++;
      const reply = await ipcCall('plugin:event|listen', first.document, '{"event":"bench-documents"}');
      if (reply && 'ok' in reply) outcome.listened++;
    } catch (e) {
      outcome.refused++;
    } finally {
      stop.abort();
    }
  };
  const deadline = performance.now() + 6000;
  while (performance.now() < deadline && !stopped) await Promise.all(Array.from({length: 16}, one));
  const started = performance.now();
  for (let i = 0; i < 1024; i += 64) {
    const answers = await Promise.all(Array.from({length: 64},
        () => ipcCall('plugin:event|emit', null, '{"event":"bench-documents","payload":1}')));
    for (const reply of answers) countReply(outcome, reply);
  }
  outcome.emitMs = Math.round(performance.now() - started);
}

async function filters(outcome) {
  const many = Array.from({length: 100000}, (_, i) => ({name: 'Soort ' + i, extensions: ['pdf']}));
  const refused = JSON.stringify({options: {filters: many}});
  const most = JSON.stringify({options: {title: 't'.repeat(1024), filters: Array.from({length: 64}, (_, i) =>
      ({name: String(i).padEnd(256, 'n'), extensions: Array.from({length: 64}, (_, j) => String(j).padEnd(64, 'e'))}))}});
  Object.assign(outcome, {bytes: refused.length, mostBytes: most.length});
  countReply(outcome, await ipcCall('plugin:dialog|save', null, refused));
  // Answered only once the user closes the dialog: it stays open.
  ipcCall('plugin:dialog|save', null, most);
  await pause(3000);
}

(async () => {
  const kind = new URLSearchParams(location.search).get('kind');
  const outcome = replies();
  await ({names, documents, filters})[kind](outcome);
  parent.postMessage(outcome, '*');
})();
</script></body></html>
HTML
# The service page (the program's and, with its calls to the peer's handler, the peer's).
for who in bounds-service peer-bounds; do
  cat >"$work/$who.html" <<HTML
<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head><body>
<script src="/config.js"></script>
<script src="/measure.js"></script>
<script>
const resultPath = '/$who-result';
const prefix = '$who' === 'peer-bounds' ? 'peer-' : '';
const five = () => ({path: scratch + '/five', data: 'aGVsbG8='});
const write = prefix
  ? () => fetch('casewarden-ipc://call/plugin%3Afs%7Cwrite_file', {method: 'POST', body: JSON.stringify(five())}).then((r) => r.text())
  : () => window.__CASEWARDEN__.invoke('plugin:fs|write_file', five());
window.addEventListener('load', async () => {
  await write();
  const result = {};
  for (const kind of ['names', 'documents', 'filters']) await flooded(result, prefix + kind, 'bounds?kind=' + kind, write);
  await phase('done');
  report(result);
});
</script></body></html>
HTML
done
set_routes bounds-service.html
python3 - "$work/routes.json" "$work" <<'PY'
import json, os, sys
routes, work = sys.argv[1:3]
table = json.load(open(routes))
html = {"headers": [["Content-Type", "text/html; charset=utf-8"], ["Cache-Control", "no-store"]]}
for path in ("bounds", "peer-bounds"):
    table["/" + path] = dict(html, body_file="%s/%s.html" % (work, path))
for path in ("bounds-service-result", "peer-bounds-result"):
    table["/" + path] = {"body_file": work + "/empty"}
json.dump(table, open(routes + ".new", "w"))
os.replace(routes + ".new", routes)
PY
program_then_peer bounds 600 /bounds-service-result? peer-bounds /peer-bounds-result? "$work/bounds-window" \
  "$work/bounds-peaks"

python3 - "$work" <<'PY'
import json, sys, urllib.parse
work = sys.argv[1]
page = {}
for line in open(work + "/requests.jsonl"):
    target = json.loads(line)["target"]
    if target.startswith(("/bounds-service-result?", "/peer-bounds-result?")):
        page.update(json.loads(urllib.parse.unquote(target.split("?", 1)[1])))
window, peaks = {}, {}
for line in open(work + "/bounds-window"):
    phase, ms = line.split()
    window.setdefault(phase, []).append(float(ms))
for line in open(work + "/bounds-peaks"):
    phase, kb = line.split()
    peaks[phase] = int(kb) * 1024 / 1e6
longest = lambda phase: max(window.get(phase, [0]))
def row(what, goal, measured, met=None, beside=""):
    verdict = "" if met is None else ("met" if met else "NOT MET")
    print("  %-38s goal: %-10s measured: %-10s %-7s %s" % (what, goal, measured, verdict, beside))
def replies(phase):
    frame, peer = page[phase + " frame"], page["peer-" + phase + " frame"]
    print("  frame's calls: %d ok, %d busy, %d other errors; the peer answered %d at once, unread" % (
        frame["ok"], frame["busy"], frame["error"], peer["ok"] + peer["busy"] + peer["error"]))
    for text in (frame["busyText"], frame["errorText"]):
        if text:
            print("    e.g. %s" % text[:160])
def writes(phase, goal=None):
    mine, peer = page[phase], page["peer-" + phase]
    beside = "peer: %.0f ms (calls %d, median %.1f ms; peer %d, %.1f ms)" % (
        peer["longest"], mine["calls"], mine["median"], peer["calls"], peer["median"])
    if goal is None:
        row("service's 5-byte write, longest", "", "%.0f ms" % mine["longest"], None, beside)
    else:
        row("service's 5-byte write, longest", "<= %.0f ms" % (peer["longest"] + goal), "%.0f ms" % mine["longest"],
            mine["longest"] <= peer["longest"] + goal, "(the peer's + %d ms) %s" % (goal, beside))
    if mine["failed"]:
        print("  the service page's writes failed %d times (%s)" % (mine["failed"], mine["failure"][:160]))
def stall(phase, goal=None):
    mine, peer = longest(phase), longest("peer-" + phase)
    beside = "peer: %.0f ms (hand-overs %d, peer %d)" % (peer, len(window.get(phase, [])),
                                                         len(window.get("peer-" + phase, [])))
    if goal is None:
        row("window's longest stall", "", "%.0f ms" % mine, None, beside)
    else:
        row("window's longest stall", "<= %.0f ms" % (peer + goal), "%.0f ms" % mine, mine <= peer + goal,
            "(the peer's + %d ms) %s" % (goal, beside))
def peak(phase):
    row("program's peak memory", "", "%.0f MB" % peaks[phase], None, "peer: %.0f MB" % peaks["peer-" + phase])

print()
print("names: a second-origin frame sends 400 event|listen calls with names of %.1f MiB, 8 at a time"
      % (page["names frame"]["bytes"] / 2**20))
replies("names")
peak("names")
stall("names")
writes("names")

frame, peer = page["documents frame"], page["peer-documents frame"]
print()
print("documents: a second-origin frame makes documents for 6 s (channel, listener, channel dropped; 16 at a time),"
      " then 1,024 tiny emits")
print("  frame: documents %d (channels refused %d), listeners %d; emits %d ok, %d busy, %d errors in %d ms"
      " (peer: %d ms, its documents %d)" % (frame["documents"], frame["refused"], frame["listened"], frame["ok"],
                                           frame["busy"], frame["error"], frame["emitMs"], peer["emitMs"],
                                           peer["documents"]))
for text in (frame["busyText"], frame["errorText"]):
    if text:
        print("    e.g. %s" % text[:160])
writes("documents", 100)
stall("documents")
peak("documents")

print()
print("filters: a second-origin frame asks for a save dialog with 100,000 filters (%.1f MB), then one with the"
      " most allowed (%.0f kB)" % (page["filters frame"]["bytes"] / 1e6, page["filters frame"]["mostBytes"] / 1e3))
replies("filters")
stall("filters", 100)
writes("filters")
PY

# The many-calls phase, on a program of its own and then on the peer: a second-origin frame opens a
# file of its own and queues 20,000 fs|write calls of 5 bytes to it at once, while the service page
# times its own 5-byte fs|write_file calls one after another until the frame's are all answered.
# Goal: the service page's longest write within 100 ms of the peer's. The peer refuses the frame's
# channel and file, and answers its calls at once all the same.
cat >"$work/tiny.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"></head><body>
<script src="/config.js"></script>
<script src="/channels.js"></script>
<script>
(async () => {
  const outcome = Object.assign(replies(), {calls: 20000, opened: false});
  const got = await openChannels(1, true);
  window.kept = got.readers;
  const token = got.tokens[0] || null;
  const opened = await ipcCall('plugin:fs|open', token,
                               JSON.stringify({path: scratch + '/tiny-frame', options: {write: true, create: true}}));
  outcome.opened = Boolean(opened && 'ok' in opened);
  const body = JSON.stringify({rid: outcome.opened ? opened.ok : 1, data: 'aGVsbG8='});
  const start = performance.now();
  const answers = await Promise.all(Array.from({length: outcome.calls}, () => ipcCall('plugin:fs|write', token, body)));
  outcome.ms = Math.round(performance.now() - start);
  for (const reply of answers) countReply(outcome, reply);
  parent.postMessage(outcome, '*');
})();
</script></body></html>
HTML
# The service page of the phase, on the program and on the peer: `write` is its own 5-byte call.
tiny_page() {
  cat <<HTML
<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head><body>
<script src="/config.js"></script>
<script src="/measure.js"></script>
<script>
const resultPath = '/$1-result';
const tiny = () => ({path: scratch + '/tiny-own', data: 'aGVsbG8='});
const write = $2;
window.addEventListener('load', async () => {
  await write();
  const result = {};
  await flooded(result, '$1', 'tiny', write);
  await phase('done');
  report(result);
});
</script></body></html>
HTML
}
tiny_page tiny "() => window.__CASEWARDEN__.invoke('plugin:fs|write_file', tiny())" >"$work/tiny-service.html"
tiny_page peer-tiny "() => fetch('casewarden-ipc://call/plugin%3Afs%7Cwrite_file', {method: 'POST', body: JSON.stringify(tiny())}).then((r) => r.text())" \
  >"$work/peer-tiny.html"
set_routes tiny-service.html
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
with open(work + "/routes.json") as f:
    table = json.load(f)
page = {"headers": [["Content-Type", "text/html; charset=utf-8"], ["Cache-Control", "no-store"]]}
table["/tiny"] = dict(page, body_file=work + "/tiny.html")
table["/peer-tiny"] = dict(page, body_file=work + "/peer-tiny.html")
for result in ("/tiny-result", "/peer-tiny-result"):
    table[result] = {"body_file": work + "/empty"}
with open(work + "/routes.json.new", "w") as f:
    json.dump(table, f)
PY
mv "$work/routes.json.new" "$work/routes.json"
program_then_peer tiny 300 /tiny-result? peer-tiny /peer-tiny-result? "$work/tiny-window" "$work/tiny-peaks"
python3 - "$work" <<'PY'
import json, sys, urllib.parse
work = sys.argv[1]
page = {}
for line in open(work + "/requests.jsonl"):
    target = json.loads(line)["target"]
    if target.startswith(("/tiny-result?", "/peer-tiny-result?")):
        page.update(json.loads(urllib.parse.unquote(target.split("?", 1)[1])))
window, peaks = {}, {}
for line in open(work + "/tiny-window"):
    phase, ms = line.split()
    window.setdefault(phase, []).append(float(ms))
for line in open(work + "/tiny-peaks"):
    phase, kb = line.split()
    peaks[phase] = int(kb) * 1024 / 1e6
mine, peer = page["tiny"], page["peer-tiny"]
frame, peer_frame = page["tiny frame"], page["peer-tiny frame"]
print()
print("many calls: a second-origin frame queues %d fs|write calls of 5 bytes to a file of its own at once"
      % frame["calls"])
print("  frame's file opened: %s; its calls: %d ok, %d busy, %d other errors, all answered in %d ms"
      " (the peer's: %d ms)" % ("yes" if frame["opened"] else "NO", frame["ok"], frame["busy"], frame["error"],
                                frame["ms"], peer_frame["ms"]))
for text in (frame["busyText"], frame["errorText"]):
    if text:
        print("    e.g. %s" % text[:160])
goal = peer["longest"] + 100
print("  %-38s goal: %-10s measured: %-10s %-7s %s" % (
    "service page's 5-byte write, longest", "<= %.0f ms" % goal, "%.0f ms" % mine["longest"],
    "met" if mine["longest"] <= goal else "NOT MET", "(the peer's + 100 ms)"))
print("  %-38s calls %d, median %.1f ms, failed %d%s; peer: calls %d, median %.1f ms, longest %.0f ms" % (
    "", mine["calls"], mine["median"], mine["failed"], " (%s)" % mine["failure"][:120] if mine["failure"] else "",
    peer["calls"], peer["median"], peer["longest"]))
longest = lambda phase: max(window.get(phase, [0]))
print("  %-38s %.0f ms (%d hand-overs); peer: %.0f ms (%d)" % (
    "window's longest stall", longest("tiny"), len(window.get("tiny", [])), longest("peer-tiny"),
    len(window.get("peer-tiny", []))))
print("  %-38s %.0f MB; peer: %.0f MB" % ("peak memory", peaks.get("tiny", 0), peaks.get("peer-tiny", 0)))
PY
