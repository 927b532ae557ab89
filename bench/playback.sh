#!/usr/bin/env bash
# Bildora against gifview (gifsicle's viewer) in real windows, side by side:
# two X servers of its own (Xvfb 1280x1024x24, each with openbox), Bildora
# on one and `gifview -a` on the other, started together on each file and
# left to play for a set time. Prints, per file, the CPU time of each viewer
# plus its X server (user + system, from /proc), their ratio and each
# viewer's peak resident memory (VmHWM); then, for one still file, the time
# from launch to the first picture visible on the screen (a grab loop,
# bench/first_picture), median of a few runs for each viewer. A viewer that
# has ended before its figures are taken, or a first picture that does not
# show in time, prints "failed" in place of the figure, and the script
# ends with status 1.
#
#   bash bench/playback.sh [-b BUILD_DIR] [-t SECONDS] [-n RUNS] [-f FIRST.gif] [FILE.gif ...]
#
# Without files: the four files of the playback table in bench/README.md.
# Needs Xvfb, openbox, gifsicle and ImageMagick's convert (apt-get install
# xvfb openbox gifsicle imagemagick); run by hand, not by the tests.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
shared=$here/../shared
build=$here/build
seconds=10
runs=5
first=$shared/bench/a-photo-1024x768.gif
while getopts b:t:n:f: option; do
  case $option in
    b) build=$(cd "$OPTARG" && pwd) ;;
    t) seconds=$OPTARG ;;
    n) runs=$OPTARG ;;
    f) first=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  files=("$shared/bench/c-anim-640x480x50.gif"
         "$shared/gifs/valid/pixie/newtons_cradle.gif"
         "$shared/gifs/valid/gdk-pixbuf/1_partyanimsm2.gif"
         "$shared/gifs/valid/image-rs/large-gif-anim-combine.gif")
fi

bildora=$build/shell/bildora
grab=$build/bench/first_picture
for tool in "$bildora" "$grab"; do
  [ -x "$tool" ] || { echo "playback: $tool is not built" >&2; exit 1; }
done
for tool in Xvfb openbox gifview convert xwininfo; do
  command -v "$tool" >/dev/null || { echo "playback: $tool is missing" >&2; exit 1; }
done

# Logs, clean-up at exit, and start_display NAME (an Xvfb with openbox).
. "$here/bench/xdisplay.sh"

# CPU ticks (user + system) and peak resident KiB of a running process;
# both fail for one that has ended.
ticks() {
  alive "$1" || return 1
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}
hwm_kb() {
  alive "$1" || return 1
  awk '/^VmHWM:/ { print $2; found = 1 } END { exit !found }' "/proc/$1/status"
}
tick_ms=$((1000 / $(getconf CLK_TCK)))
status=0

start_display a
start_display b
unset WAYLAND_DISPLAY SDL_VIDEODRIVER
echo "Bildora on $a_display, gifview on $b_display; ${seconds} s per file"
echo

printf '%-58s %10s %10s %6s %10s %10s\n' "file" "Bildora" "gifview" "ratio" "VmHWM B" "VmHWM g"
ratios=()
for file in "${files[@]}"; do
  xa0=$(ticks "$a_xpid")
  xb0=$(ticks "$b_xpid")
  DISPLAY=$a_display "$bildora" "$file" >/dev/null 2>&1 &
  pa=$!
  DISPLAY=$b_display gifview -a "$file" >/dev/null 2>&1 &
  pb=$!
  sleep "$seconds"
  # Each viewer's figures, or "failed" when it (or its X server) has ended.
  ma=failed mb=failed ha=failed hb=failed
  if va=$(ticks "$pa") && xa=$(ticks "$a_xpid") && ha_kb=$(hwm_kb "$pa"); then
    ma="$(((va + xa - xa0) * tick_ms)) ms"
    ha=$(awk -v k="$ha_kb" 'BEGIN { printf "%.1f MiB", k / 1024 }')
  fi
  if vb=$(ticks "$pb") && xb=$(ticks "$b_xpid") && hb_kb=$(hwm_kb "$pb"); then
    mb="$(((vb + xb - xb0) * tick_ms)) ms"
    hb=$(awk -v k="$hb_kb" 'BEGIN { printf "%.1f MiB", k / 1024 }')
  fi
  kill "$pa" "$pb" 2>/dev/null || true
  wait "$pa" "$pb" 2>/dev/null || true
  ratio=failed
  if [ "$ma" != failed ] && [ "$mb" != failed ]; then
    ratio=$(awk -v a="${ma% ms}" -v b="${mb% ms}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  else
    status=1
  fi
  ratios+=("$ratio")
  name=${file#"$shared/"}
  printf '%-58s %10s %10s %6s %10s %10s\n' "$name" "$ma" "$mb" "$ratio" "$ha" "$hb"
  sleep 0.5
done
if [ "$status" -ne 0 ]; then
  echo "ratio Bildora / gifview (viewer + X server CPU): failed (a viewer ended early)"
else
  median=$(printf '%s\n' "${ratios[@]}" | grep -v '^-$' | sort -g |
           awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  worst=$(printf '%s\n' "${ratios[@]}" | grep -v '^-$' | sort -g | tail -1)
  echo "ratio Bildora / gifview (viewer + X server CPU): median $median, worst ${worst:--}"
fi
echo

# ---------------------------------------------------------------- first picture
if [ -f "$first" ]; then
  convert "$first[0]" -depth 8 ppm:"$work/first.ppm"
  # The median of the runs, or "failed" when one of them timed out or its
  # viewer ended before its picture showed.
  median_of() {
    if grep -qv '^[0-9][0-9]*$' "$1"; then
      echo failed
      return 1
    fi
    sort -g "$1" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
  }
  : >"$work/first-b.txt"
  : >"$work/first-g.txt"
  for _ in $(seq "$runs"); do
    DISPLAY=$a_display "$grab" "$work/first.ppm" 5000 "$bildora" "$first" >>"$work/first-b.txt" || true
    DISPLAY=$b_display "$grab" "$work/first.ppm" 5000 gifview -a "$first" >>"$work/first-g.txt" || true
  done
  echo "launch to first picture visible, ${first#"$shared/"}, $runs runs (ms):"
  mb=$(median_of "$work/first-b.txt") || status=1
  mg=$(median_of "$work/first-g.txt") || status=1
  echo "  Bildora: $(tr '\n' ' ' <"$work/first-b.txt")-> median $mb"
  echo "  gifview: $(tr '\n' ' ' <"$work/first-g.txt")-> median $mg"
fi
exit "$status"
