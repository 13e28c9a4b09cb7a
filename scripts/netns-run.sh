#!/usr/bin/env bash
# Runs a command in private network and mount namespaces: only a loopback interface, and the
# given CA bundle in place of the system bundle. Usage: netns-run.sh BUNDLE COMMAND [ARG...]
#
# Root makes the namespaces directly. Any other user makes them inside a user namespace of its
# own, where it is root for long enough to set them up, and then runs the command as itself again
# (a nested user namespace mapping its own ids back), so the command sees the same user as outside.
# Ports below 1024 are opened to that user inside the private network only.
# With CASEWARDEN_TEST_NOEXEC_DIR naming an existing folder, a tmpfs mounted noexec is laid over it
# (as hardened machines mount /tmp), owned by the calling user: set up here because, as itself
# again, an ordinary user may not mount. With CASEWARDEN_TEST_SMALL_DIR naming an existing folder, a
# tmpfs of 4 MiB is laid over it the same way, for tests of what a full disk leaves.
# With CASEWARDEN_TEST_OWN_PID_NAMESPACE set, the command is also process 1 of a PID namespace of its
# own, as in a container whose process 1 is the program: the orphans of what it starts come to it.
set -euo pipefail
bundle=${1:?bundle}
shift
pid_namespace=()
if [ -n "${CASEWARDEN_TEST_OWN_PID_NAMESPACE:-}" ]; then
  pid_namespace=(--pid --fork --kill-child --mount-proc)
fi
setup='
  set -e
  ip link set lo up
  mount --bind "$0" /etc/ssl/certs/ca-certificates.crt
  if [ -n "${CASEWARDEN_TEST_NOEXEC_DIR:-}" ]; then
    mount -t tmpfs -o noexec,nosuid,nodev,mode=0700,size=64m tmpfs "$CASEWARDEN_TEST_NOEXEC_DIR"
  fi
  if [ -n "${CASEWARDEN_TEST_SMALL_DIR:-}" ]; then
    mount -t tmpfs -o nosuid,nodev,mode=0700,size=4m tmpfs "$CASEWARDEN_TEST_SMALL_DIR"
  fi'
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --mount --net "${pid_namespace[@]}" -- bash -c "$setup"'
  exec "$@"' "$bundle" "$@"
fi
unshare --user true 2>/dev/null || {
  echo "netns-run.sh: this user may not make user namespaces; run as root, or allow them (sysctl" \
    "kernel.unprivileged_userns_clone=1 on older kernels)" >&2
  exit 1
}
exec unshare --user --map-root-user --mount --net "${pid_namespace[@]}" -- bash -c "$setup"'
  echo 0 >/proc/sys/net/ipv4/ip_unprivileged_port_start
  uid=$1 gid=$2
  shift 2
  exec unshare --map-user="$uid" --map-group="$gid" -- "$@"' "$bundle" "$(id -u)" "$(id -g)" "$@"
