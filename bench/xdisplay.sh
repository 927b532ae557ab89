# shellcheck shell=bash
# Sourced by the real-window benchmarks and the X11 threads check: a
# directory for logs ($work) and the processes to stop at exit (pids), both
# cleaned up then; start_display NAME, which starts an Xvfb (1280 x 1024 x
# 24) with openbox on it and sets ${NAME}_display and ${NAME}_xpid; and
# alive PID and cpu_ns PID, for figures that are never taken from a process
# that has ended.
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
  for _ in $(seq 600); do
    [ -s "$work/$name.display" ] && break
    sleep 0.05
  done
  [ -s "$work/$name.display" ] || { echo "Xvfb did not start" >&2; exit 1; }
  local display=:$(tr -d '\n' <"$work/$name.display")
  DISPLAY=$display openbox --sm-disable >"$work/$name.openbox.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 600); do
    DISPLAY=$display xwininfo -root -tree 2>/dev/null | grep -q '"Openbox"' && break
    sleep 0.05
  done
  printf -v "${name}_display" %s "$display"
  printf -v "${name}_xpid" %s "$xpid"
}

# Whether the process runs still: it exists and is no zombie (a child that
# ended keeps its /proc entry until it is waited for).
alive() {
  local state
  state=$(awk '{ sub(/^.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# Nanoseconds on the CPU of the whole process, threads that have ended
# included (its CPU-time clock); fails when the process is gone.
cpu_ns() {
  python3 - "$1" <<'PY'
import ctypes, ctypes.util, sys
libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
class timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]
clock = ctypes.c_int()
t = timespec()
if libc.clock_getcpuclockid(int(sys.argv[1]), ctypes.byref(clock)) != 0 or \
   libc.clock_gettime(clock, ctypes.byref(t)) != 0:
    sys.exit(1)
print(t.tv_sec * 1000000000 + t.tv_nsec)
PY
}
