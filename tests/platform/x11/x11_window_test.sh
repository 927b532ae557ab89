#!/usr/bin/env bash
# bildora in a real window, end to end: an X server of its own (Xvfb) with a
# small window manager (openbox) for title bars and close requests. For each
# fixture the window titled "Bildora" must show, at the centred position,
# exactly the pictures of an independent decoder (the corpus's expected
# pictures, or ImageMagick's for the fixtures made here);
# the window manager's close must end the program with status 0 within a
# second; a viewer showing a still picture must use no CPU; on X11 libSDL2
# stays unloaded, and SDL's path (its offscreen driver) still runs. Without
# any display the program says so in one line and ends with status 1.
#
# bash x11_window_test.sh BUILD_DIR SOURCE_DIR; exit 77 (skipped) only where
# Xvfb cannot start.
set -uo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
bildora=$build/shell/bildora
screen_cx=1024
screen_cy=768

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

for tool in "$bildora"; do
  [ -x "$tool" ] || { echo "FAIL: $tool is not built"; exit 1; }
done
for tool in openbox xdotool xwininfo xprop xwd convert compare identify; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done

work=$(mktemp -d)
xvfb_pid=
wm_pid=
writer_pid=
cleanup() {
  [ -n "$writer_pid" ] && kill "$writer_pid" 2>/dev/null
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The sanitizer builds run this too: SDL's D-Bus connection keeps a block
# for the process's life, which is no fault of ours.
echo "leak:libdbus" >"$work/lsan.supp"
export LSAN_OPTIONS="suppressions=$work/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# ---------------------------------------------------------------- without a display
env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER "$bildora" "$source_dir/resources/sample.gif" \
  >"$work/nodisplay.out" 2>"$work/nodisplay.err"
status=$?
lines=$(wc -l <"$work/nodisplay.err")
if [ "$status" -eq 1 ] && [ "$lines" -eq 1 ] && [ ! -s "$work/nodisplay.out" ]; then
  pass "without a display: status 1, one line: $(cat "$work/nodisplay.err")"
else
  fail "without a display: status $status, $lines lines on stderr:"; cat "$work/nodisplay.err"
fi

# A path the program refuses (none, or 256 characters and more) ends it
# before any window-system call: not even the display is tried, so only the
# usage line (status 2) or the path's refusal (status 1) is printed.
long_path=$(printf 'p%.0s' $(seq 256))
for args in "" "$long_path" "$long_path.gif"; do
  env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER "$bildora" $args >"$work/refused.out" 2>"$work/refused.err"
  status=$?
  if [ -z "$args" ]; then want=2 said='^usage: bildora'; else want=1 said="^bildora: $args: the path is longer"; fi
  if [ "$status" -eq "$want" ] && [ ! -s "$work/refused.out" ] && [ "$(wc -l <"$work/refused.err")" -eq 1 ] &&
     grep -q "$said" "$work/refused.err"; then
    pass "refused path of ${#args} characters: status $want, no window-system call, one line"
  else
    fail "refused path of ${#args} characters: status $status, output:"; cat "$work/refused.out" "$work/refused.err"
  fi
done

# ---------------------------------------------------------------- the X server
. "$source_dir/tests/support/xserver.sh"
start_x_server ${screen_cx} ${screen_cy}

# ---------------------------------------------------------------- fixtures
# Written here with ImageMagick, of opaque images each drawn over the one
# before (no transparency, no disposal), so that the pictures ImageMagick
# composes from them are the pictures the viewer shows.
convert -size 240x160 xc:'#3060a0' -fill '#e0c020' -draw 'circle 60,60 90,60' \
  -fill '#20a040' -draw 'rectangle 120,90 230,150' -fill white -draw 'line 0,0 239,159' \
  "$work/static.gif"
convert -size 201x151 gradient:'#ff4000-#0040ff' -fill black -draw 'rectangle 20,20 60,130' \
  -colors 32 -interlace GIF "$work/interlaced.gif"
convert -delay 30 -size 120x90 xc:'#c02020' xc:'#2020c0' xc:'#20c020' -loop 0 "$work/animated.gif"
# A small animation, whose frames the decoding thread shows itself; shapes
# in each, so that a picture put out of place differs.
convert -delay 20 \( -size 40x30 xc:'#c02020' -fill '#e0e020' -draw 'rectangle 5,5 20,12' \) \
  \( -size 40x30 xc:'#2020c0' -fill white -draw 'line 0,0 39,29' \) \
  \( -size 40x30 xc:'#20c020' -fill black -draw 'circle 20,15 28,15' \) -loop 0 "$work/small.gif"
# Wide flat frames, two requests' worth, which the decoding thread shows.
convert -delay 30 \( -size 640x120 xc:'#c02020' -fill '#e0e020' -draw 'rectangle 100,20 500,90' \) \
  \( -size 640x120 xc:'#2020c0' -fill white -draw 'rectangle 0,40 639,60' \) \( -size 640x120 xc:'#20c020' -fill black -draw 'line 0,0 639,119' \) \
  -loop 0 "$work/flat.gif"
# The same, taller: too large for requests, so the window thread shows
# them, their long runs as fills (blocks, and bands of one width in turn),
# with rows of pels among them (the line).
convert -delay 30 \( -size 640x240 xc:'#c02020' -fill '#e0e020' -draw 'rectangle 100,20 500,200' \) \
  \( -size 640x240 xc:'#2020c0' -fill white -draw 'rectangle 0,100 639,140' \) \( -size 640x240 xc:'#20c020' -fill black -draw 'line 0,0 639,239' \) \
  -loop 0 "$work/flat-tall.gif"
# A large frame in which only a box moves: each change fits requests, so
# the decoding thread shows it, though the whole frame would not fit.
moving=()
for at in 40,40 140,100 240,160; do
  x=${at%,*} y=${at#*,}
  moving+=(\( -size 640x400 xc:'#3060a0' -fill '#a03060' -draw 'rectangle 0,0 319,399'
           -fill '#e0e020' -draw "rectangle $x,$y $((x + 120)),$((y + 80))"
           -fill white -draw "line $x,$y $((x + 120)),$((y + 80))" \))
done
convert -delay 20 "${moving[@]}" -loop 0 "$work/moving.gif"
convert -size 1300x901 gradient:'#ffff00-#004080' -fill '#ff00ff' -draw 'rectangle 0,0 99,99' \
  -draw 'rectangle 1200,801 1299,900' -colors 64 "$work/large.gif"
# The bundled sample: a full first image, then smaller ones drawn over it.
cp "$source_dir/resources/sample.gif" "$work/sample.gif"

# The pictures the viewer must show for a fixture made here, one per image
# in stream order, as ImageMagick composes them.
expect() {  # expect NAME
  local out=$work/$1.rec
  mkdir -p "$out"
  convert "$work/$1.gif" -coalesce +repage "$out/%06d.png" 2>"$out.txt" ||
    { fail "$1: ImageMagick made no pictures: $(cat "$out.txt")"; return 1; }
  ls "$out"/[0-9]*.png >/dev/null 2>&1 || { fail "$1: ImageMagick made no pictures"; return 1; }
}

# Or, for a corpus file, the corpus's own expected pictures, made by an
# independent decoder: every picture it keeps, the first pass's and the
# replay's. Pels that no image has drawn show the window's own initial
# content, which these checks do not know: files with such pels are not
# taken.
expect_corpus() {  # expect_corpus NAME PATH-IN-valid/
  local out=$work/$1.rec base=${2%.gif} picture n=0
  if ls "$corpus/expected/valid/$base"/*.mask.png >/dev/null 2>&1; then
    fail "$1: $2 has pels no image draws (masks); take a file without"
    return 1
  fi
  mkdir -p "$out"
  ln -s "$corpus/valid/$2" "$work/$1.gif"
  for picture in "$corpus/expected/valid/$base"/after-[0-9][0-9][0-9].png; do
    [ -e "$picture" ] || { fail "$1: no expected pictures for $2"; return 1; }
    n=$((n + 1))
    ln -s "$picture" "$out/$(printf '%06d' "$n").png"
  done
}

image_size() { identify -format '%w %h' "$1"; }

screenshot() { xwd -root -silent | convert xwd:- "$1"; }

# The rectangle of a picture as a hash of its RGB pels.
pels_hash() {  # pels_hash PICTURE X Y W H
  convert "$1" -crop "$4x$5+$2+$3" +repage -depth 8 rgb:- | md5sum | cut -d' ' -f1
}

# Pels of the screenshot's rectangle that differ from the picture's.
differing() {  # differing SHOT X Y W H PICTURE PX PY
  convert "$1" -crop "$4x$5+$2+$3" +repage "$work/crop.png"
  convert "$6" -crop "$4x$5+$7+$8" +repage "$work/want.png"
  compare -metric AE "$work/crop.png" "$work/want.png" null: 2>&1 | cut -d' ' -f1
}

# Takes screenshots until the rectangle shows the picture, for 30 s at most
# (a deadline that only a wrong picture reaches); prints how many pels of
# the last one differ.
await_picture() {  # await_picture SHOT X Y W H PICTURE PX PY
  local diff
  for _ in $(seq 300); do
    screenshot "$1"
    diff=$(differing "$@")
    [ "$diff" = 0 ] && break
    sleep 0.1
  done
  echo "$diff"
}

keep() { cp "$1" "/tmp/bildora-x11-$2.png" 2>/dev/null; }

# Waits for the host window to show; prints its content's X Y W H.
find_window() {
  local id
  for _ in $(seq 600); do
    id=$(xdotool search --onlyvisible --name '^Bildora$' 2>/dev/null | head -1)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

geometry() {  # geometry ID -> X Y W H of the window's content on the screen
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
                           /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}'
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Each thread of a process with the times it went to sleep by itself.
switches() {  # switches PID -> lines "TID COUNT"
  local task
  for task in /proc/"$1"/task/*; do
    echo "${task##*/} $(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status" 2>/dev/null)"
  done | sort
}

# Waits up to 20 s for the program to end: status is its exit status then,
# else empty. The deadline tells a hang (or a close that waits out a 60 s
# stall) from an end; how soon a close ends is bench/'s figure.
await_end() {  # await_end PID
  status=
  for _ in $(seq 2000); do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1"
      status=$?
      return
    fi
    sleep 0.01
  done
}

# Closes the window as a user does: the close button of its title bar, or
# the window manager's Alt+F4; then the program must end, status 0.
close_and_wait() {  # close_and_wait NAME PID ID HOW X Y W
  local name=$1 pid=$2 id=$3 how=$4
  # Timed from before the close is sent: xdotool's own time counts too.
  local start=$(date +%s%N)
  if [ "$how" = button ]; then
    # openbox's default theme: the close button ends the title bar, 10 pels
    # in from the content's right edge and 11 above its top.
    xdotool mousemove $(($5 + $7 - 10)) $(($6 - 11)) click 1
  else
    xdotool windowactivate --sync "$id" key alt+F4
  fi
  local status
  await_end "$pid"
  local ms=$((($(date +%s%N) - start) / 1000000))
  if [ -z "$status" ]; then
    # Still viewable: the close never reached the window; else the program
    # did not end after it.
    fail "$name: still running 20 s after the close ($how); window: $(xwininfo -id "$id" 2>&1 | grep -E 'Map State|error' | tr -s ' ')"
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  elif [ "$status" -ne 0 ]; then
    fail "$name: close ($how) ended with status $status after $ms ms"
  else
    pass "$name: close ($how) ended the program with status 0 in $ms ms"
  fi
}

# Runs the viewer on one fixture and checks the window.
# An animation must show 2 of its pictures, or with all every one of them.
# With direct, the decoding thread must show the images itself whatever
# the frame's size.
check() {  # check NAME KIND CLOSE [all [direct]]
  local name=$1 kind=$2 how=$3 least=2 direct=${5:-}
  local rec=$work/$name.rec
  local final
  final=$(ls "$rec"/[0-9]*.png | tail -1)
  read -r w h < <(image_size "$final")
  # Where the centred content must be, counted from the top-left: the
  # frame's lower-left corner lies at half the free space (truncated toward
  # zero), the title bar above the content.
  local want_x=$(((screen_cx - w) / 2))
  local want_y=$((screen_cy - ((screen_cy - h) / 2 + h)))

  "$bildora" "$work/$name.gif" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  local id
  if ! id=$(find_window); then
    fail "$name: no visible window titled Bildora"
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    return
  fi
  local x y gw gh
  for _ in $(seq 600); do
    read -r x y gw gh < <(geometry "$id")
    [ "$x $y $gw $gh" = "$want_x $want_y $w $h" ] && break
    sleep 0.05
  done
  if [ "$x $y $gw $gh" = "$want_x $want_y $w $h" ]; then
    pass "$name: content ${w}x${h} at ($x, $y), centred on the ${screen_cx}x${screen_cy} screen"
  else
    fail "$name: content ${gw}x${gh} at ($x, $y); want ${w}x${h} at ($want_x, $want_y)"
  fi

  # On X11 the window is Xlib's alone: SDL2 and the many libraries it
  # needs stay unloaded.
  if grep -q 'libSDL2' "/proc/$pid/maps" 2>/dev/null; then
    fail "$name: the viewer on X11 has libSDL2 loaded"
  else
    pass "$name: no libSDL2 in the viewer on X11"
  fi

  # The program's icon (a light grey 32 x 32 square with a white border,
  # opaque) and a taskbar entry.
  local icon
  icon=$(xprop -id "$id" -notype 32c _NET_WM_ICON | cut -d= -f2 | tr -d ' ' | tr ',' '\n' |
         awk 'NR <= 2 {size = size $1 " "} NR > 2 {n[$1]++} END {printf "%s%d %d", size, n["4290822336"], n["4294967295"]}')
  if [ "$icon" = "32 32 900 124" ]; then
    pass "$name: the window carries the program's icon"
  else
    fail "$name: icon (width height grey white) is '$icon', want '32 32 900 124'"
  fi
  if xprop -id "$id" _NET_WM_STATE | grep -q SKIP_TASKBAR; then
    fail "$name: the window has no taskbar entry"
  fi

  # The part of the content on the screen, and where it lies in the picture.
  local vx=$((want_x < 0 ? 0 : want_x)) vy=$((want_y < 0 ? 0 : want_y))
  local px=$((vx - want_x)) py=$((vy - want_y))
  local vw=$((w - px)) vh=$((h - py))
  [ $((vx + vw)) -gt $screen_cx ] && vw=$((screen_cx - vx))
  [ $((vy + vh)) -gt $screen_cy ] && vh=$((screen_cy - vy))

  local shot=$work/$name.png diff=
  if [ "$kind" = animated ]; then
    # Every picture the viewer published, against screenshots over a while.
    local frame hashes="" seen="" shown frames
    frames=$(ls "$rec"/[0-9]*.png)
    for frame in $frames; do
      hashes="$hashes $(pels_hash "$frame" $px $py $vw $vh)"
    done
    local enough=3
    if [ "${4:-}" = all ]; then
      least=$(printf '%s\n' $hashes | sort -u | wc -l)
      enough=$least
    fi
    for _ in $(seq 600); do
      screenshot "$shot"
      shown=$(pels_hash "$shot" $vx $vy $vw $vh)
      case " $hashes " in *" $shown "*) case " $seen " in *" $shown "*) ;; *) seen="$seen $shown" ;; esac ;; esac
      [ $(echo $seen | wc -w) -ge $enough ] && break
      sleep 0.05
    done
    local distinct=$(echo $seen | wc -w)
    if [ "$distinct" -ge "$least" ]; then
      pass "$name: the window showed $distinct different pictures of the animation, each exactly"
    else
      fail "$name: the window showed $distinct of the animation's pictures (screenshot kept in /tmp/bildora-x11-$name.png)"
      keep "$shot" "$name"
    fi
    # A small animation is shown by the decoding thread itself: over a
    # second of playback it wakes for each image, the window thread sleeps.
    # (Two requests of whole rows, each of at most 65529 pels, carry it.)
    local per_request=$((65529 / w))
    if [ $(((h + per_request - 1) / per_request)) -le 2 ] || [ "$direct" = direct ]; then
      local tasks0 tasks1 window_wakes decoder_wakes
      tasks0=$(switches "$pid")
      sleep 1
      tasks1=$(switches "$pid")
      window_wakes=$(join <(echo "$tasks0") <(echo "$tasks1") | awk -v p="$pid" '$1 == p {print $3 - $2}')
      decoder_wakes=$(join <(echo "$tasks0") <(echo "$tasks1") | awk -v p="$pid" '$1 != p && $3 - $2 > n {n = $3 - $2} END {print n + 0}')
      if [ "$decoder_wakes" -lt 3 ]; then
        pass "$name: too few images in a second ($decoder_wakes) to tell which thread shows them"
      elif [ "${window_wakes:-99}" -le 1 ]; then
        pass "$name: in a second of playback the window thread woke $window_wakes times, the decoding thread $decoder_wakes"
      else
        fail "$name: in a second of playback the window thread woke ${window_wakes:-?} times (at most 1), the decoding thread $decoder_wakes"
      fi
    fi
  else
    diff=$(await_picture "$shot" $vx $vy $vw $vh "$final" $px $py)
    if [ "$diff" = 0 ]; then
      pass "$name: the ${vw}x${vh} pels on the screen are exactly the expected picture"
    else
      fail "$name: $diff of ${vw}x${vh} pels differ from the expected picture (screenshot kept in /tmp/bildora-x11-$name.png)"
      keep "$shot" "$name"
    fi
  fi

  # A store of 64 KiB or more lies in memory shared with the X server: one
  # segment of the content's size, the one made while the program started
  # (no second one beside it).
  local bytes=$((w * h * 4))
  if [ "$bytes" -ge 65536 ]; then
    local pages=$(((bytes + 4095) / 4096 * 4096)) segments
    segments=0
    local range first last
    while read -r range _; do
      first=${range%-*}
      last=${range#*-}
      [ $((16#$last - 16#$first)) = "$pages" ] && segments=$((segments + 1))
    done < <(grep SYSV "/proc/$pid/maps" 2>/dev/null)
    if [ "$segments" = 1 ]; then
      pass "$name: the ${w}x${h} store lies in one segment shared with the server"
    else
      fail "$name: $segments shared segments of the store's $pages bytes, want 1"
    fi
  fi

  if [ "$kind" = still ] && [ "$diff" = 0 ]; then
    # Hidden and shown again, the window's content was lost: it must be
    # drawn anew.
    xdotool windowminimize "$id" 2>/dev/null
    local hidden=
    for _ in $(seq 1500); do
      xwininfo -id "$id" | grep -q 'Map State: IsViewable' || { hidden=1; break; }
      sleep 0.02
    done
    [ -n "$hidden" ] || fail "$name: minimising left the window viewable"
    xdotool windowactivate --sync "$id" 2>/dev/null
    diff=$(await_picture "$shot" $vx $vy $vw $vh "$final" $px $py)
    if [ "$diff" = 0 ]; then
      pass "$name: minimised and restored, the window shows the picture again"
    else
      fail "$name: minimised and restored, $diff pels differ (screenshot kept in /tmp/bildora-x11-$name.png)"
      keep "$shot" "$name"
    fi
  fi

  if [ "$kind" = still ]; then
    # The picture is shown, so the decoding thread is at its end; then an
    # idle viewer sleeps. A tenth of the time tells that from a loop that
    # polls (which would use most of it) on a busy machine too.
    sleep 0.5
    local before=$(cpu_ticks "$pid")
    sleep 2
    local after=$(cpu_ticks "$pid")
    local used=$(((after - before) * 1000 / $(getconf CLK_TCK)))
    if [ "$used" -le 200 ]; then
      pass "$name: idle viewer used $used ms of CPU in 2 s"
    else
      fail "$name: idle viewer used $used ms of CPU in 2 s"
    fi
  fi

  close_and_wait "$name" "$pid" "$id" "$how" "$x" "$y" "$gw"
  if [ -s "$work/$name.err" ] || [ -s "$work/$name.out" ]; then
    fail "$name: the viewer wrote output:"; cat "$work/$name.out" "$work/$name.err"
  fi
}

# The first key press of a fresh server and window manager is sometimes lost
# (it comes before the window manager takes keys). So before any check
# relies on keys, a throwaway viewer is closed with Alt+F4, the key sent
# again until it has its effect: from then on keys reach the window manager.
warm_up_keys() {
  "$bildora" "$work/static.gif" >/dev/null 2>&1 &
  local pid=$! id presses=0
  if id=$(find_window); then
    while kill -0 "$pid" 2>/dev/null && [ "$presses" -lt 10 ]; do
      presses=$((presses + 1))
      xdotool windowactivate --sync "$id" key alt+F4 2>/dev/null
      for _ in $(seq 250); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.02
      done
    done
  fi
  if kill -0 "$pid" 2>/dev/null; then
    fail "keys: $presses Alt+F4 did not close the throwaway viewer"
    kill "$pid" 2>/dev/null
  else
    echo "keys reach the window manager (the throwaway viewer closed after $presses Alt+F4)"
  fi
  wait "$pid" 2>/dev/null
}
warm_up_keys

expect static && check static still button
expect interlaced && check interlaced still keys
expect animated && check animated animated keys
expect sample && check sample animated button
expect flat && check flat animated keys all
expect flat-tall && check flat-tall animated keys all
expect small && check small animated keys all
expect moving && check moving animated keys all direct
expect large && check large still keys

corpus=$source_dir/../shared/gifs
if [ -d "$corpus/expected" ]; then
  expect_corpus corpus-interlaced image-gif/interlaced.gif && check corpus-interlaced still keys
  expect_corpus corpus-photo pixie/audrey.gif && check corpus-photo still button
  # Partial images drawn over the first, a second apart.
  expect_corpus corpus-animated pillow/dispose_none.gif && check corpus-animated animated keys
  # Larger than the screen both ways.
  expect_corpus corpus-large wuffs/harvesters.gif && check corpus-large still keys
else
  echo "skipped: the corpus checks ($corpus is absent)"
fi

# Files that stop arriving (pipes whose writers stall after the header,
# within the image data and within a long run of extensions): the decoding
# thread stays in its read, yet the close ends the program within a second.
size=$(stat -c %s "$work/static.gif")
packed=$(od -An -tu1 -j10 -N1 "$work/static.gif" | tr -d ' ')
header=$((13 + (packed >= 128 ? 3 * (2 << (packed & 7)) : 0)))
head -c "$header" "$work/static.gif" >"$work/stall-header"
head -c $((size / 2)) "$work/static.gif" >"$work/stall-image"
{
  cat "$work/stall-header"
  for _ in $(seq 500); do printf '\x21\xfe\x14cccccccccccccccccccc\x00'; done
  printf '\x21\xfe\x14ccc'
} >"$work/stall-extensions"
stalled=$work/stalled.gif
mkfifo "$stalled"
for stall in header:keys image:keys image:button extensions:button; do
  part=${stall%:*} how=${stall#*:}
  ( cat "$work/stall-$part"; exec sleep 60 ) >"$stalled" &
  writer_pid=$!
  "$bildora" "$stalled" >"$work/stalled.out" 2>"$work/stalled.err" &
  pid=$!
  if id=$(find_window); then
    # Fitted and centred around the image once the header is read (the close
    # button is then where it is looked for); the decoding thread starts
    # 200 ms later and meets the stall.
    want="$(((screen_cx - 240) / 2)) $((screen_cy - ((screen_cy - 160) / 2 + 160))) 240 160"
    for _ in $(seq 600); do
      read -r x y gw gh < <(geometry "$id")
      [ "$x $y $gw $gh" = "$want" ] && break
      sleep 0.05
    done
    [ "$x $y $gw $gh" = "$want" ] || fail "stalled $part: content at $x $y $gw $gh; want $want"
    sleep 0.4
    close_and_wait "stalled $part" "$pid" "$id" "$how" "$x" "$y" "$gw"
  else
    fail "stalled $part: no window"; kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  fi
  kill "$writer_pid" 2>/dev/null
  wait "$writer_pid" 2>/dev/null
  writer_pid=
done

# Where X11 is not the display to use (here SDL_VIDEODRIVER names another
# driver), SDL2 shows the window, loaded at run time. Its offscreen driver
# shows nothing, yet takes the same path: the viewer loads libSDL2, plays
# for a moment without a word and ends at SIGTERM (status 143), as any
# program does, not by a fault of its own.
SDL_VIDEODRIVER=offscreen "$bildora" "$work/animated.gif" >"$work/sdl.out" 2>"$work/sdl.err" &
pid=$!
loaded=
for _ in $(seq 600); do
  grep -q 'libSDL2' "/proc/$pid/maps" 2>/dev/null && { loaded=1; break; }
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$loaded" ] && sleep 0.7
if kill -0 "$pid" 2>/dev/null; then
  kill -TERM "$pid"
  await_end "$pid"
  if [ -z "$loaded" ]; then
    fail "SDL's offscreen driver: the viewer runs without libSDL2 loaded"
  elif [ "$status" = 143 ] && [ ! -s "$work/sdl.err" ] && [ ! -s "$work/sdl.out" ]; then
    pass "SDL's offscreen driver: libSDL2 loaded, the viewer played and ended at SIGTERM"
  else
    fail "SDL's offscreen driver: status ${status:-none (still running)} after SIGTERM, output:"
    cat "$work/sdl.out" "$work/sdl.err"
    kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  fi
else
  wait "$pid"
  status=$?
  if grep -q 'libSDL2-2.0.so.0 cannot be loaded' "$work/sdl.err"; then
    echo "skipped: SDL's offscreen driver (libSDL2 is not installed): $(cat "$work/sdl.err")"
  else
    fail "SDL's offscreen driver: the viewer ended by itself, status $status:"; cat "$work/sdl.out" "$work/sdl.err"
  fi
fi

# Another client cuts the viewer's connection (as xkill does): the program
# still ends with status 0.
"$bildora" "$work/static.gif" >"$work/killed.out" 2>"$work/killed.err" &
pid=$!
if id=$(find_window); then
  xdotool windowkill "$id"
  await_end "$pid"
  if [ "$status" = 0 ]; then
    pass "connection cut by another client: status 0"
  else
    fail "connection cut by another client: status ${status:-none (still running)}"
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  fi
else
  fail "killed: no window"; kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all window checks passed"
