#!/usr/bin/env bash
# Soak run (not a CI test): an animation with a delay of 1 replayed through
# bildora-record for SECONDS (600), sampling the recorder's resident memory,
# open files and threads from /proc. The viewer runs inside the recorder's
# process, so those are the viewer's own figures plus the recorder's.
#
#   scripts/soak.sh [BUILD_DIR] [SECONDS]
#
# Passes when, at the end, resident memory is within 1 MB (1024 kB) of its
# value after the first pass and neither open files nor threads have grown.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-600}
recorder="$build/tools/record/bildora-record"
[ -x "$recorder" ] || { echo "no $recorder: build the project first" >&2; exit 2; }

work=$(mktemp -d /tmp/bildora-soak.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Two 16 x 16 images of different colours, each after a graphic control
# extension with a delay of 1 (10 ms): every pass publishes twice and the
# picture changes at every publish.
python3 - "$work/soak.gif" <<'EOF'
import struct, sys

def lzw(indices, min_size):
    clear, end = 1 << min_size, (1 << min_size) + 1
    table = {(i,): i for i in range(clear)}
    next_code, width = end + 1, min_size + 1
    out, bits, nbits = bytearray(), 0, 0
    def put(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    put(clear)
    run = ()
    for i in indices:
        if run + (i,) in table:
            run += (i,)
            continue
        put(table[run])
        if next_code < 4096:
            table[run + (i,)] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        run = (i,)
    put(table[run])
    put(end)
    if nbits:
        out.append(bits & 0xFF)
    blocks = bytearray()
    for at in range(0, len(out), 255):
        chunk = out[at:at + 255]
        blocks += bytes([len(chunk)]) + chunk
    return bytes([min_size]) + bytes(blocks) + b"\0"

w = h = 16
gif = b"GIF89a" + struct.pack("<HHBBB", w, h, 0x81, 0, 0)
gif += bytes([0, 0, 0, 255, 255, 255, 200, 40, 40, 40, 200, 40])
for colour in (2, 3):
    gif += b"\x21\xf9\x04\x00" + struct.pack("<H", 1) + b"\x00\x00"
    gif += b"\x2c" + struct.pack("<HHHHB", 0, 0, w, h, 0)
    gif += lzw([colour] * (w * h), 2)
gif += b"\x3b"
open(sys.argv[1], "wb").write(gif)
EOF

sample() {  # pid -> "rss_kb fds threads"
  local pid=$1 rss
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || return 1
  echo "$rss $(ls "/proc/$pid/fd" 2>/dev/null | wc -l) $(ls "/proc/$pid/task" 2>/dev/null | wc -l)"
}

ms=$((seconds * 1000))
"$recorder" --out "$work/record" --until "ms:$ms" --timeout $((ms + 60000)) "$work/soak.gif" \
  >"$work/record.out" 2>"$work/record.err" &
pid=$!

# The first pass ends within the 200 ms start-up and two 10 ms pauses;
# sample once the animation has surely been round.
sleep 2
first=$(sample "$pid") || { cat "$work/record.err" >&2; echo "the recorder ended early" >&2; exit 1; }
echo "after the first pass: rss ${first%% *} kB, fds $(echo "$first" | cut -d' ' -f2), threads ${first##* }"
last=$first
peak=${first%% *}
elapsed=2
while [ $elapsed -lt $((seconds - 2)) ]; do
  step=$((seconds - 2 - elapsed < 30 ? seconds - 2 - elapsed : 30))
  sleep "$step"
  elapsed=$((elapsed + step))
  now=$(sample "$pid") || break
  last=$now
  rss=${now%% *}
  [ "$rss" -gt "$peak" ] && peak=$rss
  echo "at ${elapsed}s: rss $rss kB, fds $(echo "$now" | cut -d' ' -f2), threads ${now##* }"
done
status=0
wait "$pid" || status=$?
cat "$work/record.out"
publishes=$(grep -c $'\tdecode\t' "$work/record/log.tsv" || true)

read -r rss0 fds0 threads0 <<<"$first"
read -r rss1 fds1 threads1 <<<"$last"
echo "end (${elapsed}s): rss $rss1 kB (first pass $rss0 kB, change $((rss1 - rss0)) kB, peak $peak kB)," \
     "fds $fds0 -> $fds1, threads $threads0 -> $threads1, $publishes publishes, exit $status"
fail=0
[ "$status" -eq 0 ] || { echo "FAIL: the recorder's status is $status"; fail=1; }
[ $((rss1 - rss0)) -le 1024 ] && [ $((rss0 - rss1)) -le 1024 ] ||
  { echo "FAIL: resident memory moved by more than 1 MB"; fail=1; }
[ "$fds1" -le "$fds0" ] || { echo "FAIL: open files grew"; fail=1; }
[ "$threads1" -le "$threads0" ] || { echo "FAIL: threads grew"; fail=1; }
[ $fail -eq 0 ] && echo "soak passed"
exit $fail
