#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, -DBILDORA_FUZZ=ON) in build-fuzz and
# runs every fuzz/*_fuzz target for FUZZ_SECONDS (60) from its seeds, the
# targets listed in half_time for half of it; any crash, leak, sanitizer
# report or input slower than 2 s (10 s for those in slow_inputs) fails
# the stage. Seed folders per target:
# see fuzz/README.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-60}
# Differential targets that go over the same ground as another target.
half_time=(lzw_runs_fuzz)
# Targets whose inputs are whole files, decoded to their end and through
# one replay: the largest files of the corpus take up to about 5 s each
# under the sanitizers and the fuzzer's comparison tracing. Their seeds run
# once as they are, then several processes fuzz side by side (libFuzzer's
# fork mode) for the same time, so that they try as many inputs as a fast
# target does; the seeds' own run comes first because fork mode's first
# merge would skip a seed that crashes.
slow_inputs=(decoder_fuzz)
forks=$(( $(nproc) / 2 ))
[ "$forks" -ge 1 ] || forks=1
[ "$forks" -le 8 ] || forks=8
shared="$(cd "$root/.." && pwd)/shared/gifs"
build="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DBILDORA_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

targets=()
for src in fuzz/*_fuzz.cpp; do
  [ -e "$src" ] && targets+=("$(basename "$src" .cpp)")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi

failed=()
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  corpus="$build/corpus/$target"     # new inputs go here, not into the tree
  artifacts="$build/artifacts/$target"
  rm -rf "$corpus" "$artifacts"
  mkdir -p "$corpus" "$artifacts"

  seeds=()
  [ -d "fuzz/regressions/$target" ] && seeds+=("fuzz/regressions/$target")
  if [ -d "$shared" ]; then
    if [ -f "fuzz/seeds/$target.sh" ]; then
      rm -rf "$build/seeds/$target"
      bash "fuzz/seeds/$target.sh" "$build/seeds/$target" "$shared"
      seeds+=("$build/seeds/$target")
    else
      seeds+=("$shared/valid" "$shared/malformed")
    fi
  else
    echo "$target: ../shared/gifs is absent; seeds from fuzz/regressions only"
  fi

  target_seconds=$seconds
  for t in "${half_time[@]}"; do
    [ "$t" = "$target" ] && target_seconds=$(( (seconds + 1) / 2 ))
  done
  timeout=2
  forked=()
  for t in "${slow_inputs[@]}"; do
    if [ "$t" = "$target" ]; then
      timeout=10
      forked=(-fork="$forks" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0)
    fi
  done
  run() {
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
      "$binary" "$@" -timeout="$timeout" -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" \
      >>"$build/$target.log" 2>&1
  }
  : >"$build/$target.log"
  echo "== $target: ${target_seconds}s from ${seeds[*]:-no seeds}${forked:+ in $forks processes}"
  if { [ ${#forked[@]} -gt 0 ] && ! run -runs=0; } ||
     ! run -max_total_time="$target_seconds" -print_final_stats=1 "${forked[@]}"; then
    tail -n 60 "$build/$target.log"
    echo "$target FAILED: the input is in $artifacts/; minimise it (-minimize_crash=1)," \
         "fix the fault and keep the input in fuzz/regressions/$target/"
    failed+=("$target")
  else
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)|^#[0-9]+: cov' "$build/$target.log" | tail -n 3 ||
      true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
echo "fuzzing passed: ${targets[*]}"
