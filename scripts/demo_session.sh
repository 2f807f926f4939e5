#!/usr/bin/env bash
# The demo's session: writes a small demo trace with ZOQGEN from
# examples/demo.zoqgen, starts the daemon DAEMON and sends it a short session
# (load; searches for statuses, calls and a variable value; one of them
# exported to a CSV file, which it shows; a profile; "qexit"), printing each
# command and the replies. It fails (exit 1) when a search of the session
# finds no match or when the daemon does not exit with 0.
#   scripts/demo_session.sh DAEMON ZOQGEN      (scripts/demo.sh builds both and runs it)
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "demo: $*" >&2; exit 1; }

[ $# = 2 ] || fail "usage: scripts/demo_session.sh DAEMON ZOQGEN"
daemon=$1
zoqgen=$2
[ -f examples/demo.zoqgen ] || fail "examples/demo.zoqgen is missing: no demo trace can be written"
[ -x "$daemon" ] || fail "$daemon was not built"
[ -x "$zoqgen" ] || fail "$zoqgen was not built"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

trace="$work/demo.zoq"
"$zoqgen" examples/demo.zoqgen "$trace" || fail "zoqgen could not write the demo trace"
echo "demo: wrote $trace from examples/demo.zoqgen"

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
  "export $work/matches.csv matches"
  "next 5 0 true u5"
  "export"
  "summarize 0 10000"
  "firehose"
  "callstats 2 1 0 2000 0 0 9223372036854775807 18446744073709551615 0 0 9223372036854775807 18446744073709551615 u4"
  "profile $work/demo.jsonl 0 10000"
  "qexit"
)

# Standard input stays open until the daemon has answered and ended: at the
# end of input it would drop the replies of work still queued. The session
# reads and writes through copies of the daemon's two pipes: bash closes its
# own when it reaps the daemon, and the replies not yet read would go with them.
coproc DAEMON { LC_ALL=C TZ=UTC HOME="$work/home" "$daemon" -ZHistoryXSwitchFile 2>&1; }
exec {to_daemon}>&"${DAEMON[1]}" {from_daemon}<&"${DAEMON[0]}" || fail "$daemon ended before the session began"
pid=$DAEMON_PID
searches=0
for line in "${session[@]}"; do
  echo "> $line"
  case "$line" in first\ * | next\ * | last\ * | prev\ *) searches=$((searches + 1)) ;; esac
  # A search while an export target is set writes its matches to the file.
  case "$line" in export\ *) exporting=1 ;; export) exporting= ;; first\ * | next\ *) [ -z "${exporting:-}" ] || exported=$searches ;; esac
  printf '%s\n' "$line" >&"$to_daemon"
done
# Filters run one after another, each ending with one terminal reply: count
# the matches each of them reported.
search=0
matches=0
empty=()
while IFS= read -r reply <&"$from_daemon"; do
  echo "< $reply"
  case "$reply" in
    filter_match\ *) matches=$((matches + 1)) ;;
    filter_done | filter_limit | filter_key_not_found | filter_could_not_open_export_file*)
      search=$((search + 1))
      [ $matches -gt 0 ] || [ "$search" = "${exported:-}" ] || empty+=("$search")
      matches=0
      ;;
  esac
done
wait "$pid" && status=0 || status=$?
exec {to_daemon}>&- {from_daemon}<&-
echo "demo: varnel_search exited with $status"
[ "$status" = 0 ] || fail "varnel_search exited with $status"
[ $search = $searches ] || fail "$searches searches were sent but $search ended"
[ ${#empty[@]} = 0 ] || fail "no match for search ${empty[*]} of the session"
csv="$work/matches.csv"
[ -f "$csv" ] || fail "the export wrote no file"
echo "demo: search $exported exported to $csv:"
cat "$csv"
[ "$(wc -l <"$csv")" -gt 2 ] || empty+=("$exported")
[ ${#empty[@]} = 0 ] || fail "no match for search ${empty[*]} of the session"
echo "demo: every search of the session found matches"
# The profile the session wrote: its first lines.
[ -s "$work/demo.jsonl" ] || fail "the profile $work/demo.jsonl was not written"
echo "demo: the profile begins with"
head -n 8 "$work/demo.jsonl"
