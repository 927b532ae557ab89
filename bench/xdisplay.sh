# shellcheck shell=bash
# Sourced by the real-window benchmarks: a directory for logs ($work) and
# the processes to stop at exit (pids), both cleaned up then; and
# start_display NAME, which starts an Xvfb (1280 x 1024 x 24) with openbox
# on it and sets ${NAME}_display and ${NAME}_xpid.
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_display() {
  local name=$1
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/$name.display" >"$work/$name.xvfb.log" 2>&1 &
  local xpid=$!
  pids+=("$xpid")
  for _ in $(seq 100); do
    [ -s "$work/$name.display" ] && break
    sleep 0.05
  done
  [ -s "$work/$name.display" ] || { echo "Xvfb did not start" >&2; exit 1; }
  local display=:$(tr -d '\n' <"$work/$name.display")
  DISPLAY=$display openbox --sm-disable >"$work/$name.openbox.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do
    DISPLAY=$display xwininfo -root -tree 2>/dev/null | grep -q '"Openbox"' && break
    sleep 0.05
  done
  printf -v "${name}_display" %s "$display"
  printf -v "${name}_xpid" %s "$xpid"
}
