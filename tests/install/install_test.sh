#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a desktop and a
# user get: the programs, the desktop entry, the icon, the manual pages, the
# licence and the changelog, and what the viewer says and returns. Also
# checks that the committed icon and sample are what their tools make.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR   (exit 77: skipped)
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)

for tool in desktop-file-validate man file cmp; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }

# ---------------------------------------------------------------- the files
expected=(
  bin/bildora
  bin/bildora-record
  share/applications/bildora.desktop
  share/icons/hicolor/32x32/apps/bildora.png
  share/man/man1/bildora.1
  share/man/man1/bildora-record.1
  share/doc/bildora/copyright
  share/doc/bildora/changelog.gz
)
for f in "${expected[@]}"; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
for f in bin/bildora bin/bildora-record; do
  [ -x "$prefix/$f" ] || fail "$f is not executable"
done
unexpected=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort | grep -vxF -f <(printf '%s\n' "${expected[@]}") || true)
[ -z "$unexpected" ] || fail "unexpected files installed: $unexpected"

# ---------------------------------------------------------------- the desktop entry
desktop=$prefix/share/applications/bildora.desktop
if ! out=$(desktop-file-validate "$desktop" 2>&1) || [ -n "$out" ]; then
  fail "desktop-file-validate: $out"
fi
for line in 'Type=Application' 'Name=Bildora' 'Exec=bildora %f' 'Icon=bildora' 'MimeType=image/gif;' 'Terminal=false'; do
  grep -qxF "$line" "$desktop" || fail "the desktop entry lacks '$line'"
done
# What a desktop's MIME cache makes of it: Bildora among the GIF handlers.
if command -v update-desktop-database >/dev/null; then
  mkdir "$work/applications"
  cp "$desktop" "$work/applications/"
  update-desktop-database "$work/applications"
  grep -qx 'image/gif=bildora.desktop;' "$work/applications/mimeinfo.cache" ||
    fail "the MIME cache does not offer bildora.desktop for image/gif"
fi

# ---------------------------------------------------------------- the icon
png=$prefix/share/icons/hicolor/32x32/apps/bildora.png
file "$png" | grep -q 'PNG image data, 32 x 32, 8-bit/color RGBA' || fail "icon: $(file -b "$png")"
if command -v convert >/dev/null; then
  # Pels as RGBA hex: the white corner and border, the grey inside, all opaque.
  pel() { convert "$png" -crop "1x1+$1+$2" -depth 8 rgba:- | od -An -tx1 | tr -d ' \n'; }
  [ "$(pel 0 0)" = ffffffff ] || fail "icon pel (0,0) is $(pel 0 0), not white"
  [ "$(pel 31 16)" = ffffffff ] || fail "icon pel (31,16) is $(pel 31 16), not white"
  [ "$(pel 1 1)" = c0c0c0ff ] || fail "icon pel (1,1) is $(pel 1 1), not light grey"
  [ "$(pel 16 30)" = c0c0c0ff ] || fail "icon pel (16,30) is $(pel 16 30), not light grey"
fi

# ---------------------------------------------------------------- the manual pages
render() { MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$1" 2>"$work/man.err"; }
page=$(render "$prefix/share/man/man1/bildora.1")
[ -s "$work/man.err" ] && fail "bildora.1 warnings: $(cat "$work/man.err")"
for text in 'NAME' 'bildora - show a GIF picture' 'SYNOPSIS' 'ARGUMENTS' 'FILE.gif' 'KEYS AND MOUSE' \
            'EXIT STATUS' 'bildora: FILE: REASON' './-name' '--version' 'LIMITS' '8192' 'FILES' \
            'disposal method' 'close request'; do
  grep -qF -- "$text" <<<"$page" || fail "bildora(1) does not show '$text'"
done
page=$(render "$prefix/share/man/man1/bildora-record.1")
[ -s "$work/man.err" ] && fail "bildora-record.1 warnings: $(cat "$work/man.err")"
for text in 'SYNOPSIS' '--out DIR' '--screen WxH' '--until' '--timeout MS' 'log.tsv' 'windows.tsv' \
            'desktop.png' 'EXIT STATUS' 'publishes, T ms, closed in C ms, exit S'; do
  grep -qF -- "$text" <<<"$page" || fail "bildora-record(1) does not show '$text'"
done

# ---------------------------------------------------------------- the installed programs run
status=0
timeout 10 "$prefix/bin/bildora" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "bildora without an argument ended with $status, not 2"
[ -s "$work/out" ] && fail "bildora without an argument printed on stdout: $(cat "$work/out")"
grep -q '^usage: bildora FILE.gif' "$work/err" || fail "bildora without an argument gave no usage line: $(cat "$work/err")"
status=0
timeout 10 "$prefix/bin/bildora" "$work/no-such.gif" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "bildora on a missing file ended with $status, not 1"
[ "$(wc -l <"$work/err")" -eq 1 ] || fail "bildora on a missing file said: $(cat "$work/err")"
# The licence: MIT, as a Debian copyright file.
grep -qx 'License: Expat' "$prefix/share/doc/bildora/copyright" || fail "the copyright file names no Expat licence"
grep -qF 'Permission is hereby granted' "$prefix/share/doc/bildora/copyright" || fail "the copyright file lacks the terms"
zcat "$prefix/share/doc/bildora/changelog.gz" | grep -q '^bildora (' || fail "changelog.gz is no Debian changelog"
status=0
line=$(cd "$work" && timeout 60 "$prefix/bin/bildora-record" --out rec --until publishes:3 \
       "$source/resources/sample.gif" 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "bildora-record on the sample ended with $status: $line"
grep -qE '^[0-9]+ publishes, [0-9]+ ms, closed in [0-9]+ ms, exit 0$' <<<"$line" || fail "bildora-record printed: $line"
[ -f "$work/rec/desktop.png" ] || fail "bildora-record wrote no desktop.png"

# ---------------------------------------------------------------- the committed resources
if [ -x "$build/tools/mkicon/mkicon" ]; then
  "$build/tools/mkicon/mkicon" "$work/icon.ico"
  cmp "$work/icon.ico" "$source/resources/bildora.ico" || fail "resources/bildora.ico is not what mkicon makes"
fi
if [ -x "$build/tools/mksample/mksample" ]; then
  "$build/tools/mksample/mksample" "$work/sample.gif"
  cmp "$work/sample.gif" "$source/resources/sample.gif" || fail "resources/sample.gif is not what mksample makes"
fi
size=$(stat -c %s "$source/resources/sample.gif")
[ "$size" -le 8192 ] || fail "the sample has grown to $size bytes"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install checks passed"
