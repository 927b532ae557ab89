#!/usr/bin/env bash
# Installs what is missing, builds, and opens the viewer on FILE.gif (or on
# the bundled sample when no file is given).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/scripts/install-deps.sh" --run-only
cmake -S "$here" -B "$here/build-run" -G Ninja -DBILDORA_TESTS=OFF -DBILDORA_BENCH=OFF >/dev/null
cmake --build "$here/build-run" -j "$(nproc)" --target bildora
exec "$here/build-run/shell/bildora" "${1:-$here/resources/sample.gif}"
