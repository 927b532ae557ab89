#!/usr/bin/env bash
# bildora on a Wayland desktop without X, end to end: sway's headless backend
# (no Xwayland), run by an unprivileged user, since sway refuses root. The
# window titled "Bildora" must be of the picture's size and show exactly the
# pels the viewer shows on the headless desktop (bildora-record): a still
# picture, an interlaced one and the pictures of an animation; the
# compositor's close must end the program with status 0; a window that
# cannot be shown (no surface for it, the compositor gone) must end the
# program with one line on stderr and status 1, never leave it running
# unseen. With DISPLAY set too, X11 comes first unless SDL_VIDEODRIVER asks
# for Wayland.
#
# bash wayland_test.sh BUILD_DIR SOURCE_DIR. Where sway cannot start, the
# test says so and fails: it does not skip.
set -uo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
bildora=$build/shell/bildora
record=$build/tools/record/bildora-record
screen_cx=1280
screen_cy=1024

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

for tool in "$bildora" "$record"; do
  [ -x "$tool" ] || { echo "FAIL: $tool is not built"; exit 1; }
done
for tool in sway swaymsg grim jq setpriv convert compare identify; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done

# The compositor and the viewer run as this user: the caller where it is
# not root, else nobody.
if [ "$(id -u)" -eq 0 ]; then
  user=nobody
  uid=$(id -u "$user" 2>/dev/null) && gid=$(id -g "$user") ||
    { echo "FAIL: running as root, and there is no user '$user' to run sway as"; exit 1; }
  as_user=(setpriv --reuid="$uid" --regid="$gid" --clear-groups --)
else
  uid=$(id -u) gid=$(id -g)
  as_user=()
fi

# Everything that user reads lies in a directory of its own: the build tree
# may be where it cannot look.
work=$(mktemp -d /tmp/bildora-wayland.XXXXXX)
chmod 0755 "$work"
sway_pid=
viewer_pid=
cleanup() {
  [ -n "$viewer_pid" ] && kill -KILL "$viewer_pid" 2>/dev/null
  [ -n "$sway_pid" ] && kill "$sway_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
cp "$bildora" "$work/bildora" && chmod a+rx "$work/bildora"
viewer=$work/bildora

# The thread-checked build's suppressions file, where that user can read it.
if [[ "${TSAN_OPTIONS:-}" =~ (^|:)suppressions=([^:]*) ]]; then
  cp "${BASH_REMATCH[2]}" "$work/tsan.supp" && chmod a+r "$work/tsan.supp"
  TSAN_OPTIONS=${TSAN_OPTIONS/suppressions=${BASH_REMATCH[2]}/suppressions=$work/tsan.supp}
  export TSAN_OPTIONS
fi

# The sanitizer builds run this too. Their leak check stays off for the
# viewer here: SDL's Wayland driver and Mesa's EGL leave some 8 KB unfreed
# at the end (a plain SDL program that shows one window leaves the same),
# partly from libraries unloaded by then, which no suppression can name.
viewer_asan="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

# ---------------------------------------------------------------- the compositor
run=$work/run
mkdir -m 0700 "$run"
chown "$uid:$gid" "$run"
cat >"$work/sway.conf" <<EOF
output HEADLESS-1 resolution ${screen_cx}x${screen_cy} position 0 0
xwayland disable
default_border none
default_floating_border none
EOF
unset DISPLAY WAYLAND_DISPLAY SDL_VIDEODRIVER SWAYSOCK
export XDG_RUNTIME_DIR=$run HOME=$work

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Every wait below polls for what it needs, with a deadline a slow or busy
# machine does not reach: it only tells a hang or a wrong picture from a
# slow start.
deadline_ms=30000

start_sway() {
  "${as_user[@]}" env WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    sway -c "$work/sway.conf" >"$work/sway.log" 2>&1 &
  sway_pid=$!
  local socket until=$(($(now_ms) + deadline_ms))
  while [ "$(now_ms)" -lt "$until" ]; do
    socket=$(ls "$run" 2>/dev/null | grep -m1 '^wayland-[0-9]*$')
    SWAYSOCK=$(ls "$run"/sway-ipc.*.sock 2>/dev/null | head -1)
    if [ -n "$socket" ] && [ -n "$SWAYSOCK" ] &&
       SWAYSOCK=$SWAYSOCK "${as_user[@]}" timeout 30 swaymsg -t get_outputs 2>/dev/null | grep -q HEADLESS-1; then
      export WAYLAND_DISPLAY=$socket SWAYSOCK
      return 0
    fi
    kill -0 "$sway_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "FAIL: sway cannot start here (as user $uid, headless backend):"
  tail -15 "$work/sway.log"
  exit 1
}
start_sway
echo "sway $(sway --version | awk '{print $3}') on $WAYLAND_DISPLAY, user $uid"

msg() { "${as_user[@]}" timeout 30 swaymsg "$@"; }

# ---------------------------------------------------------------- fixtures
convert -size 240x160 xc:'#3060a0' -fill '#e0c020' -draw 'circle 60,60 90,60' \
  -fill '#20a040' -draw 'rectangle 120,90 230,150' -fill white -draw 'line 0,0 239,159' \
  "$work/static.gif"
convert -size 201x151 gradient:'#ff4000-#0040ff' -fill black -draw 'rectangle 20,20 60,130' \
  -colors 32 -interlace GIF "$work/interlaced.gif"
convert -delay 30 -size 120x90 xc:'#c04010' xc:'#1060c0' xc:'#30c080' -loop 0 "$work/animated.gif"
photo=$source_dir/../shared/bench/a-photo-1024x768.gif
[ -r "$photo" ] && cp "$photo" "$work/photo.gif"
chmod a+r "$work"/*.gif

# The pictures the viewer shows for a file, from the viewer itself on the
# headless desktop: the final one, or the first publishes of an animation.
expect() {  # expect NAME UNTIL
  local out=$work/$1.rec
  "$record" --out "$out" --screen ${screen_cx}x${screen_cy} --until "$2" --timeout 120000 "$work/$1.gif" \
    >"$out.txt" 2>&1 || { fail "$1: bildora-record failed: $(cat "$out.txt")"; return 1; }
  ls "$out"/[0-9]*.png >/dev/null 2>&1 || { fail "$1: bildora-record recorded no picture"; return 1; }
}

# The RGB pels of a picture as a hash: a PNG of the recorder's, or a grab
# of W x H pels (grim's PPM, whose pels end the file).
pels_hash() { convert "$1" -depth 8 rgb:- | md5sum | cut -d' ' -f1; }
grab_hash() { tail -c $(($2 * $3 * 3)) "$1" | md5sum | cut -d' ' -f1; }

# The viewer's window as sway sees it: "X Y W H TITLE" of its content.
window_of() {  # window_of PID
  msg -t get_tree 2>/dev/null | jq -r --argjson pid "$1" '.. | objects | select(.pid? == $pid) |
    "\(.rect.x + .window_rect.x) \(.rect.y + .window_rect.y) \(.window_rect.width) \(.window_rect.height) \(.name)"' |
    head -1
}

# Waits for the window to have the size wanted; prints its place.
await_window() {  # await_window PID W H
  local x= y= w= h= title= until=$(($(now_ms) + deadline_ms))
  while [ "$(now_ms)" -lt "$until" ]; do
    read -r x y w h title < <(window_of "$1")
    if [ "${w:-} ${h:-}" = "$2 $3" ]; then
      echo "$x $y $w $h $title"
      return 0
    fi
    kill -0 "$1" 2>/dev/null || break
    sleep 0.02
  done
  [ -n "$x" ] && echo "${w}x${h} at ($x, $y) titled \"$title\"" || echo "no window of it"
  return 1
}

grab() { "${as_user[@]}" timeout 30 grim -g "$1,$2 $3x$4" -t ppm - >"$5" 2>/dev/null; }

# Waits for the program to end: status is its exit status then, else empty.
await_end() {  # await_end PID
  status=
  local until=$(($(now_ms) + deadline_ms))
  while [ "$(now_ms)" -lt "$until" ]; do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1"
      status=$?
      return
    fi
    sleep 0.01
  done
}

start_viewer() {  # start_viewer NAME [ENV...]: the viewer on NAME.gif as the user
  local name=$1; shift
  "${as_user[@]}" env ASAN_OPTIONS="$viewer_asan" "$@" "$viewer" "$work/$name.gif" >"$work/$name.out" 2>"$work/$name.err" &
  viewer_pid=$!
}

stop_viewer() {
  [ -n "$viewer_pid" ] || return 0
  kill -KILL "$viewer_pid" 2>/dev/null
  wait "$viewer_pid" 2>/dev/null
  viewer_pid=
}

keep() { cp "$1" "/tmp/bildora-wayland-$2.${1##*.}" 2>/dev/null; }

# The window closed the compositor's way (as its close button does): the
# program must end with status 0, having written nothing.
close_and_wait() {  # close_and_wait NAME
  local name=$1 start
  start=$(date +%s%N)
  msg "[pid=$viewer_pid] focus" >/dev/null && msg kill >/dev/null
  await_end "$viewer_pid"
  local ms=$((($(date +%s%N) - start) / 1000000))
  if [ -z "$status" ]; then
    fail "$name: still running $((deadline_ms / 1000)) s after swaymsg kill"
    stop_viewer
    return
  fi
  viewer_pid=
  if [ "$status" -ne 0 ]; then
    fail "$name: swaymsg kill ended the program with status $status after $ms ms"
  else
    pass "$name: swaymsg kill ended the program with status 0 in $ms ms"
  fi
  if [ -s "$work/$name.err" ] || [ -s "$work/$name.out" ]; then
    fail "$name: the viewer wrote output:"; cat "$work/$name.out" "$work/$name.err"
  fi
}

# Runs the viewer on one fixture and checks its window: title and size,
# then its pels against the recorder's pictures: the final one, or with
# animated at least 2 different images of the animation, each exactly.
check() {  # check NAME still|animated [ENV...]
  local name=$1 kind=$2; shift 2
  local rec=$work/$name.rec final w h
  final=$(ls "$rec"/[0-9]*.png | tail -1)
  read -r w h < <(identify -format '%w %h' "$final")
  local start
  start=$(now_ms)
  start_viewer "$name" "$@"
  local x y gw gh title found
  found=$(await_window "$viewer_pid" "$w" "$h")
  local appeared=$?
  read -r x y gw gh title <<<"$found"
  if [ "$appeared" -ne 0 ]; then
    fail "$name: no ${w}x${h} window within $((deadline_ms / 1000)) s (sway has $found); the viewer said: $(cat "$work/$name.err")"
    stop_viewer
    return
  fi
  if [ "$title" = Bildora ]; then
    pass "$name: window titled \"Bildora\", content ${gw}x${gh} at ($x, $y)"
  else
    fail "$name: window titled \"$title\", want \"Bildora\""
  fi

  local shot=$work/$name.ppm
  if [ "$kind" = animated ]; then
    # The recorder's first picture is the empty window before the first
    # image: it does not count.
    local frame hashes="" seen="" shown
    for frame in $(ls "$rec"/[0-9]*.png | tail -n +2); do hashes="$hashes $(pels_hash "$frame")"; done
    local until=$(($(now_ms) + deadline_ms))
    while [ "$(now_ms)" -lt "$until" ]; do
      grab "$x" "$y" "$w" "$h" "$shot"
      shown=$(grab_hash "$shot" "$w" "$h")
      case " $hashes " in *" $shown "*) case " $seen " in *" $shown "*) ;; *) seen="$seen $shown" ;; esac ;; esac
      [ "$(echo $seen | wc -w)" -ge 3 ] && break
      sleep 0.03
    done
    local distinct=$(echo $seen | wc -w)
    if [ "$distinct" -ge 2 ]; then
      pass "$name: the window showed $distinct different pictures of the animation, each exactly"
    else
      fail "$name: the window showed $distinct of the animation's pictures exactly (last grab kept in /tmp/bildora-wayland-$name.ppm)"
      keep "$shot" "$name"
    fi
  else
    # Grabs until the window shows the picture; the time from the launch
    # to that grab is the time to the first picture.
    local want diff= until=$(($(now_ms) + deadline_ms))
    want=$(pels_hash "$final")
    while [ "$(now_ms)" -lt "$until" ]; do
      grab "$x" "$y" "$w" "$h" "$shot" && [ "$(grab_hash "$shot" "$w" "$h")" = "$want" ] && { diff=0; break; }
      sleep 0.01
    done
    local ms=$(($(now_ms) - start))
    if [ "$diff" = 0 ]; then
      pass "$name: the ${w}x${h} pels on the screen are exactly the viewer's picture ($ms ms after the launch)"
    else
      diff=$(compare -metric AE "$shot" "$final" null: 2>&1 | cut -d' ' -f1)
      fail "$name: $diff of ${w}x${h} pels differ from the viewer's picture (grab kept in /tmp/bildora-wayland-$name.ppm)"
      keep "$shot" "$name"
    fi
  fi
  close_and_wait "$name"
}

expect static idle && check static still
expect interlaced idle && check interlaced still
expect animated ms:2000 && check animated animated
if [ -e "$work/photo.gif" ]; then
  expect photo idle && check photo still
else
  echo "skipped: the photo ($photo is absent)"
fi

# ---------------------------------------------------------------- which display
# With DISPLAY set too (here to an X display that is not there), X11 comes
# first, as before: the program says that display cannot be opened, and no
# window appears. SDL_VIDEODRIVER=wayland takes the Wayland path instead.
start_viewer static DISPLAY=:97
await_end "$viewer_pid"
if [ "$status" = 1 ] && grep -q 'X display :97' "$work/static.err" && [ "$(wc -l <"$work/static.err")" -eq 1 ]; then
  pass "DISPLAY and WAYLAND_DISPLAY set: X11 first, as before: $(cat "$work/static.err")"
  viewer_pid=
else
  fail "DISPLAY and WAYLAND_DISPLAY set: status ${status:-none (still running)}, said: $(cat "$work/static.err")"
  stop_viewer
fi
check static still DISPLAY=:97 SDL_VIDEODRIVER=wayland

# ---------------------------------------------------------------- windows that cannot be shown
# Ends by itself with status 1 and one line on stderr that matches.
expect_unshown() {  # expect_unshown CASE NAME PATTERN
  await_end "$viewer_pid"
  local lines
  lines=$(wc -l <"$work/$2.err")
  if [ -z "$status" ]; then
    fail "$1: the viewer still runs $((deadline_ms / 1000)) s later, unseen"
    stop_viewer
  elif [ "$status" -eq 1 ] && [ "$lines" -eq 1 ] && grep -q "$3" "$work/$2.err" && [ ! -s "$work/$2.out" ]; then
    pass "$1: status 1, one line: $(cat "$work/$2.err")"
  else
    fail "$1: status $status, $lines lines on stderr:"; cat "$work/$2.err"
  fi
  viewer_pid=
}

# No surface can be made for the window: here EGL, through which SDL shows
# windows on Wayland, finds no driver.
start_viewer static __EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json
expect_unshown "no surface for the window" static 'the window cannot be shown'

# The compositor goes away under a window that shows an animation.
start_viewer animated
if await_window "$viewer_pid" 120 90 >/dev/null; then
  sleep 0.3
  kill "$sway_pid"
  for _ in $(seq 100); do kill -0 "$sway_pid" 2>/dev/null || break; sleep 0.02; done
  kill -KILL "$sway_pid" 2>/dev/null
  wait "$sway_pid" 2>/dev/null
  sway_pid=
  expect_unshown "the compositor gone" animated 'connection to the wayland display was lost'
else
  fail "the compositor gone: no window to start with"
  stop_viewer
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all Wayland checks passed"
