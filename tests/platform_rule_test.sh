#!/usr/bin/env bash
# The platform check fails on an operating-system header planted outside a
# _posix.cpp file, names it, and passes the same header inside one.
set -u
check="$1"
dir=$(mktemp -d) || exit 1
trap 'rm -rf -- "$dir"' EXIT
printf '#include <cstdio>\n#include <unistd.h>\n' >"$dir/planted.cpp"
printf '#include <unistd.h>\n' >"$dir/planted_posix.cpp"
if out=$("$check" "$dir" 2>/dev/null); then
  echo "the planted include passed"
  exit 1
fi
if [ "$out" != "$dir/planted.cpp:2:#include <unistd.h>" ]; then
  echo "unexpected report: $out"
  exit 1
fi
rm -- "$dir/planted.cpp"
"$check" "$dir" || { echo "an include in a _posix.cpp file failed"; exit 1; }
