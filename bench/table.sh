#!/usr/bin/env bash
# Prints a controller's event table as "readlog -a" prints it, CR LF line
# ends included: the title and N records, newest first, with the sequence
# numbers FIRST .. FIRST + N - 1 (severities, dates and ids follow from them).
# The benchmarks' controllers serve such a file as it is, so that every poll
# of it costs the controller the same.
#
# usage: bench/table.sh N [FIRST]      (FIRST: 1)
set -euo pipefail
(($# == 1 || $# == 2)) || { echo "usage: bench/table.sh N [FIRST]" >&2; exit 2; }
awk -v n="$1" -v first="${2:-1}" 'BEGIN {
  printf "Index,Severity,Service State,Source,Date,Sequence #,Event ID,Message,AuxLog\r\n"
  split("Info Warning Error", sev, " ")
  for (i = 1; i <= n; i++) {
    seq = first + n - i
    printf "%d,%s,Active,System,2024-01-%02d %02d:%02d:%02d,%d,0x%08X,Generated event record %d,False\r\n",
           i, sev[seq % 3 + 1], 1 + int(seq / 86400) % 28, int(seq / 3600) % 24, int(seq / 60) % 60, seq % 60,
           seq, 1073741824 + seq, seq
  }
}'
