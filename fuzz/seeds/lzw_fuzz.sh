#!/usr/bin/env bash
# Seeds for lzw_fuzz from GIF files: the data of each image (the minimum code
# size byte, the sub-blocks, the terminator), one seed file per image.
# usage: lzw_fuzz.sh OUT_DIR DIR...   (every *.gif under the DIRs)
set -euo pipefail
out=$1; shift
mkdir -p "$out"

# Prints "offset length" of each image's data, walking the blocks
# (GIF89a sections 17 to 27); long animations give their first 8 images.
image_data() {
  od -An -v -tu1 "$1" | awk -v max_images=8 -v max_bytes=8192 '
    { for (i = 1; i <= NF; i++) b[n++] = $i + 0 }
    function skip_sub_blocks() { while (p < n && b[p] != 0) p += 1 + b[p]; p++ }
    END {
      if (n < 13) exit
      p = 13
      if (int(b[10] / 128) % 2) p += 3 * 2 ^ (b[10] % 8 + 1)
      while (p < n && count < max_images) {
        block = b[p++]
        if (block == 33) { p++; skip_sub_blocks() }
        else if (block == 44) {
          if (p + 9 > n) exit
          packed = b[p + 8]; p += 9
          if (int(packed / 128) % 2) p += 3 * 2 ^ (packed % 8 + 1)
          start = p++
          skip_sub_blocks()
          if (start >= n) exit
          len = (p < n ? p : n) - start
          print start, (len > max_bytes ? max_bytes : len)
          count++
        } else exit
      }
    }'
}

find "$@" -name '*.gif' -type f -print0 | sort -z | while IFS= read -r -d '' file; do
  name=$(echo "${file#/}" | tr '/' '_')
  i=0
  while read -r start length; do
    tail -c +$(( start + 1 )) "$file" | head -c "$length" > "$out/$name.$i" || true
    i=$(( i + 1 ))
  done < <(image_data "$file")
done
