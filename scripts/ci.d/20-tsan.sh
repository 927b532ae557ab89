#!/usr/bin/env bash
# CI stage: the tests under ThreadSanitizer. The viewer's window thread, its
# delay thread and its decoding thread meet in the platform's queues and
# pels, in the display surface and in the teardown; the platform tests, the
# decoder tests, the in-process viewer tests and the end-to-end tests through
# bildora-record drive all of them.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-tsan
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DBILDORA_SANITIZE=thread >/dev/null
cmake --build "$build" -j "$jobs"

# halt_on_error makes a report end the run with a failure status; the
# end-to-end tests also look for reports in the recorder's own output. The
# suppressions name only libraries we do not build (Mesa's drivers under
# SDL's Wayland window); every process started here inherits them, the
# viewer included.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/tests/sanitizers/tsan.supp"
# Every test runs here but three: the real-window test (SDL and Xlib are not
# built for the checker and it runs for minutes), the packaging test (no
# threads of ours) and the size limits (a million images take minutes under
# the checker; they run in the plain and address-checked builds).
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" --timeout 600 \
  -E '^(x11_window_test|install_test)$|^LimitsTest[.]'

# The X11 backend's threads in a real window, briefly: the decoding thread
# showing its own images while the window thread presents exposes (what the
# checker sees of it: the backend's locks and state, not Xlib's insides).
bash tests/platform/x11/x11_threads_check.sh "$build"
