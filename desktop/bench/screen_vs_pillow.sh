#!/usr/bin/env bash
# The screenshot and fingerprint commands against Pillow on a private 2560 × 1440 Xvfb display
# showing a fixed picture, alternated in one run. Prints one line per command:
#   screenshot: 60.2 ms (anchor Pillow 150.3 ms) ratio 0.40
# QV_BUILD is the build folder holding the screen_vs_pillow program (default build/linux, built
# with `cmake --build <folder> --target screen_vs_pillow`); ROUNDS the number of rounds (40: the
# medians of fewer move with the load of a shared machine).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${QV_BUILD:-$top/build/linux}
program=
for candidate in "$build/bin/screen_vs_pillow" "$build/desktop/screen_vs_pillow"; do
  [ -x "$candidate" ] && program=$candidate && break
done
if [ -z "$program" ]; then
  echo "screen_vs_pillow: no screen_vs_pillow program in $build (build its target first)" >&2
  exit 1
fi
# Debian's Pillow, whatever python3 comes first on PATH.
python=/usr/bin/python3
if ! "$python" -c 'import PIL.ImageGrab' 2>/dev/null; then
  echo "screen_vs_pillow: $python has no Pillow (apt-get install python3-pil)" >&2
  exit 1
fi

xvfb_pid=
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
for n in $(seq 170 260); do [ -e "/tmp/.X$n-lock" ] || break; done
Xvfb ":$n" -screen 0 2560x1440x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -S "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
export DISPLAY=":$n"

"$program" paint
"$python" "$top/desktop/bench/screen_vs_pillow.py" "$program" "${ROUNDS:-40}"
