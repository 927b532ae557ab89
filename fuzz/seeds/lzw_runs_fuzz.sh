#!/usr/bin/env bash
# Seeds for lzw_runs_fuzz: its input is lzw_fuzz's (the minimum code size
# byte, then the sub-blocks), so it takes lzw_fuzz's seeds and kept inputs.
# usage: lzw_runs_fuzz.sh OUT_DIR DIR...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/lzw_fuzz.sh" "$@"
if [ -d "$here/../regressions/lzw_fuzz" ]; then
  for f in "$here/../regressions/lzw_fuzz"/*; do
    [ -f "$f" ] && cp "$f" "$1/lzw_fuzz-regression-$(basename "$f")"
  done
fi
exit 0
