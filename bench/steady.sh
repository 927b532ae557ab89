#!/usr/bin/env bash
# Steady playback of one file in a real window: the CPU time of the viewer
# plus its X server over a window of time that starts after start-up, for
# several viewers in turn, run after run, so that each run of one meets the
# machine much as the runs of the others next to it do. Prints each run
# (viewer + X server, ms) and the median of each viewer's runs.
#
#   bash bench/steady.sh [-n RUNS] [-s SKIP_SECONDS] [-t SECONDS] FILE.gif VIEWER...
#
# A VIEWER is a Bildora binary (two builds to compare, say), the word
# gifview (`gifview -a`), or floor:WxH:DELAY[,DELAY...], which runs
# build/bench/x11_floor: a client that only puts a new W x H picture every
# DELAY ms (the delays in turn), the least any viewer pays for the frames. Times are each process's CPU-time clock, in
# nanoseconds, so short windows still give figures finer than clock ticks,
# and threads that end inside the window still count. A viewer that has
# ended before the window closes makes its run "failed", and the script
# ends with status 1. With two viewers or more it also prints, for each
# after the first, the median of its runs' ratios to the first viewer's
# runs beside them, of the viewer alone and with its X server. Needs Xvfb, openbox and python3 (and gifsicle for
# gifview); run by hand.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=5
skip=2
seconds=4
while getopts n:s:t: option; do
  case $option in
    n) runs=$OPTARG ;;
    s) skip=$OPTARG ;;
    t) seconds=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] || { echo "usage: steady.sh [-n RUNS] [-s SKIP] [-t SECONDS] FILE.gif VIEWER..." >&2; exit 2; }
file=$1
shift
viewers=("$@")

. "$here/bench/xdisplay.sh"
start_display a
unset WAYLAND_DISPLAY SDL_VIDEODRIVER

declare -A figures
for _ in $(seq "$runs"); do
  for v in "${viewers[@]}"; do
    if [ "$v" = gifview ]; then
      DISPLAY=$a_display gifview -a "$file" >/dev/null 2>&1 &
    elif [[ $v == floor:*x*:* ]]; then
      size=${v#floor:}
      size=${size%%:*}
      DISPLAY=$a_display "$here/build/bench/x11_floor" "${size%x*}" "${size#*x}" "${v##*:}" >/dev/null 2>&1 &
    else
      DISPLAY=$a_display "$v" "$file" >/dev/null 2>&1 &
    fi
    pid=$!
    figure=failed
    sleep "$skip"
    if v0=$(cpu_ns "$pid") && x0=$(cpu_ns "$a_xpid") && sleep "$seconds" &&
       v1=$(cpu_ns "$pid") && x1=$(cpu_ns "$a_xpid") && alive "$pid" && alive "$a_xpid"; then
      figure=$(awk -v v=$((v1 - v0)) -v x=$((x1 - x0)) 'BEGIN { printf "%.1f+%.1f", v / 1e6, x / 1e6 }')
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    figures[$v]="${figures[$v]:-} $figure"
    sleep 0.5
  done
done

echo "${file##*/}: viewer + X server CPU (ms) over ${seconds} s from ${skip} s after launch"
status=0
for v in "${viewers[@]}"; do
  case " ${figures[$v]} " in
    *" failed "*)
      median=failed
      status=1 ;;
    *)
      # shellcheck disable=SC2086  # the runs, one word each
      median=$(printf '%s\n' ${figures[$v]} | awk -F+ '{ print $1 + $2 }' | sort -g |
               awk '{ a[NR] = $1 } END { if (NR % 2) printf "%.1f", a[(NR + 1) / 2]; else printf "%.1f", (a[NR / 2] + a[NR / 2 + 1]) / 2 }') ;;
  esac
  printf '%-40s median %7s  (%s )\n' "$v" "$median" "${figures[$v]}"
done
# Each run of a viewer against the first viewer's run next to it: on a
# machine whose speed drifts, the median of these ratios tells two builds
# apart where the medians above cannot.
if [ "$status" -eq 0 ] && [ ${#viewers[@]} -ge 2 ]; then
  first=${viewers[0]}
  for v in "${viewers[@]:1}"; do
    # shellcheck disable=SC2086  # the runs, one word each
    paste -d' ' <(printf '%s\n' ${figures[$first]}) <(printf '%s\n' ${figures[$v]}) |
      awk -v name="$v" '
        function median(a, n,    i, j, t) {
          for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
          return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        { split($1, f, "+"); split($2, g, "+")
          n++; alone[n] = g[1] / f[1]; both[n] = (g[1] + g[2]) / (f[1] + f[2]) }
        END { printf "%-40s / first, run by run: viewer %.2f, viewer + X server %.2f (medians of %d)\n",
                     name, median(alone, n), median(both, n), n }'
  done
fi
exit "$status"
