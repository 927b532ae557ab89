#!/usr/bin/env bash
# The X11 backend's threads under ThreadSanitizer, in a real window: the
# decoding thread shows a fast animation's images itself while the window
# thread presents exposes (the window unmapped and mapped again, over and
# over) and the changes too large for the decoding thread. Any report of the checker ends the viewer
# (halt_on_error), which then fails this check.
#
#   bash x11_threads_check.sh BUILD_DIR   (a build with -DBILDORA_SANITIZE=thread)
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")/../../.." && pwd)
bildora=$build/shell/bildora
# An Xvfb with openbox ($x_display), and $work and pids cleaned up at exit.
. "$here/bench/xdisplay.sh"
start_display x
export DISPLAY=$x_display

# Frames of 10 ms: the decoding thread writes to the server all the time.
convert -delay 1 \( -size 40x30 xc:'#c02020' -fill '#e0e020' -draw 'rectangle 5,5 20,12' \) \
  \( -size 40x30 xc:'#2020c0' -fill white -draw 'line 0,0 39,29' \) -loop 0 "$work/fast.gif"
# A large frame with a box that moves, mostly by little (a change the
# decoding thread shows), then far (one it leaves to the window thread).
boxes=()
for at in 40,40 140,100 240,160 500,300; do
  x=${at%,*} y=${at#*,}
  boxes+=(\( -size 640x400 xc:'#3060a0' -fill '#e0e020' -draw "rectangle $x,$y $((x + 120)),$((y + 80))" \))
done
convert -delay 1 "${boxes[@]}" -loop 0 "$work/moving.gif"

play() {  # play NAME
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} "$bildora" "$work/$1.gif" >"$work/out" 2>"$work/err" &
  local viewer=$! id=
  pids+=("$viewer")
  for _ in $(seq 600); do
    id=$(xdotool search --onlyvisible --name '^Bildora$' 2>/dev/null | head -1) && [ -n "$id" ] && break
    sleep 0.05
  done
  [ -n "$id" ] || { echo "FAIL: $1: no window titled Bildora"; cat "$work/err"; exit 1; }
  for _ in $(seq 30); do
    xdotool windowunmap --sync "$id" 2>/dev/null || break
    xdotool windowmap --sync "$id" 2>/dev/null || break
  done
  sleep 0.5
  if ! kill -0 "$viewer" 2>/dev/null || grep -q ThreadSanitizer "$work/err"; then
    echo "FAIL: $1: the viewer ended or the checker reported while it played and was exposed:"
    cat "$work/err"
    exit 1
  fi
  kill "$viewer"
  wait "$viewer" 2>/dev/null || true
  echo "ok: $1: 30 exposes while the decoding thread showed 100 images a second: no report"
}
play fast
play moving
