#!/usr/bin/env bash
# Long lines: the service's memory and time on tables of very long records,
# served by the controller stand-in as they are, each measured as a ratio to a
# baseline of the same run.
#
#   1. Two records of 100 MB (maxOutputMB 256), both new: the first poll's
#      peak memory (VmHWM) against 16 MB + 2 x the table.
#   2. One record of 200 MB, new: the poll's wall time is the baseline.
#   3. The same table after a restart, its record remembered in the state
#      file: the poll finds nothing new and reads the table once; its wall
#      time against the baseline, the restarted service's peak memory against
#      the bound, and the size of the state file.
#
# usage: bench/long_lines.sh [BUILD_DIR [MEGABYTES]]   (default: build 100; the
#        second table's record is twice MEGABYTES)
# Environment: ZOLT_BENCH_KEEP (set: keep the temporary directory).
# The exit status is 0 when every peak is within its bound and the poll with
# the remembered record takes at most 1.5 x the baseline.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
megabytes=${2:-100}
bin=$build/bin
for program in zolt-eventlogger zolt-sc zolt-controller-sim; do
  [[ -x $bin/$program ]] || { echo "long_lines.sh: $bin/$program is missing (build first)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zolt-long-XXXXXX")
service=ZOLTEventloggerV1
export LC_ALL=C.UTF-8
unset ZOLT_SCM_SERVICE NOTIFY_SOCKET ZOLT_ANSI_CODEPAGE
sim=
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  if [[ -n ${ZOLT_PLATFORM_ROOT:-} ]]; then "$bin/zolt-sc" stop $service >/dev/null 2>&1 || true; fi
  if [[ -n $sim ]]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  if [[ -n ${ZOLT_BENCH_KEEP:-} ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() { echo "long_lines.sh: $*" >&2; exit 1; }

# record INDEX SEQUENCE MEGABYTES: a record line whose message is that long.
record() {
  printf '%d,Error,Active,System,2024-01-01 00:00:%02d,%d,0x80000001,' "$1" "$(($2 % 60))" "$2"
  head -c $(($3 * 1000000)) /dev/zero | tr '\0' 'x'
  printf ',False\r\n'
}
title() { printf 'Index,Severity,Service State,Source,Date,Sequence #,Event ID,Message,AuxLog\r\n'; }
{ title; record 1 2 "$megabytes"; record 2 1 "$megabytes"; } >"$work/two.csv"
{ title; record 1 1 $((2 * megabytes)); } >"$work/one.csv"
cp "$work/two.csv" "$work/table.csv"

"$bin/zolt-controller-sim" --listen 127.0.0.1:0 --host-key "$work/host_key" --known-hosts-out "$work/known_hosts" \
  --user admin --password secret --table "$work/table.csv" --table-raw >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
for _ in $(seq 100); do [[ -s $work/sim.out ]] && break; sleep 0.1; done
port=$(sed -n '1s/.*://p' "$work/sim.out")
[[ -n $port ]] || fail "the controller stand-in did not start: $(cat "$work/sim.err")"

# install NAME: a fresh platform root and installation under $work/NAME.
install() {
  export ZOLT_PLATFORM_ROOT=$work/$1/platform
  prefix=$work/$1/inst
  mkdir -p "$prefix/bin" "$prefix/conf" "$prefix/PersistentData" "$prefix/log"
  cp "$bin/zolt-eventlogger" "$prefix/bin/"
  cp "$work/known_hosts" "$prefix/conf/known_hosts"
  printf 'queueSiz: 8192\nfile: %s\nsiz: 1073741824\nnum: 2\nlevel: info\n' "$prefix/log/eventlogger" \
    >"$prefix/conf/log.yml"
  printf 'server: 127.0.0.1\nport: %s\nuser: admin\npasswordplain: secret\nintervalSec: 3600\nmaxOutputMB: %d\n' \
    "$port" $((megabytes * 5 / 2 + 6)) >"$prefix/conf/server.yml"
  printf 'journal: off\nsyslog: off\n' >"$prefix/conf/forward.yml"
  printf -- '- command: readlog -a\n  options:\n    severity: "E,W,I"\n' >"$prefix/conf/command.yml"
  "$prefix/bin/zolt-eventlogger" -install >/dev/null
}

# poll: starts the service, waits for its first poll to end; prints the peak
# memory (kB) and the poll's wall time (ms, from the service's own stamps),
# then stops the service.
poll() {
  local log=$prefix/log/eventlogger.txt ends pid peak
  ends=$(grep -ac 'ServiceWorkerThread Proc End' "$log" 2>/dev/null || true)
  "$bin/zolt-sc" start $service >/dev/null
  pid=$("$bin/zolt-sc" query $service | awk '/^PID/ { print $3 }')
  for _ in $(seq 12000); do
    (($(grep -ac 'ServiceWorkerThread Proc End' "$log" 2>/dev/null || true) > ends)) && break
    kill -0 "$pid" 2>/dev/null || fail "the service ended during the poll"
    sleep 0.05
  done
  peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
  "$bin/zolt-sc" stop $service >/dev/null
  local wall
  # The log holds lines of hundreds of megabytes: grep picks the two stamps.
  wall=$(grep -a 'ServiceWorkerThread Proc' "$log" | awk '
    function ms(stamp,   p) { split(stamp, p, /[:. ]/); return ((p[2] * 60 + p[3]) * 60 + p[4]) * 1000 + p[5] }
    /ServiceWorkerThread Proc Start/ { start = ms(substr($0, 2, 23)) }
    /ServiceWorkerThread Proc End/ { d = ms(substr($0, 2, 23)) - start; if (d < 0) d += 86400000 }
    END { print d }')
  echo "$peak $wall"
}

install two
read -r two_peak two_wall < <(poll)
two_bytes=$(stat -c %s "$work/two.csv")

cp "$work/one.csv" "$work/table.csv"
install one
read -r first_peak first_wall < <(poll)
state_bytes=$(stat -c %s "$prefix/PersistentData/command.yml")
read -r again_peak again_wall < <(poll)
one_bytes=$(stat -c %s "$work/one.csv")

awk -v t2="$two_bytes" -v p2="$two_peak" -v w2="$two_wall" -v t1="$one_bytes" -v p1="$first_peak" -v w1="$first_wall" \
  -v pa="$again_peak" -v wa="$again_wall" -v s="$state_bytes" 'BEGIN {
  mb = 1e6; ok = 1
  b2 = 16 + 2 * t2 / mb; b1 = 16 + 2 * t1 / mb
  printf "two records, %.1f MB: first poll %d ms, peak %.1f MB = %.2f x the table (bound %.1f MB): %s\n",
    t2 / mb, w2, p2 * 1024 / mb, p2 * 1024 / t2, b2, p2 * 1024 / mb <= b2 ? "within" : "OVER"
  ok = ok && p2 * 1024 / mb <= b2
  printf "one record, %.1f MB: first poll %d ms (the baseline), peak %.1f MB (bound %.1f MB): %s\n",
    t1 / mb, w1, p1 * 1024 / mb, b1, p1 * 1024 / mb <= b1 ? "within" : "OVER"
  ok = ok && p1 * 1024 / mb <= b1
  printf "state file after it: %d bytes\n", s
  printf "restarted, the record remembered: poll %d ms = %.2f x the baseline, peak %.1f MB (bound %.1f MB): %s\n",
    wa, wa / (w1 > 0 ? w1 : 1), pa * 1024 / mb, b1, pa * 1024 / mb <= b1 ? "within" : "OVER"
  ok = ok && pa * 1024 / mb <= b1 && wa <= 1.5 * w1
  printf "RESULT two_peak_ratio=%.2f one_peak_ratio=%.2f restart_peak_ratio=%.2f remembered_wall_ratio=%.2f state_bytes=%d\n",
    p2 * 1024 / t2, p1 * 1024 / t1, pa * 1024 / t1, wa / (w1 > 0 ? w1 : 1), s
  exit !ok
}'
