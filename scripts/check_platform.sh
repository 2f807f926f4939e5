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

status=0
while IFS= read -r -d '' file; do
  case "$file" in *_posix.cpp | */test_*.cpp) continue ;; esac
  # <name.h> outside the list above; C++ headers have no ending.
  if grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<[^>]+\.h>' "$file" |
     grep -vE "<($allowed)\.h>" | sed "s|^|$file:|" | grep .; then
    status=1
  fi
done < <(find "$@" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cc' -o -name '*.hpp' -o -name '*.in' \) -print0)
if [ $status != 0 ]; then
  echo "operating-system headers belong in *_posix.cpp files only" >&2
fi
exit $status
