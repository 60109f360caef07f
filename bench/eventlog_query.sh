#!/usr/bin/env bash
# The viewer's answers on a large log: fills a private platform root with
# EVENTS events (default 1 000 000; bench_eventlog_fill) and times each query
# of zolt-eventlog, the median of ROUNDS runs (default 5), as milliseconds and
# as a ratio to the baseline in the same run: the last 20 events asked by
# record number (--after), which the store answers from its rowid. The target
# is under 50 ms at 1 000 000 events for -n, --since and --id.
#
# usage: bench/eventlog_query.sh [BUILD_DIR [EVENTS [ROUNDS]]]   (default: build 1000000 5)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
events=${2:-1000000}
rounds=${3:-5}
fill=$build/bench/bench_eventlog_fill
viewer=$build/bin/zolt-eventlog
[[ -x $fill && -x $viewer ]] || { echo "missing $fill or $viewer (build the project first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZOLT_PLATFORM_ROOT=$work/root LC_ALL=C.UTF-8 TZ=UTC
mkdir -p "$ZOLT_PLATFORM_ROOT"
t0=$(date +%s%N)
"$fill" "$events" >/dev/null
t1=$(date +%s%N)
store=$ZOLT_PLATFORM_ROOT/eventlog/Application.db
last=$("$viewer" query -n 1 --json | sed -n 's/^{"record":\([0-9]*\),.*/\1/p')
printf 'log: %d events (newest record %d), %d MB, filled in %d s\n' "$events" "$last" \
  $(($(stat -c %s "$store") / 1000000)) $(((t1 - t0) / 1000000000))

median_ms() { # ARGS...: the median wall time of the viewer's run, in ms (output to /dev/null)
  local times=() i a b
  for ((i = 0; i < rounds; i++)); do
    a=$(date +%s%N)
    "$viewer" "$@" >/dev/null
    b=$(date +%s%N)
    times+=($(((b - a) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$((rounds / 2 + 1))p" | awk '{printf "%.1f", $1 / 1000}'
}
lines() { "$viewer" "$@" | wc -l; }

base=$(median_ms query --json --after $((last - 20)))
printf '%-44s %8s ms  %6s  %s\n' "query" "median" "ratio" "events shown"
printf '%-44s %8s ms  %6s  %s\n' "--after $((last - 20)) (baseline)" "$base" "1.00" "$(lines query --json --after $((last - 20)))"
for q in "-n 20" "--since -30s" "--since -1h -n 20" "--id 3000" "--id 3000 -n 5" "--id 100 -n 20" \
  "--level error -n 20" "--source other -n 20"; do
  # shellcheck disable=SC2086
  ms=$(median_ms query --json $q)
  # shellcheck disable=SC2086
  printf '%-44s %8s ms  %6.2f  %s\n' "$q" "$ms" "$(echo "$ms / $base" | bc -l)" "$(lines query --json $q)"
done
