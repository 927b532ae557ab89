#!/usr/bin/env bash
# How soon the viewer answers, on the headless desktop through the recorder:
# the close in three places where a viewer could be kept waiting, and the
# first picture. The tests only tell these apart from a hang (a deadline
# of 20 s); the figures and their targets are here (bench/README.md).
#
#   bash bench/responsiveness.sh [-n RUNS] [BUILD_DIR]
#
# Each case runs RUNS times (5) and prints each close (the recorder's
# "closed in C ms": from the press of Close to the program's end) and the
# median:
#   pause      an animation in its 60 s pause, closed after its first picture
#   decoding   an endless animation of 1024 x 768 noise, closed while it decodes
#   stalled    a read that never returns (a pipe whose writer stalls inside
#              the image data), closed 1 s after the start
# and for ../shared/bench/a-photo-1024x768.gif, where it is, the time from
# the program's start to its first publish (200 ms of it the viewer's own
# delay before it builds its surface).
# A recording that fails (the recorder's status not 0) prints "failed" in
# place of its figure, and the script ends with status 1.
set -uo pipefail
runs=5
while getopts n: opt; do
  case $opt in
    n) runs=$OPTARG ;;
    *) echo "usage: $0 [-n RUNS] [BUILD_DIR]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
record=$build/tools/record/bildora-record
[ -x "$record" ] || { echo "responsiveness: $record is not built" >&2; exit 2; }
work=$(mktemp -d)
writer=
trap '[ -n "$writer" ] && kill "$writer" 2>/dev/null; rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import random, struct, sys
out = sys.argv[1]

def lzw_codes(indices, bits):
    # Plain codes without compression: a clear code every so often, so the
    # code size stays at bits + 1.
    clear, end = 1 << bits, (1 << bits) + 1
    codes, n = [clear], 0
    for i in indices:
        codes.append(i)
        n += 1
        if n == (1 << bits) - 3:
            codes.append(clear)
            n = 0
    codes.append(end)
    size, acc, nacc, data = bits + 1, 0, 0, bytearray()
    for c in codes:
        acc |= c << nacc
        nacc += size
        while nacc >= 8:
            data.append(acc & 0xFF)
            acc >>= 8
            nacc -= 8
    if nacc:
        data.append(acc & 0xFF)
    blocks = bytearray([bits])
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        blocks += bytes([len(chunk)]) + chunk
    return bytes(blocks + b'\0')

def gif(w, h, images, delays):
    data = bytearray(b'GIF89a' + struct.pack('<HHBBB', w, h, 0xF7, 0, 0))
    data += bytes(i % 256 for i in range(256) for _ in range(3))
    for pels, delay in zip(images, delays):
        if delay is not None:
            data += b'\x21\xf9\x04\x00' + struct.pack('<H', delay) + b'\x00\x00'
        data += b'\x2c' + struct.pack('<HHHHB', 0, 0, w, h, 0) + lzw_codes(pels, 8)
    return bytes(data + b'\x3b')

small = [[1] * 64, [2] * 64]
open(out + '/pause.gif', 'wb').write(gif(8, 8, small, [None, 6000]))
random.seed(8)
noise = [bytes(random.getrandbits(8) for _ in range(1024 * 768)) for _ in range(2)]
open(out + '/decoding.gif', 'wb').write(gif(1024, 768, noise, [1, 1]))
PY

failed=0
# median FIGURE...: their median, or failed when one of them is.
median() {
  printf '%s\n' "$@" | sort -n |
    awk '$1 == "failed" {f = 1} {a[NR] = $1} END {print (f || !NR ? "failed" : a[int((NR + 1) / 2)])}'
}

# record NAME FILE OPTIONS...: one recording; prints its close in ms, or failed.
record() {
  local name=$1 file=$2; shift 2
  local out
  out=$("$record" --out "$work/$name.rec" "$@" "$file" 2>"$work/$name.err")
  local status=$?
  rm -rf "$work/$name.rec"
  if [ "$status" -ne 0 ] || [[ ! "$out" =~ closed\ in\ ([0-9]+)\ ms ]]; then
    echo failed
    return 1
  fi
  echo "${BASH_REMATCH[1]}"
}

close_case() {  # close_case NAME FILE OPTIONS...: RUNS recordings, each close and their median
  local name=$1 file=$2; shift 2
  local figures=() i ms
  for i in $(seq "$runs"); do
    if [ "$name" = stalled ]; then
      rm -f "$work/stalled.gif"
      mkfifo "$work/stalled.gif"
      ( head -c 2000 "$work/decoding.gif"; exec sleep 60 ) >"$work/stalled.gif" &
      writer=$!
    fi
    ms=$(record "$name" "$file" "$@") || failed=1
    if [ -n "$writer" ]; then kill "$writer" 2>/dev/null; wait "$writer" 2>/dev/null; writer=; fi
    figures+=("$ms")
  done
  printf '%-9s close (ms): %s  median %s\n' "$name" "${figures[*]}" "$(median "${figures[@]}")"
}

close_case pause "$work/pause.gif" --until publishes:1 --timeout 60000
close_case decoding "$work/decoding.gif" --until publishes:2 --timeout 60000
close_case stalled "$work/stalled.gif" --until ms:1000 --timeout 60000

photo=$here/../shared/bench/a-photo-1024x768.gif
if [ -f "$photo" ]; then
  figures=()
  for i in $(seq "$runs"); do
    if "$record" --out "$work/photo.rec" --until publishes:1 --timeout 60000 "$photo" >/dev/null 2>"$work/photo.err"; then
      figures+=("$(awk -F'\t' '$3 == "decode" {print $2; exit}' "$work/photo.rec/log.tsv")")
    else
      figures+=(failed)
      failed=1
    fi
    rm -rf "$work/photo.rec"
  done
  printf '%-9s first publish (ms from the start): %s  median %s\n' photo "${figures[*]}" "$(median "${figures[@]}")"
else
  echo "photo: $photo is not here; no first publish"
fi
exit "$failed"
