#!/usr/bin/env bash
# Configure, build with all cores and run every test.
#   scripts/test.sh             normal build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-sanitize/
# A missing Debian package is installed when running as root, else named and the script stops.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    *) echo "usage: scripts/test.sh [--sanitize]" >&2; exit 2 ;;
  esac
done

. scripts/needs.sh
scripts/check_platform.sh

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
if [ $sanitize = 1 ]; then
  dir=build-sanitize
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=ON >/dev/null
  # Leak checks run on every test. A process ending through the library's
  # deliberate no-free exit path says so to the checker itself
  # (cmake/varnel_test.cmake); nothing is turned off here.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
else
  dir=build
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$dir" -j "$jobs"
export LC_ALL=C TZ=UTC
cd "$dir"
ctest --output-on-failure -j "$jobs" --timeout 300 </dev/null
