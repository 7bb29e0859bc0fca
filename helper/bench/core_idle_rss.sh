#!/usr/bin/env bash
# Resident memory of the helper while it idles in the foreground run, waiting on its socket.
# As root: runs the helper in a private mount namespace (tmpfs over /run and /var/log), so the
# machine's own folders are untouched. Usage: helper/bench/core_idle_rss.sh [build folder]
set -euo pipefail
build=${1:-build/linux}
exe=$(cd "$build/helper" && pwd)/qorva-helper
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }
exec unshare -m --propagation private bash -c '
  mount -t tmpfs -o mode=0755 tmpfs /run && mount -t tmpfs -o mode=0755 tmpfs /var/log
  "$1" run & pid=$!
  for _ in $(seq 100); do [ -S /run/qorva/qorva_helper ] && break; sleep 0.1; done
  sleep 2
  rss=$(awk "/^VmRSS/ {print \$2}" /proc/$pid/status)
  hwm=$(awk "/^VmHWM/ {print \$2}" /proc/$pid/status)
  threads=$(awk "/^Threads/ {print \$2}" /proc/$pid/status)
  kill -TERM $pid; wait $pid || true
  echo "qorva-helper idle: VmRSS ${rss} KiB, peak ${hwm} KiB, ${threads} threads"
' _ "$exe"
