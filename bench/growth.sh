#!/usr/bin/env bash
# How the cost of a first poll grows with the table: bench/whole_run.sh at
# 1 000, 10 000, 100 000 and 1 000 000 records (every record new), the
# service's whole first poll and its peak memory beside the floor's (a plain
# libssh2 client that reads the same table and throws it away), as a table
# of medians and a plot.
#
# usage: bench/growth.sh [BUILD_DIR] [OUT_DIR]    (default: build, bench-out)
# Writes OUT_DIR/growth.tsv (the figures), OUT_DIR/growth.md (the table) and
# OUT_DIR/growth.png (time and peak memory against records, both axes
# logarithmic). ZOLT_BENCH_ROUNDS (default 3) and ZOLT_BENCH_SIZES as for
# whole_run.sh. A real sshd serves the tables when run as root (see
# whole_run.sh); gnuplot (Debian's gnuplot-nox) is installed when missing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
out=${2:-bench-out}
mkdir -p "$out"
out=$(cd "$out" && pwd)

if ! command -v gnuplot >/dev/null; then
  if ((EUID != 0)); then
    echo "growth.sh: gnuplot is missing; install gnuplot-nox (as root) or run this as root" >&2
    exit 2
  fi
  echo "growth.sh: installing gnuplot-nox" >&2
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends gnuplot-nox >/dev/null
fi

ZOLT_BENCH_SIZES=${ZOLT_BENCH_SIZES:-"1000 10000 100000 1000000"} ZOLT_BENCH_DATA=$out/growth.tsv \
  bash "$here/whole_run.sh" "$build" | tee "$out/whole_run.txt"

# The table for the documentation, from the data.
{
  echo "| records | table, MB | floor, ms | service, first poll, ms | service / floor | floor peak, MB | service peak, MB | bound 16 MB + 1x table, MB |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
  awk -F'\t' '!/^#/ { printf "| %d | %.2f | %.1f | %.1f | %.2f | %.1f | %.1f | %.1f |\n", $1, $2, $3, $4, ($3 > 0 ? $4 / $3 : 0), $5, $6, 16 + $2 }' \
    "$out/growth.tsv"
} >"$out/growth.md"
cat "$out/growth.md"

gnuplot <<GNUPLOT
set terminal pngcairo size 1100,460 font "sans,10"
set output "$out/growth.png"
set multiplot layout 1,2 title "First poll of a table, every record new: ZOLT Event Logger against the floor"
set logscale xy
set grid
set key top left
set xlabel "records in the table"
set ylabel "wall time of the first poll, ms"
plot "$out/growth.tsv" using 1:4 with linespoints lw 2 title "service (start of poll to state file written)", \
     "$out/growth.tsv" using 1:3 with linespoints lw 2 title "floor (plain libssh2 client)"
set ylabel "peak resident memory, MB"
plot "$out/growth.tsv" using 1:6 with linespoints lw 2 title "service", \
     "$out/growth.tsv" using 1:5 with linespoints lw 2 title "floor", \
     "$out/growth.tsv" using 1:(16 + \$2) with lines dt 2 title "bound: 16 MB + 1x the table"
unset multiplot
GNUPLOT
echo "growth.sh: $out/growth.png, $out/growth.md"
