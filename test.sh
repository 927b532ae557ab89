#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build, then
# the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, then
# the further stages in scripts/ci.d/ (thread checking, fuzzing, packaging).
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh

jobs=$(nproc)
build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# The tests are built whatever an earlier configure left in the cache (the
# install command configures build/ without them), and a run that finds no
# tests fails.
echo "== plain build"
build build -DBILDORA_TESTS=ON -DBILDORA_FUZZ=OFF
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DBILDORA_TESTS=ON -DBILDORA_FUZZ=OFF -DBILDORA_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs"

for stage in scripts/ci.d/*.sh; do
  [ -e "$stage" ] || continue
  echo "== $(basename "$stage" .sh)"
  bash "$stage"
done
echo "all tests passed"
