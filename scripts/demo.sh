#!/usr/bin/env bash
# The demo: builds the daemon, writes a small demo trace with zoqgen from
# examples/demo.zoqgen, starts varnel_search and sends it a short session
# (load; searches for statuses, calls and a variable value; "qexit"),
# printing each command and the replies.
#   scripts/demo.sh            (VARNEL_BUILD_DIR picks another build folder than build/)
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/needs.sh

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
dir=${VARNEL_BUILD_DIR:-build}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(varnel_search)
if cmake --build "$dir" --target help 2>/dev/null | grep -qw zoqgen; then
  targets+=(zoqgen)
fi
cmake --build "$dir" -j "$jobs" --target "${targets[@]}" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

trace="$work/demo.zoq"
zoqgen="$dir/tools/zoqgen/zoqgen"
if [ -x "$zoqgen" ] && [ -f examples/demo.zoqgen ]; then
  "$zoqgen" examples/demo.zoqgen "$trace"
  echo "demo: wrote $trace from examples/demo.zoqgen"
else
  echo "demo: zoqgen or examples/demo.zoqgen is missing: no trace is written, and the session shows the daemon without a loaded file"
fi

session=(
  "load $trace"
  "type 2"
  "searchall"
  "status Run*"
  "next 5 0 true u1"
  "type 4"
  "searchall"
  "fee rep*"
  "next 5 0 true u2"
  "type clear"
  "type 0"
  "searchall"
  "var1 7"
  "prev 5 10000 false u3"
  "qexit"
)

# Standard input stays open until the daemon has answered and ended: at the
# end of input it would drop the replies of work still queued.
coproc DAEMON { LC_ALL=C TZ=UTC HOME="$work/home" "$dir/src/daemon/varnel_search" -ZHistoryXSwitchFile 2>&1; }
to_daemon=${DAEMON[1]}
from_daemon=${DAEMON[0]}
pid=$DAEMON_PID
for line in "${session[@]}"; do
  echo "> $line"
  printf '%s\n' "$line" >&"$to_daemon"
done
while IFS= read -r reply <&"$from_daemon"; do
  echo "< $reply"
done
wait "$pid" && status=0 || status=$?
echo "demo: varnel_search exited with $status"
exit "$status"
