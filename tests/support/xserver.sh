# shellcheck shell=bash
# Sourced by the tests that need an X server of their own: start_x_server
# W H starts Xvfb (W x H x 24) with openbox on it, exports DISPLAY, and
# sets xvfb_pid and wm_pid for the caller's cleanup; its logs go to $work.
# Ends the test with 77 (skipped) where Xvfb is missing or cannot start,
# with 1 where openbox does not come up.
#
# -displayfd: the server takes a free display number and tells it. Servers
# started at the same moment can race for a number, and a window manager
# can find the server not yet answering: either is started again, up to
# three times, and the test goes on only once openbox owns the screen. On a
# loaded machine (the whole suite in parallel) that can take seconds; every
# check needs it, so the test waits for it (30 s a step) or fails here.
start_x_server() {  # start_x_server W H
  command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }
  unset WAYLAND_DISPLAY SDL_VIDEODRIVER
  local attempt wm_up=0
  for attempt in 1 2 3; do
    [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null
    [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null
    wm_pid=
    : >"$work/display"
    Xvfb -displayfd 3 -screen 0 "$1x$2x24" -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 600); do
      [ -s "$work/display" ] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.05
    done
    if [ ! -s "$work/display" ]; then
      [ "$attempt" -lt 3 ] && continue
      echo "SKIP: Xvfb cannot start here:"; tail -5 "$work/xvfb.log"; exit 77
    fi
    DISPLAY=:$(tr -d '\n' <"$work/display")
    export DISPLAY
    for _ in $(seq 600); do
      xwininfo -root >/dev/null 2>&1 && break
      sleep 0.05
    done
    openbox --sm-disable >"$work/openbox.log" 2>&1 &
    wm_pid=$!
    for _ in $(seq 600); do
      xwininfo -root -tree 2>/dev/null | grep -q '"Openbox"' && { wm_up=1; break; }
      kill -0 "$wm_pid" 2>/dev/null || break
      sleep 0.05
    done
    [ "$wm_up" -eq 1 ] && break
  done
  if [ "$wm_up" -ne 1 ]; then
    echo "FAIL: openbox did not start within three tries:"; tail -5 "$work/openbox.log" "$work/xvfb.log"; exit 1
  fi
  echo "X server $DISPLAY with openbox"
}
