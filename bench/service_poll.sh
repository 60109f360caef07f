#!/usr/bin/env bash
# Whole-run benchmark of the service: zolt-eventlogger installed in a temporary
# prefix and platform root, started with zolt-sc, polling a controller every
# 5 seconds: a real OpenSSH sshd (bench/sshd_controller.sh) or the controller
# stand-in, or one already running.
#
#   bench/service_poll.sh [BIN_DIR]      (default: build/bin)
#
# The poll's wall time comes from the service's own stamps because only the
# service knows where a poll begins and ends; the one-second passes between
# polls would blur any outside measure.
#
# Measured:
#   - the first poll after the start, which finds all 1000 records of the table
#     new; a later poll that finds 1000 other records new; polls that find
#     nothing new: wall time from the service's own "Proc Start"/"Proc End" log
#     lines (the poll from connecting to the saved state, millisecond stamps),
#     and for the first poll also to its last event in the store (the line the
#     service logs right after a batch's commit); CPU time of the service process from one "Proc End" to the next (the poll
#     and the idle one-second passes until the next one), summed over its
#     threads from /proc/PID/task/*/schedstat (for the first poll: from the
#     process start, so the start is in it);
#   - resident memory (VmRSS, sampled every second) and CPU use of the service
#     over IDLE_SECONDS (default 60) with nothing new in the table.
#   - peak memory of the service (VmHWM) and its resident memory one second
#     after the second poll with new records.
# Targets: a poll with nothing new under 30 ms wall; idle RSS under 16 MB;
# idle CPU under 0.1 %. The exit status is 0 when all three are met.
# The last line of the output ("RESULT key=value ...") is read by
# bench/whole_run.sh.
#
# Environment: ZOLT_BENCH_IDLE_SECONDS (60), ZOLT_BENCH_POLLS (6, polls with
# nothing new), ZOLT_BENCH_RECORDS (1000), ZOLT_BENCH_LOG_LEVEL (info),
# ZOLT_BENCH_INTERVAL (5, intervalSec), ZOLT_BENCH_FORWARD (off; auto or on:
# forward.yml's journal and syslog), ZOLT_BENCH_KEEP (set: keep the
# temporary directory with the log), ZOLT_BENCH_PERF (a file: perf record of
# the service over the two polls with new records, for perf report).
#
# The controller: ZOLT_BENCH_PEER=sshd (a real sshd started for the run with
# bench/sshd_controller.sh; needs root) or sim (zolt-controller-sim); the
# default is sshd when running as root and /usr/sbin/sshd exists, else sim.
# A controller already running instead: ZOLT_BENCH_PORT (on 127.0.0.1),
# ZOLT_BENCH_KNOWN_HOSTS (its known_hosts line), ZOLT_BENCH_USER and
# ZOLT_BENCH_PASSWORD, and ZOLT_BENCH_TABLE, the table file it serves afresh
# for every "readlog -a": this script writes the table there and rewrites it.
# ZOLT_BENCH_PEER then only names it in the heading.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../build/bin}" && pwd)
idle_seconds=${ZOLT_BENCH_IDLE_SECONDS:-60}
quiet_polls=${ZOLT_BENCH_POLLS:-6}
records=${ZOLT_BENCH_RECORDS:-1000}
log_level=${ZOLT_BENCH_LOG_LEVEL:-info}
forward=${ZOLT_BENCH_FORWARD:-off}
service=ZOLTEventloggerV1
interval=${ZOLT_BENCH_INTERVAL:-5}
sshd=/usr/sbin/sshd
if [[ -z ${ZOLT_BENCH_PEER:-} ]]; then
  if ((EUID == 0)) && [[ -x $sshd ]]; then peer=sshd; else peer=sim; fi
else
  peer=$ZOLT_BENCH_PEER
fi
[[ $peer == sim || $peer == sshd ]] || { echo "service_poll.sh: ZOLT_BENCH_PEER must be sim or sshd" >&2; exit 2; }
external_port=${ZOLT_BENCH_PORT:-}
if [[ -n $external_port ]]; then
  for v in ZOLT_BENCH_KNOWN_HOSTS ZOLT_BENCH_TABLE; do
    [[ -n ${!v:-} ]] || { echo "service_poll.sh: ZOLT_BENCH_PORT needs $v too" >&2; exit 2; }
  done
  [[ -f $ZOLT_BENCH_KNOWN_HOSTS ]] || { echo "service_poll.sh: no file $ZOLT_BENCH_KNOWN_HOSTS" >&2; exit 2; }
fi
# The stand-in's own login unless told otherwise; a real sshd's user must be
# a login name that does not exist on the machine.
if [[ $peer == sim && -z $external_port ]]; then
  controller_user=${ZOLT_BENCH_USER:-USERID}
  controller_password=${ZOLT_BENCH_PASSWORD:-PASSW0RD}
else
  controller_user=${ZOLT_BENCH_USER:-admin}
  controller_password=${ZOLT_BENCH_PASSWORD:-secret}
fi
case $peer in
sim) peer_name="controller stand-in" ;;
sshd) peer_name="OpenSSH sshd" ;;
esac

programs=(zolt-eventlogger zolt-sc zolt-eventlog)
[[ $peer == sim && -z $external_port ]] && programs+=(zolt-controller-sim)
for program in "${programs[@]}"; do
  [[ -x $bin/$program ]] || { echo "service_poll.sh: $bin/$program is missing (build first)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zolt-bench-XXXXXX")
export ZOLT_PLATFORM_ROOT=$work/platform
export LC_ALL=C.UTF-8
unset ZOLT_SCM_SERVICE NOTIFY_SOCKET ZOLT_ANSI_CODEPAGE
prefix=$work/inst
log=$prefix/log/eventlogger.txt
table=${ZOLT_BENCH_TABLE:-$work/table.csv}
sim_pid=

# shellcheck disable=SC2317 # run by the trap
cleanup() {
  "$bin/zolt-sc" stop "$service" >/dev/null 2>&1 || true
  if [[ -n $sim_pid ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  if [[ -n ${ZOLT_BENCH_KEEP:-} ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

fail() { echo "service_poll.sh: $*" >&2; exit 1; }

# wait_for SECONDS COMMAND...: polls the command every 0.1 s until it succeeds.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# The controller's table: N records from sequence number FIRST (bench/table.sh).
write_table() {
  bash "$here/table.sh" "$1" "${2:-1}" >"$table.tmp.$$"
  # Readable by sshd's controller user, whatever the umask.
  chmod 644 "$table.tmp.$$"
  mv -f "$table.tmp.$$" "$table"
}

# CPU time of all threads of the process, nanoseconds.
cpu_ns() {
  local total=0 t v
  for t in /proc/"$1"/task/*/schedstat; do
    read -r v _ <"$t" 2>/dev/null || continue
    total=$((total + v))
  done
  echo "$total"
}

# shellcheck disable=SC2317 # called by wait_for
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

proc_ends() { grep -c 'ServiceWorkerThread Proc End' "$log" 2>/dev/null || true; }
# shellcheck disable=SC2317 # called by wait_for
polls_done() { (($(proc_ends) >= $1)); }

# Wall times (ms) of the finished polls, in order, from the log's stamps.
poll_walls() {
  awk '
    function ms(stamp,   p) { split(stamp, p, /[:. ]/); return ((p[2] * 60 + p[3]) * 60 + p[4]) * 1000 + p[5] }
    /ServiceWorkerThread Proc Start/ { start = ms(substr($0, 2, 23)) }
    /ServiceWorkerThread Proc End/ { d = ms(substr($0, 2, 23)) - start; if (d < 0) d += 86400000; print d }
  ' "$log"
}

# The same to the moment the poll's last event was in the store: the line the
# service logs right after a batch's commit (the poll's end for a poll that
# wrote nothing). What follows it (the records' log lines, the result line,
# the state file) no longer holds up an event.
poll_event_walls() {
  awk '
    function ms(stamp,   p) { split(stamp, p, /[:. ]/); return ((p[2] * 60 + p[3]) * 60 + p[4]) * 1000 + p[5] }
    /ServiceWorkerThread Proc Start/ { start = ms(substr($0, 2, 23)); last = -1 }
    /--- Event Log Write Start ---/ { last = ms(substr($0, 2, 23)) }
    /ServiceWorkerThread Proc End/ {
      e = last >= 0 ? last : ms(substr($0, 2, 23)); d = e - start; if (d < 0) d += 86400000; print d
    }
  ' "$log"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ---------------------------------------------------------------- installation
mkdir -p "$prefix/bin" "$prefix/conf" "$prefix/PersistentData" "$prefix/log"
cp "$bin/zolt-eventlogger" "$prefix/bin/"
write_table "$records"
# The second table is made now: at a million records making it takes longer
# than the interval, and the second poll must find it whole in place.
bash "$here/table.sh" "$records" $((records + 1)) >"$work/table-second.csv"
chmod 644 "$work/table-second.csv"

if [[ -n $external_port ]]; then
  port=$external_port
  cp "$ZOLT_BENCH_KNOWN_HOSTS" "$prefix/conf/known_hosts"
elif [[ $peer == sim ]]; then
  "$bin/zolt-controller-sim" --listen 127.0.0.1:0 --host-key "$work/host_key" \
    --known-hosts-out "$prefix/conf/known_hosts" --table "$table" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  wait_for 30 test -s "$work/sim.out" || fail "the controller stand-in did not start: $(cat "$work/sim.err")"
  port=$(head -n1 "$work/sim.out" | sed 's/.*://')
else
  # sshd's controller user reads the table in here.
  chmod 711 "$work"
  bash "$here/sshd_controller.sh" --table "$table" --user "$controller_user" --password "$controller_password" \
    --out "$work/sshd.out" --known-hosts-out "$prefix/conf/known_hosts" 2>"$work/sshd.err" &
  sim_pid=$!
  # shellcheck disable=SC2317 # called by wait_for
  sshd_up() { [[ -s $work/sshd.out ]] || ! kill -0 "$sim_pid" 2>/dev/null; }
  wait_for 30 sshd_up || true
  [[ -s $work/sshd.out ]] || fail "sshd did not start: $(cat "$work/sshd.err")"
  port=$(head -n1 "$work/sshd.out" | sed 's/.*://')
fi

# The polls are counted and timed from the log's current file: it must not
# rotate during the run (two polls of every record, about 110 bytes a line).
log_bytes=$((records * 400 > 104857600 ? records * 400 : 104857600))
cat >"$prefix/conf/log.yml" <<EOF
queueSiz: 8192
file: $prefix/log/eventlogger
siz: $log_bytes
num: 2
level: $log_level
EOF
cat >"$prefix/conf/server.yml" <<EOF
server: 127.0.0.1
port: $port
user: $controller_user
passwordplain: $controller_password
intervalSec: $interval
maxOutputMB: 1024
EOF
# Forwarding to the journal or syslog off by default: neither runs on a build
# machine, and what the forwarder queues for them is measured on its own
# (ZOLT_BENCH_FORWARD=auto measures the service as shipped).
cat >"$prefix/conf/forward.yml" <<EOF
journal: $forward
syslog: $forward
EOF
cat >"$prefix/conf/command.yml" <<EOF
- command: readlog -a
  options:
    severity: "E,W,I"
EOF

"$prefix/bin/zolt-eventlogger" -install >"$work/install.out" 2>&1 || true
"$bin/zolt-sc" qc "$service" >/dev/null 2>&1 ||
  fail "zolt-eventlogger -install did not register the service: $(cat "$work/install.out")"
# Two polls of a large table hold more than the event log's default maximum
# (20 MB): the benchmark counts every event, so none may be overwritten.
"$bin/zolt-eventlog" limits --max-size 2G >"$work/limits.out" 2>&1 || fail "zolt-eventlog limits: $(cat "$work/limits.out")"
"$bin/zolt-sc" start "$service" >"$work/start.out" 2>&1 || fail "zolt-sc start: $(cat "$work/start.out")"
pid=$("$bin/zolt-sc" query "$service" | awk '/^PID/ { print $3 }')
[[ -n $pid && $pid != 0 ]] || fail "no service process"
perf_pid=
if [[ -n ${ZOLT_BENCH_PERF:-} ]]; then
  read -ra callgraph <<<"${ZOLT_BENCH_PERF_CALLGRAPH:--g}"
  perf record -q -F 1999 "${callgraph[@]}" -p "$pid" -o "$ZOLT_BENCH_PERF" >/dev/null 2>&1 &
  perf_pid=$!
fi

# record_events [--after RECORD]: how many record events there are (above RECORD).
record_events() { "$bin/zolt-eventlog" query --json --source "$service" "$@" | grep -c '"code":\(300\|200\|100\),' || true; }
# The newest record number of the log, from its summary (no read of the events).
newest_record() { "$bin/zolt-eventlog" limits | sed -n 's/.*records [0-9]* to \([0-9]*\).*/\1/p'; }

# ---------------------------------------------------------------- polls
# The first poll right after the start finds every record new (cold: first
# connection, first event writes). Its CPU figure includes the start itself.
wait_for 60 polls_done 1 || fail "no poll finished: $(tail -n 20 "$log")"
first_cpu_ms=$(($(cpu_ns "$pid") / 1000000))
first_last=$(newest_record)
# A table of other records only (the controller's log was cleared and
# refilled): every record is new again, now in a warm process. It goes in
# at once, before anything slow is read, so that the next poll, an interval
# after the first one ended, finds it (counting a million events takes longer
# than that).
cpu_before=$(cpu_ns "$pid")
mv -f "$work/table-second.csv" "$table"
first_wall_ms=$(poll_walls | sed -n 1p)
first_event_ms=$(poll_event_walls | sed -n 1p)
wait_for 60 polls_done 2 || fail "the second poll with new records did not finish"
new_cpu_ms=$((($(cpu_ns "$pid") - cpu_before) / 1000000))
new_wall_ms=$(poll_walls | sed -n 2p)
written=$(record_events)
second=$(record_events --after "$first_last")
[[ $((written - second)) -eq $records ]] || fail "$((written - second)) record events written by the first poll, $records expected"
[[ $written -eq $((2 * records)) ]] || fail "$written record events written, $((2 * records)) expected"
if [[ -n $perf_pid ]]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
peak_kb=$(hwm_kb "$pid")
sleep 1
after_kb=$(rss_kb "$pid")

# Nothing new.
quiet_cpu=()
for ((i = 1; i <= quiet_polls; i++)); do
  before=$(cpu_ns "$pid")
  wait_for 60 polls_done $((2 + i)) || fail "poll $((2 + i)) did not finish"
  quiet_cpu+=($((($(cpu_ns "$pid") - before) / 1000000)))
done
quiet_wall_median=$(poll_walls | sed -n "3,$((2 + quiet_polls))p" | median)
quiet_wall_max=$(poll_walls | sed -n "3,$((2 + quiet_polls))p" | sort -n | tail -n1)
quiet_cpu_median=$(printf '%s\n' "${quiet_cpu[@]}" | median)

# ---------------------------------------------------------------- idle
idle_start_cpu=$(cpu_ns "$pid")
idle_start=$(date +%s%N)
polls_before=$(proc_ends)
rss_max=0
rss_sum=0
for ((s = 0; s < idle_seconds; s++)); do
  r=$(rss_kb "$pid")
  ((r > rss_max)) && rss_max=$r
  rss_sum=$((rss_sum + r))
  sleep 1
done
idle_cpu_ns=$(($(cpu_ns "$pid") - idle_start_cpu))
idle_wall_ns=$(($(date +%s%N) - idle_start))
idle_polls=$(($(proc_ends) - polls_before))
[[ $(record_events) -eq $((2 * records)) ]] ||
  fail "records were written twice"

idle_cpu_pct=$(awk -v c="$idle_cpu_ns" -v w="$idle_wall_ns" 'BEGIN { printf "%.4f", 100 * c / w }')
rss_max_mb=$(awk -v k="$rss_max" 'BEGIN { printf "%.1f", k / 1024 }')
rss_mean_mb=$(awk -v k="$rss_sum" -v n="$idle_seconds" 'BEGIN { printf "%.1f", k / n / 1024 }')

cat <<EOF
ZOLT Event Logger service, $records-record table, $peer_name, intervalSec $interval, log level $log_level
  first poll after the start, all $records records new: wall ${first_wall_ms} ms (${first_event_ms} ms to the last event in the store), CPU ${first_cpu_ms} ms (with the start)
  later poll, all $records records new: wall ${new_wall_ms} ms, CPU ${new_cpu_ms} ms (to the next poll)
  poll, nothing new ($quiet_polls polls): wall median ${quiet_wall_median} ms, max ${quiet_wall_max} ms; CPU median ${quiet_cpu_median} ms per poll cycle
  idle ${idle_seconds} s ($idle_polls polls): RSS max ${rss_max_mb} MB, mean ${rss_mean_mb} MB; CPU ${idle_cpu_pct} %
  peak memory ${peak_kb} kB; resident one second after the second poll ${after_kb} kB
EOF

status=0
awk -v v="$quiet_wall_median" 'BEGIN { exit !(v < 30) }' || { echo "  MISSED: nothing-new poll >= 30 ms"; status=1; }
awk -v v="$rss_max_mb" 'BEGIN { exit !(v < 16) }' || { echo "  MISSED: idle RSS >= 16 MB"; status=1; }
awk -v v="$idle_cpu_pct" 'BEGIN { exit !(v < 0.1) }' || { echo "  MISSED: idle CPU >= 0.1 %"; status=1; }
((status == 0)) && echo "  all targets met"
echo "RESULT records=$records first_wall_ms=$first_wall_ms first_event_ms=$first_event_ms first_cpu_ms=$first_cpu_ms new_wall_ms=$new_wall_ms" \
  "new_cpu_ms=$new_cpu_ms quiet_wall_ms=$quiet_wall_median quiet_cpu_ms=$quiet_cpu_median peak_kb=$peak_kb" \
  "after_kb=$after_kb idle_rss_max_kb=$rss_max"
exit $status
