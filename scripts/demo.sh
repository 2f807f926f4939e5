#!/usr/bin/env bash
# The demo: builds the daemon and zoqgen, then runs the demo's session with
# them (scripts/demo_session.sh says what it does and when it fails). It also
# fails (exit 1) when something the build needs is missing, so CI can run it as
# a check.
#   scripts/demo.sh            (VARNEL_BUILD_DIR picks another build folder than build/)
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/needs.sh

fail() { echo "demo: $*" >&2; exit 1; }

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
dir=${VARNEL_BUILD_DIR:-build}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || fail "configuring the build in $dir failed"
cmake --build "$dir" -j "$jobs" --target varnel_search zoqgen >/dev/null ||
  fail "building varnel_search and zoqgen in $dir failed"

exec scripts/demo_session.sh "$dir/src/daemon/varnel_search" "$dir/tools/zoqgen/zoqgen"
