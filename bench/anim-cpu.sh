#!/bin/bash
# CPU time of the viewer replaying the 640 x 480, 50-frame animation for
# 20 s on the headless desktop (target: below 5% of one core). The file's
# frames carry a delay of 4 (40 ms), so it plays at up to 25 frames a
# second; the publishes per second are printed beside the CPU time.
#
#   bash bench/anim-cpu.sh [BUILD_DIR]
#
# 1. raster_bench --anim: the viewer in-process, CPU time of the process
#    from the first publish on, nothing else running in it; then the same
#    file rewritten to play at 10 frames a second (the target's rate).
# 2. bildora-record --until ms:20000, timed with /usr/bin/time: the same
#    viewer plus the recorder, which writes a PNG of every publish, so its
#    figure is an upper bound.
# A viewer that ends by itself before the time is up (or never publishes)
# prints "failed" in place of a figure, and the script ends with status 1.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
file="$here/../shared/bench/c-anim-640x480x50.gif"
ms=20000

if [ ! -f "$file" ]; then
    echo "anim-cpu: $file is not here" >&2
    exit 77
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

# The same file at 10 frames a second: every graphic control extension's
# delay rewritten to 10 (100 ms).
slow="$out/c-anim-10fps.gif"
python3 - "$file" "$slow" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
i = data.find(b'\x21\xf9\x04')
while i >= 0:
    data[i + 4:i + 6] = b'\x0a\x00'
    i = data.find(b'\x21\xf9\x04', i + 8)
open(sys.argv[2], 'wb').write(data)
PY

# Prints raster_bench's line and the CPU time per publish.
anim() {
    "$build/bench/raster_bench" --anim "$1" "$ms" | tee "$out/anim.txt"
    awk '{ for (i = 1; i <= NF; i++) { if ($(i + 1) == "s" && $(i + 2) == "CPU,") cpu = $i; if ($(i + 1) == "publishes") n = $i } }
         END { if (n > 0) printf "%.2f ms CPU per publish\n", 1000 * cpu / n }' "$out/anim.txt"
}

if [ -x "$build/bench/raster_bench" ]; then
    echo "== viewer alone (raster_bench --anim), as the file plays"
    anim "$file"
    echo "== viewer alone (raster_bench --anim), at 10 frames a second"
    anim "$slow"
else
    echo "anim-cpu: $build/bench/raster_bench is not built" >&2
fi

record="$(find "$build" -name bildora-record -type f -perm -u+x | head -n 1)"
if [ -n "$record" ]; then
    echo "== viewer with the recorder (bildora-record, PNG of every publish)"
    times="$out/time.txt"
    line=$(/usr/bin/time -o "$times" -f "%U %S %e" "$record" --out "$out/rec" --until "ms:$ms" --timeout $((ms + 10000)) "$file" | tail -n 1)
    echo "$line"
    # "N publishes, T ms, closed in C ms, exit S": the stop must have come
    # from the time, with the viewer publishing, not from its own end.
    read -r publishes _ stopped _ <<<"$line"
    if [ "${publishes:-0}" -le 0 ] 2>/dev/null || [ "${stopped:-0}" -lt "$ms" ] 2>/dev/null || [[ ! $line =~ "closed in" ]]; then
        echo "failed: the viewer did not play for $ms ms"
        exit 1
    fi
    read -r user system elapsed < "$times"
    awk -v u="$user" -v s="$system" -v e="$elapsed" \
        'BEGIN { printf "%.2f s user + %.2f s system over %.1f s: %.2f%% of one core\n", u, s, e, 100 * (u + s) / e }'
else
    echo "anim-cpu: bildora-record is not built" >&2
fi
