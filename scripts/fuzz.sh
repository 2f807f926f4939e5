#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for the
# given number of seconds (default 600), one after another, from its seed
# corpus; new inputs collect in build-fuzz/fuzz-corpus/TARGET. A target that
# reports a fault stops the script with its exit status; its input is left
# as build-fuzz/fuzz-artifacts/TARGET-*. Runs of the script for different
# targets may go on at the same time.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(trace_file commands replay_log switch_file text_escape zoq_lz)

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is needed (apt-get install clang)" >&2; exit 2; }
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
dir=build-fuzz
programs=()
for t in "${targets[@]}"; do programs+=("fuzz_$t"); done
mkdir -p "$dir"
# Several runs of this script (one target each) may start at once: they
# build in turn.
(
  flock 9
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_FUZZ=ON -DVARNEL_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS=-Wno-error -DCMAKE_C_FLAGS=-Wno-error >/dev/null
  cmake --build "$dir" -j "$jobs" --target "${programs[@]}"
) 9>"$dir/.build-lock"

export LC_ALL=C TZ=UTC
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
seeds_of() {
  case "$1" in
    trace_file) echo "$dir/tests/fuzz/corpus/trace" ;;
    zoq_lz) echo "" ;;
    commands|replay_log|text_escape) echo "tests/fuzz/seeds/${1%_*}" ;;
    switch_file) echo "tests/fuzz/seeds/switches" ;;
  esac
}
for t in "${targets[@]}"; do
  program=$(find "$dir/tests" -name "fuzz_$t" -type f -perm -u+x | head -1)
  corpus="$dir/fuzz-corpus/$t"
  mkdir -p "$corpus" "$dir/fuzz-artifacts" "$dir/fuzz-work/$t"
  seeds=$(seeds_of "$t")
  echo "== fuzz_$t for ${seconds}s"
  # Each target runs in a directory of its own: the daemon's files stay there.
  (cd "$dir/fuzz-work/$t" && TMPDIR="$PWD" "$OLDPWD/$program" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
     -print_final_stats=1 -artifact_prefix="$OLDPWD/$dir/fuzz-artifacts/$t-" "$OLDPWD/$corpus" ${seeds:+"$OLDPWD/$seeds"})
done
