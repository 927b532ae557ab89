#!/usr/bin/env bash
# The bildora command as a person or a script meets it, each case a real
# process: what it prints, its exit status, that it ends by itself (a
# deadline of 20 s tells an end from a hang) and that no window titled
# "Bildora" is left behind. Without any display: --help, --version, usage
# errors, a path too long, no display. On an X server of its own (Xvfb with
# openbox): every file that cannot be shown ends with exactly one line
# "bildora: FILE: REASON" and status 1; files it accepts (one cut short
# after its header among them) show a window and end with status 0 and
# nothing printed once it is closed.
#
# bash cli_test.sh BUILD_DIR SOURCE_DIR; exit 77 (skipped) only where Xvfb
# cannot start, after the cases that need no display have run.
set -uo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
bildora=$build/shell/bildora
deadline=20

[ -x "$bildora" ] || { echo "FAIL: $bildora is not built"; exit 1; }
for tool in timeout xdotool xwininfo openbox; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

work=$(mktemp -d)
chmod 755 "$work"
xvfb_pid=
wm_pid=
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The sanitizer builds run this too: SDL's D-Bus connection keeps a block
# for the process's life, which is no fault of ours.
echo "leak:libdbus" >"$work/lsan.supp"
chmod 644 "$work/lsan.supp"
export LSAN_OPTIONS="suppressions=$work/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

windows_left() { xdotool search --name '^Bildora$' 2>/dev/null | wc -l; }

# check NAME STATUS STDERR STDOUT-PATTERN -- COMMAND...: runs the command
# (from $work) and compares its exit status, its whole standard error
# (exact text, "" for none) and its standard output (a grep -E pattern, ""
# for none). On a display, no window may be left once it has ended.
check() {
  local name=$1 want_status=$2 want_err=$3 want_out=$4
  shift 5
  (cd "$work/files" && timeout -k 5 "$deadline" "$@") >"$work/out" 2>"$work/err"
  local status=$?
  local err
  err=$(cat "$work/err")
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    fail "$name: still running after ${deadline} s"
    return
  fi
  local ok=1
  [ "$status" -eq "$want_status" ] || { ok=0; fail "$name: status $status, not $want_status"; }
  if [ "$err" != "$want_err" ] || { [ -n "$want_err" ] && [ "$(wc -l <"$work/err")" -ne 1 ]; }; then
    ok=0; fail "$name: stderr is '$err', not '$want_err'"
  fi
  if [ -z "$want_out" ]; then
    [ -s "$work/out" ] && { ok=0; fail "$name: printed on stdout: $(head -3 "$work/out")"; }
  elif ! grep -qE -- "$want_out" "$work/out"; then
    ok=0; fail "$name: stdout lacks /$want_out/: $(head -3 "$work/out")"
  fi
  if [ -n "${DISPLAY:-}" ] && [ "$(windows_left)" -ne 0 ]; then
    ok=0; fail "$name: a window titled Bildora is left behind"
  fi
  [ "$ok" -eq 1 ] && pass "$name: status $status${err:+, $err}"
}

# ---------------------------------------------------------------- fixtures
mkdir -p "$work/files/folder.gif"
cd "$work/files" || exit 1
cp "$source_dir/resources/sample.gif" good.gif       # 160 x 120, 32 colours
cp good.gif ./-dash.gif
: >empty.gif
printf 'GIF89' >short.gif                                  # ends in the 6-byte header
printf 'GIF89a\x10\x00\x10\x00\x81\x00\x00\x01\x02\x03\x04' >table-cut.gif   # 4 of 6 table bytes
printf 'GIF89a\x10\x00' >descriptor-cut.gif                 # ... in the screen descriptor
printf 'GIF90a\x10\x00\x10\x00\x00\x00\x00;' >version.gif
printf '\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR' >photo.gif
printf '\xff\xd8\xff\xe0\x00\x10JFIF\x00' >camera.gif
printf 'GIF89a\xff\xff\x01\x00\x00\x00\x00;' >wide.gif        # 65535 x 1
printf 'GIF89a\x00\x00\x10\x00\x00\x00\x00;' >flat.gif        # 0 x 16
printf 'GIF89a\x01\x20\x01\x20\x00\x00\x00;' >vast.gif        # 8193 x 8193
head -c 400 good.gif >broken-data.gif                         # accepted: cut in its image data
cp good.gif locked.gif
chmod 000 locked.gif
long=$(printf 'p%.0s' $(seq 256)).gif
cd - >/dev/null || exit 1

# ---------------------------------------------------------------- without a display
nodisplay=(env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER "$bildora")
check "--help" 0 "" '^usage: bildora FILE\.gif' -- "${nodisplay[@]}" --help
grep -qF -- './-name' "$work/out" || fail "--help does not tell how to name a file beginning with -"
grep -qiE -- 'exit status' "$work/out" || fail "--help does not give the exit statuses"
version=$(sed -n 's/^project(bildora VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
check "--version" 0 "" "^bildora $version\$" -- "${nodisplay[@]}" --version
[ "$(wc -l <"$work/out")" -eq 1 ] || fail "--version printed more than one line"
check "no argument" 2 "usage: bildora FILE.gif (or bildora --help)" "" -- "${nodisplay[@]}"
check "an unknown option" 2 "bildora: -dash.gif: unknown option (a file of that name is ./-dash.gif)" "" \
  -- "${nodisplay[@]}" -dash.gif
check "a path of 260 characters" 1 "bildora: $long: the path is longer than 255 characters" "" \
  -- "${nodisplay[@]}" "$long"
check "no display" 1 "bildora: no display can be opened (neither DISPLAY nor WAYLAND_DISPLAY is set)" "" \
  -- "${nodisplay[@]}" good.gif

# ---------------------------------------------------------------- the X server
. "$source_dir/tests/support/xserver.sh"
start_x_server 1024 768

# ---------------------------------------------------------------- files that cannot be shown
# FILE as typed, REASON in words a person can act on.
while IFS='|' read -r file reason; do
  check "$file" 1 "bildora: $file: $reason" "" -- "$bildora" "$file"
done <<'EOF'
missing.gif|No such file or directory
no/such/folder/x.gif|No such file or directory
folder.gif|Is a directory
empty.gif|the file is empty
short.gif|the file is cut short in its header
descriptor-cut.gif|the file is cut short in its header
table-cut.gif|the file is cut short in its colour table
version.gif|not a GIF87a or GIF89a file (its version is 90a)
/etc/passwd|not a GIF file
photo.gif|not a GIF file (it is a PNG picture)
camera.gif|not a GIF file (it is a JPEG picture)
wide.gif|its logical screen of 65535 x 1 pels is too large (at most 32767 pels a side)
vast.gif|its logical screen of 8193 x 8193 pels is too large (at most 67108864 pels in all, as 8192 x 8192)
flat.gif|its logical screen of 0 x 16 pels is empty
EOF

# Permissions do not stop root: the unreadable file is then tried as nobody.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  if command -v setpriv >/dev/null && setpriv --reuid=nobody --regid=nogroup --clear-groups -- test -x "$bildora"; then
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  else
    as_user=(skip)
  fi
fi
if [ "${as_user[0]:-}" = skip ]; then
  echo "skipped: an unreadable file (root reads any file, and nobody cannot run $bildora)"
else
  check "locked.gif${as_user:+ (as nobody)}" 1 "bildora: locked.gif: Permission denied" "" \
    -- "${as_user[@]}" "$bildora" locked.gif
fi

# ---------------------------------------------------------------- files that are shown
# show NAME FILE [ARGS...]: the window comes and stays until it is closed;
# then the program ends with status 0, having printed nothing.
show() {
  local name=$1
  shift
  # Its own cap is long enough for the window's wait and the close's.
  (cd "$work/files" && exec timeout -k 5 $((deadline * 3)) "$bildora" "$@") >"$work/out" 2>"$work/err" &
  local pid=$! id=
  for _ in $(seq 600); do
    id=$(xdotool search --onlyvisible --name '^Bildora$' 2>/dev/null | head -1)
    [ -n "$id" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$id" ]; then
    wait "$pid"
    fail "$name: no window (status $?): $(cat "$work/err")"
    return
  fi
  sleep 0.5
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    fail "$name: ended by itself with status $? while shown"
    return
  fi
  # The window manager's close key; on a loaded machine a key sent while
  # the window is still being fitted can be lost, so it is sent again.
  for _ in $(seq 10); do
    xdotool windowactivate --sync "$id" key alt+F4 2>/dev/null
    for _ in $(seq 20); do
      kill -0 "$pid" 2>/dev/null || break 2
      sleep 0.1
    done
  done
  wait "$pid"
  local status=$?
  if [ "$status" -eq 0 ] && [ ! -s "$work/out" ] && [ ! -s "$work/err" ] && [ "$(windows_left)" -eq 0 ]; then
    pass "$name: shown, closed, status 0, nothing printed"
  else
    fail "$name: status $status after the close, printed: $(cat "$work/out" "$work/err")"
  fi
}
show "a GIF cut short in its image data" broken-data.gif
show "arguments after the file are ignored" good.gif --help missing.gif
show "a name beginning with - given as ./-dash.gif" ./-dash.gif
show "a name beginning with - given after --" -- -dash.gif

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "command-line checks passed"
