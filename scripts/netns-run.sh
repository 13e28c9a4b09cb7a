#!/usr/bin/env bash
# Runs a command in private network and mount namespaces: only a loopback interface, and the
# given CA bundle in place of the system bundle. Usage: netns-run.sh BUNDLE COMMAND [ARG...]
set -euo pipefail
bundle=${1:?bundle}
shift
exec unshare --mount --net -- bash -c '
  set -e
  ip link set lo up
  mount --bind "$0" /etc/ssl/certs/ca-certificates.crt
  exec "$@"' "$bundle" "$@"
