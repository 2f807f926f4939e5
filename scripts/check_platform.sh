#!/usr/bin/env bash
# The platform rule: only files whose names end in _posix.cpp include
# operating-system headers. Everything else in the libraries, the daemon, the
# fixture tool and the benchmarks (their tests aside) includes the C and C++ standard headers, the project's own and
# PCRE2's POSIX wrapper. Lists every include that breaks the rule and fails.
#   scripts/check_platform.sh [DIR...]   (default: src tools bench)
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- src tools bench

# C headers of the standard library, the compiler's intrinsics and the
# libraries the tree uses.
allowed='assert|complex|ctype|errno|fenv|float|inttypes|iso646|limits|locale|math|setjmp|signal|stdalign|stdarg|stdatomic|stdbool|stddef|stdint|stdio|stdlib|stdnoreturn|string|tgmath|threads|time|uchar|wchar|wctype|x86intrin|emmintrin|immintrin|pcre2posix|gtest/gtest|gmock/gmock|benchmark/benchmark'

# One grep over every file (a run per file costs the tree tens of seconds).
found=$(find "$@" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cc' -o -name '*.hpp' -o -name '*.in' \) \
          ! -name '*_posix.cpp' ! -name 'test_*.cpp' -print0 |
        xargs -0 -r grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<[^>]+\.h>' |
        grep -vE ":[0-9]+:.*<($allowed)\.h>" || true)
status=0
if [ -n "$found" ]; then
  printf '%s\n' "$found"
  status=1
fi
if [ $status != 0 ]; then
  echo "operating-system headers belong in *_posix.cpp files only" >&2
fi
exit $status
