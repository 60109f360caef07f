#!/usr/bin/env bash
# Event-log writes: bench_eventlog_write (one transaction for a batch, one per
# event, a registration per event) next to Python's sqlite3 inserting the same
# rows in one transaction, in the same run; prints each rate and its ratio to
# the Python baseline. The registration per event is slow (minutes); run it with
# BENCH_FILTER=. .
#
# usage: bench/eventlog_write.sh [BUILD_DIR]     (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
bench=$build/bench/bench_eventlog_write
[[ -x $bench ]] || { echo "missing $bench (build the project first)" >&2; exit 1; }
baseline=$(python3 "$here/eventlog_write_baseline.py" 100000)
"$bench" --benchmark_filter="${BENCH_FILTER:-BM_OneTransaction|BM_TransactionPerEvent}" --benchmark_format=csv 2>/dev/null | awk -F, -v base="$baseline" '
  /^"BM_/ { name = $1; gsub(/"/, "", name); sub(/\/.*/, "", name)
            for (i = 1; i <= NF; ++i) if ($i + 0 > 0) rate = $i
            printf "%-26s %12.0f events/s  %5.2fx Python\n", name, rate, rate / base }
  END { printf "%-26s %12.0f events/s  1.00x\n", "Python one transaction", base }'
