#!/usr/bin/env bash
# steady.sh over every animation of the corpus (../shared/gifs/valid: the
# files of two images or more), a Bildora build against gifview, and their
# ratio per file, highest first. A file on which either viewer failed
# (ended before its figures were taken) is listed as failed, never given a
# ratio; one on which gifview used no CPU at all (it stopped playing) has
# no ratio either. Needs what steady.sh needs; run by hand.
#
#   bash bench/all-animations.sh [-n RUNS] [BILDORA]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=3
while getopts n: option; do
  case $option in
    n) runs=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
bildora=${1:-$here/build/shell/bildora}
corpus=$here/../shared/gifs/valid
[ -d "$corpus" ] || { echo "all-animations.sh: $corpus is absent" >&2; exit 2; }

results=$(mktemp)
trap 'rm -f "$results"' EXIT
while IFS= read -r file; do
  # (awk reads all of it: a reader that stops early would fail the pipe.)
  images=$(gifsicle --info "$file" 2>/dev/null |
           awk 'NR == 1 {for (i = 1; i < NF; i++) if ($(i + 1) ~ /^images?$/) print $i}' || true)
  [ "${images:-0}" -ge 2 ] || continue
  name=${file#"$corpus"/}
  out=$(bash "$here/bench/steady.sh" -n "$runs" -t 4 "$file" "$bildora" gifview 2>&1 || true)
  ours=$(awk -v v="$bildora" '$1 == v && $2 == "median" {print $3}' <<<"$out")
  theirs=$(awk '$1 == "gifview" && $2 == "median" {print $3}' <<<"$out")
  if [ -z "$ours" ] || [ -z "$theirs" ] || [ "$ours" = failed ] || [ "$theirs" = failed ]; then
    printf '%s failed %s %s\n' "$name" "${ours:-?}" "${theirs:-?}" >>"$results"
  elif awk -v t="$theirs" 'BEGIN { exit !(t < 0.5) }'; then
    printf '%s none %s %s\n' "$name" "$ours" "$theirs" >>"$results"
  else
    awk -v n="$name" -v o="$ours" -v t="$theirs" 'BEGIN { printf "%s %.2f %s %s\n", n, o / t, o, t }' >>"$results"
  fi
done < <(find "$corpus" -name '*.gif' | sort)

echo "file: Bildora / gifview (viewer + X server CPU ms over 4 s, median of $runs)"
sort -k2,2gr "$results" | awk '{ printf "%-60s %6s  (%s against %s)\n", $1, $2, $3, $4 }'
