#!/usr/bin/env bash
# CI stage: a release build installed into a temporary prefix and checked
# (tests/install/install_test.sh), then the Debian package built with CPack
# and inspected: its control fields, its files (the copyright file and the
# changelog among them), dependencies computed from the linked libraries,
# lintian's checks, installability here (simulated), and the programs run
# from the unpacked package.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$(pwd)
build=$source_dir/build-package

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBILDORA_TESTS=OFF -DBILDORA_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

echo "-- install into a temporary prefix"
bash tests/install/install_test.sh "$build" "$source_dir"

echo "-- cpack -G DEB"
rm -f "$build"/bildora_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/bildora_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no single bildora_*.deb in $build"; exit 1; }
deb=${debs[0]}
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

dpkg-deb -I "$deb" >"$work/info"
dpkg-deb -c "$deb" >"$work/contents"
sed 's/^/   /' "$work/info"
field() { dpkg-deb -f "$deb" "$1"; }

[ "$(field Package)" = bildora ] || fail "package name is '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no maintainer"
[ "$(field Section)" = graphics ] || fail "section is '$(field Section)'"

for f in ./usr/bin/bildora ./usr/bin/bildora-record ./usr/share/applications/bildora.desktop \
         ./usr/share/icons/hicolor/32x32/apps/bildora.png ./usr/share/man/man1/bildora.1.gz \
         ./usr/share/man/man1/bildora-record.1.gz ./usr/share/doc/bildora/copyright \
         ./usr/share/doc/bildora/changelog.gz; do
  awk '{print $6}' "$work/contents" | grep -qxF "$f" || fail "the package lacks $f"
done

# The icon cache is refreshed on install and removal; the scripts are valid.
for script in postinst postrm; do
  grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " "$work/info" || fail "the package has no executable $script"
done
dpkg-deb -e "$deb" "$work/control"
for script in postinst postrm; do
  sh -n "$work/control/$script" || fail "$script is not a valid shell script"
done

# Every shared library the programs need must come through Depends, as
# dpkg-shlibdeps computes it from the binaries.
depends=$(field Depends)
[ -n "$depends" ] || fail "Depends is empty: dependencies were not computed"
depend_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g')
dpkg-deb -x "$deb" "$work/root"
for exe in "$work/root/usr/bin/bildora" "$work/root/usr/bin/bildora-record"; do
  for soname in $(objdump -p "$exe" | awk '$1 == "NEEDED" {print $2}'); do
    # awk reads to the end: leaving early would end ldconfig with SIGPIPE,
    # which pipefail and set -e turn into the end of the stage.
    lib=$(ldconfig -p | awk -v s="$soname" '$1 == s && !found {print $NF; found = 1}')
    [ -n "$lib" ] || { fail "$(basename "$exe") needs $soname, which is not installed here"; continue; }
    pkg=$(dpkg -S "$(readlink -f "$lib")" 2>/dev/null | head -1 | cut -d: -f1) || true
    [ -n "$pkg" ] || pkg=$(dpkg -S "$lib" 2>/dev/null | head -1 | cut -d: -f1) || true
    [ -n "$pkg" ] || { fail "no Debian package owns $lib"; continue; }
    grep -qxF "$pkg" <<<"$depend_names" || fail "$(basename "$exe") needs $soname ($pkg), not in Depends: $depends"
  done
done

# SDL2 is loaded at run time, so dpkg-shlibdeps does not see it: the
# package names it itself.
grep -q 'libsdl2-2.0-0' <<<"$(field Recommends) $depends" || fail "neither Depends nor Recommends names libsdl2-2.0-0"

# The packaged manual pages (compressed, as Debian wants them) render.
for page in bildora bildora-record; do
  MANWIDTH=80 man -l "$work/root/usr/share/man/man1/$page.1.gz" 2>/dev/null | grep -q '^NAME' ||
    fail "the packaged $page.1.gz does not render"
done

# The licence, as Debian's machine-readable copyright file, and the changelog.
copyright=$work/root/usr/share/doc/bildora/copyright
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" ||
  fail "copyright is not in the machine-readable format"
grep -qx 'License: Expat' "$copyright" || fail "copyright names no Expat (MIT) licence"
grep -qx 'Copyright: 2026 the Bildora developers' "$copyright" || fail "copyright names no holder"
zcat "$work/root/usr/share/doc/bildora/changelog.gz" | head -1 | grep -qF "bildora ($(field Version))" ||
  fail "changelog.gz does not begin with this version"

# The programs of the unpacked package run (no display needed).
status=0
timeout 10 "$work/root/usr/bin/bildora" 2>/dev/null || status=$?
[ "$status" -eq 2 ] || fail "the packaged bildora without an argument ended with $status, not 2"
[ "$(timeout 10 "$work/root/usr/bin/bildora" --version)" = "bildora $(field Version)" ] ||
  fail "the packaged bildora --version does not print its version"
status=0
line=$(cd "$work" && timeout 60 "$work/root/usr/bin/bildora-record" --out rec --until publishes:3 \
       "$source_dir/resources/sample.gif" 2>&1) || status=$?
[ "$status" -eq 0 ] && grep -q ' publishes, .* exit 0$' <<<"$line" || fail "the packaged bildora-record: $line"

# Debian's own checks of a package: any error (E:) fails the stage; the
# warnings and notes are shown.
if command -v lintian >/dev/null; then
  echo "-- lintian"
  lintian_status=0
  lintian --fail-on error --display-info --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || lintian_status=$?
  sed 's/^/   /' "$work/lintian"
  if [ "$lintian_status" -ne 0 ] || grep -q '^E: ' "$work/lintian"; then
    fail "lintian reports errors (status $lintian_status)"
  fi
else
  fail "lintian is not installed (scripts/install-deps.sh installs it)"
fi

# Installable here: apt resolves the package's dependencies (simulated, so
# the machine is not changed).
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  if ! apt-get install -s -qq "$deb" >"$work/apt" 2>&1; then
    fail "apt-get install -s $(basename "$deb"): $(cat "$work/apt")"
  fi
  grep -q '^Inst bildora ' "$work/apt" || fail "apt-get would not install bildora: $(cat "$work/apt")"
else
  echo "-- not root: the simulated apt-get install is skipped"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures package check(s) failed"
  exit 1
fi
echo "package checks passed: $(basename "$deb"), Depends: $depends"
