#!/usr/bin/env bash
# Update package benchmark. Makes a package of random bytes in /tmp (256 MiB unless
# CASEWARDEN_BENCH_MIB says otherwise), signs it with `minisign` (prehashed, the default), then
#  1. verifies it with our code and with `minisign -Vm` on the same file, in the same run, and
#     prints the times side by side: our verification of the package in memory (where a download
#     leaves it) against minisign's whole run, and both whole processes through hyperfine;
#  2. downloads it through our client from the loopback HTTPS test server and reports the peak
#     memory (/usr/bin/time -v) of that download, verification included.
# Usage: scripts/bench-verify.sh [BUILD_DIR]   (default: build-bench, configured here if needed)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=${1:-$root/build-bench}
mib=${CASEWARDEN_BENCH_MIB:-256}
runs=${CASEWARDEN_BENCH_RUNS:-5}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASEWARDEN_BENCHMARKS=ON \
    -DCASEWARDEN_TESTS=OFF -DCASEWARDEN_GTK=OFF >/dev/null
fi
cmake --build "$build" --target bench_verify > "${TMPDIR:-/tmp}/casewarden-bench-build.log" || { cat "${TMPDIR:-/tmp}/casewarden-bench-build.log" >&2; exit 1; }
bench="$build/bench/bench_verify"

work=$(mktemp -d /tmp/casewarden-bench-XXXXXX)
server_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

package="$work/package.bin"
signature="$package.minisig"
echo "-- making a ${mib} MiB package and signing it with minisign"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$package"
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
minisign -S -s "$work/release.key" -m "$package" -x "$signature" >/dev/null
grep -q "hashed" "$signature" || { echo "expected a prehashed signature" >&2; exit 1; }

echo "-- verification"
"$bench" verify "$package" "$signature" "$work/release.pub" "$runs" > "$work/inproc.txt"
hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/hyperfine.json" \
  -n ours "$bench verify $package $signature $work/release.pub 1" \
  -n "minisign -Vm" "minisign -Vm $package -x $signature -p $work/release.pub -q" >/dev/null

echo "-- download from the loopback HTTPS server"
mkfifo "$work/server-in"
python3 "$root/tests/support/https_server.py" --dir "$work/server" < "$work/server-in" > "$work/server-out" &
server_pid=$!
exec 3> "$work/server-in"
for _ in $(seq 100); do [ -s "$work/server-out" ] && break; sleep 0.1; done
origin=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["origin"])' "$work/server-out")
ca=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ca"])' "$work/server-out")
python3 -c 'import json,sys; json.dump({"/package.bin": {"body_file": sys.argv[2]}}, open(sys.argv[1], "w"))' \
  "$work/server/routes.json" "$package"
/usr/bin/time -v "$bench" download "$origin/package.bin" "$ca" "$signature" "$work/release.pub" \
  > "$work/download.txt" 2> "$work/time.txt"

python3 - "$work" "$mib" <<'PY'
import json, re, sys
work, mib = sys.argv[1], int(sys.argv[2])
def kv(path):
    return {k: v for k, v in (line.split() for line in open(path) if line.strip())}
inproc = kv(f"{work}/inproc.txt")
results = {r["command"]: r for r in json.load(open(f"{work}/hyperfine.json"))["results"]}
ours, theirs = results["ours"], results["minisign -Vm"]
download = kv(f"{work}/download.txt")
rss_kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(f"{work}/time.txt").read()).group(1))
print()
print(f"package: {mib} MiB, prehashed minisign signature, same file for both")
print(f"{'':44}{'ours':>10}{'minisign -Vm':>15}")
print(f"{'verification, median of runs (ms)':44}{float(inproc['verify_ms_median']):>10.1f}{theirs['median']*1000:>15.1f}")
print(f"{'whole process incl. start and file (ms)':44}{ours['median']*1000:>10.1f}{theirs['median']*1000:>15.1f}")
verdict = "met" if float(inproc["verify_ms_median"]) <= theirs["median"] * 1000 else "NOT met"
print(f"goal, our verification <= minisign -Vm: {verdict}")
print("(ours verifies the package in memory, where a download leaves it; minisign reads the file as it hashes.")
print(" The whole-process row adds our program start and mapping the file into memory.)")
print()
print(f"download of {int(download['bytes']) / 2**20:.0f} MiB with verification: {float(download['download_ms']):.0f} ms, "
      f"peak resident memory {rss_kib / 1024:.0f} MiB")
PY
