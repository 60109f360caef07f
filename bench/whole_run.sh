#!/usr/bin/env bash
# Whole-run benchmark: in one run and interleaved, for tables of 1 000, 10 000
# and 100 000 records on a controller, a real OpenSSH sshd or the stand-in:
#   - the floor: bench_ssh_floor, a plain libssh2 client with TCP_NODELAY that
#     logs in, runs "exit" and "readlog -a" and throws the output away;
#   - our client alone: bench_ssh_poll, the same poll through ssh::CClient and
#     ssh::CClientExec with the diagnostic log at info level;
#   - the service: bench/service_poll.sh, zolt-eventlogger installed and
#     started with zolt-sc, its first poll (every record new: to the last
#     event in the store, and to the end of the poll with the records' log
#     lines and the state file), a poll with nothing new, its peak memory and its
#     resident memory after the poll.
# Every round runs the three for each size one after the other; the figures
# are medians over the rounds of the ratios within a round, so a busy machine
# slows the floor and the measured program alike.
#
# usage: bench/whole_run.sh [BUILD_DIR]      (default: build)
# Environment: ZOLT_BENCH_SIZES ("1000 10000 100000"), ZOLT_BENCH_ROUNDS (3),
# ZOLT_BENCH_DATA (a file for the medians as tab-separated data),
# ZOLT_BENCH_LOG_LEVEL (info), ZOLT_BENCH_PEER (sshd: a real sshd per table,
# bench/sshd_controller.sh, which needs root; sim: zolt-controller-sim; the
# default is sshd when running as root and /usr/sbin/sshd exists, else sim).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
read -ra sizes <<<"${ZOLT_BENCH_SIZES:-1000 10000 100000}"
rounds=${ZOLT_BENCH_ROUNDS:-3}
sim=$build/bin/zolt-controller-sim
floor=$build/bench/bench_ssh_floor
ours=$build/bench/bench_ssh_poll
if [[ -z ${ZOLT_BENCH_PEER:-} ]]; then
  if ((EUID == 0)) && [[ -x /usr/sbin/sshd ]]; then peer=sshd; else peer=sim; fi
else
  peer=$ZOLT_BENCH_PEER
fi
case $peer in
sim) peer_name="controller stand-in" ;;
sshd) peer_name="OpenSSH sshd" ;;
*) echo "whole_run.sh: ZOLT_BENCH_PEER must be sim or sshd" >&2; exit 2 ;;
esac
for tool in "$sim" "$floor" "$ours"; do
  [[ -x $tool ]] || { echo "whole_run.sh: missing $tool (build the project first)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zolt-whole-XXXXXX")
pids=()
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
user='admin'
password='secret'


# field LINE KEY: the value of KEY=VALUE in LINE.
field() { sed -n "s/.*[ (]$2=\([0-9.]*\).*/\1/p" <<<" $1" | head -n1; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }

# start_sshd NAME TABLE: a real sshd serving TABLE; its address line and
# known_hosts line in $work/NAME.out, its known_hosts file $work/NAME.known_hosts.
start_sshd() {
  local name=$1 deadline=$((SECONDS + 30))
  bash "$here/sshd_controller.sh" --table "$2" --user "$user" --password "$password" --out "$work/$name.out" \
    --known-hosts-out "$work/$name.known_hosts" 2>"$work/$name.err" &
  pids+=($!)
  while [[ ! -s $work/$name.out ]] && kill -0 "${pids[-1]}" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.05; done
  [[ -s $work/$name.out ]] || { echo "whole_run.sh: sshd did not start: $(cat "$work/$name.err")" >&2; exit 1; }
}

# sshd's controller user reads the tables in here.
[[ $peer == sshd ]] && chmod 711 "$work"
declare -A port bytes service_port
for n in "${sizes[@]}"; do
  bash "$here/table.sh" "$n" >"$work/table-$n.csv"
  chmod 644 "$work/table-$n.csv"
  bytes[$n]=$(stat -c %s "$work/table-$n.csv")
  if [[ $peer == sim ]]; then
    "$sim" --listen 127.0.0.1:0 --host-key "$work/host_key" --known-hosts-out "$work/$n.known_hosts" \
      --user "$user" --password "$password" --table "$work/table-$n.csv" >"$work/sim-$n.out" 2>"$work/sim-$n.err" &
    pids+=($!)
    for _ in $(seq 100); do [[ -s $work/sim-$n.out ]] && break; sleep 0.05; done
    line=$(head -n1 "$work/sim-$n.out")
    port[$n]=${line##*:}
  else
    start_sshd "$n" "$work/table-$n.csv"
    line=$(head -n1 "$work/$n.out")
    port[$n]=${line##*:}
    # The service's own controller: bench/service_poll.sh writes its table
    # and rewrites it, which must not change the floor's.
    : >"$work/service-$n.csv"
    chmod 644 "$work/service-$n.csv"
    start_sshd "service-$n" "$work/service-$n.csv"
    line=$(head -n1 "$work/service-$n.out")
    service_port[$n]=${line##*:}
  fi
done

# service_poll N: bench/service_poll.sh for an N-record table on the peer.
service_poll() {
  local env=(ZOLT_BENCH_PEER="$peer" ZOLT_BENCH_RECORDS="$1" ZOLT_BENCH_IDLE_SECONDS=2 ZOLT_BENCH_POLLS=2
    ZOLT_BENCH_INTERVAL=5)
  if [[ $peer == sshd ]]; then
    env+=(ZOLT_BENCH_PORT="${service_port[$1]}" ZOLT_BENCH_KNOWN_HOSTS="$work/service-$1.known_hosts"
      ZOLT_BENCH_USER="$user" ZOLT_BENCH_PASSWORD="$password" ZOLT_BENCH_TABLE="$work/service-$1.csv")
  fi
  env "${env[@]}" bash "$here/service_poll.sh" "$build/bin"
}

# Per size, one value per round: the lists are files of numbers.
add() { echo "$3" >>"$work/$1-$2"; }
for ((r = 1; r <= rounds; r++)); do
  for n in "${sizes[@]}"; do
    echo "round $r/$rounds, $n records" >&2
    f=$("$floor" --port "${port[$n]}" --user "$user" --password "$password" --polls 3)
    o=$("$ours" --port "${port[$n]}" --known-hosts "$work/$n.known_hosts" --user "$user" --password "$password" \
      --polls 3 --log "$work/ours-$n")
    # Its exit status says whether its own targets were met: the RESULT line is what counts.
    service_poll "$n" >"$work/service-$n.log" 2>&1 || true
    s=$(grep '^RESULT' "$work/service-$n.log" || true)
    [[ -n $s ]] || {
      echo "whole_run.sh: the service run for $n records failed:" >&2
      tail -n 20 "$work/service-$n.log" | sed 's/^/  /' >&2
      exit 1
    }
    fw=$(field "$f" 'ms_per_poll(median)'); fw=${fw:-$(sed -n 's/.*ms_per_poll(median)=\([0-9.]*\).*/\1/p' <<<"$f")}
    ow=$(sed -n 's/.*ms_per_poll(median)=\([0-9.]*\).*/\1/p' <<<"$o")
    fc=$(field "$f" cpu_ms_per_poll)
    add floor_wall "$n" "$fw"
    add client "$n" "$(ratio "$ow" "$fw")"
    add first "$n" "$(ratio "$(field "$s" first_event_ms)" "$fw")"
    add first_whole "$n" "$(ratio "$(field "$s" first_wall_ms)" "$fw")"
    add first_cpu "$n" "$(field "$s" first_cpu_ms)"
    add floor_cpu "$n" "$fc"
    add quiet_wall "$n" "$(field "$s" quiet_wall_ms)"
    add quiet_cpu "$n" "$(field "$s" quiet_cpu_ms)"
    add quiet_ratio "$n" "$(ratio "$(field "$s" quiet_cpu_ms)" "$fc")"
    add first_ms "$n" "$(field "$s" first_wall_ms)"
    add peak "$n" "$(awk -v k="$(field "$s" peak_kb)" 'BEGIN { printf "%.1f", k / 1024 }')"
    add floor_peak "$n" "$(awk -v k="$(field "$f" peak_kb)" 'BEGIN { printf "%.1f", k / 1024 }')"
    add after "$n" "$(awk -v k="$(field "$s" after_kb)" 'BEGIN { printf "%.1f", k / 1024 }')"
  done
done

row() {
  local label=$1 key=$2 n
  printf '| %-52s |' "$label"
  for n in "${sizes[@]}"; do printf ' %8s |' "$(median <"$work/$key-$n")"; done
  printf '\n'
}
echo "ZOLT Event Logger, whole run: $rounds rounds, $(nproc) cores, $peer_name, log level ${ZOLT_BENCH_LOG_LEVEL:-info}"
printf '| %-52s |' figure
for n in "${sizes[@]}"; do printf ' %8s |' "$n"; done
printf '\n'
printf '| %-52s |' "table, MB"
for n in "${sizes[@]}"; do printf ' %8s |' "$(awk -v b="${bytes[$n]}" 'BEGIN { printf "%.2f", b / 1048576 }')"; done
printf '\n'
# The floor's own time shows what the peer costs: a real sshd's login and
# command start far outweigh the stand-in's.
row "the floor, wall ms per poll" floor_wall
row "our client alone / the floor, wall" client
row "first poll (all new) to the last event / the floor" first
row "first poll (all new), whole poll / the floor" first_whole
row "first poll, CPU ms (service start included)" first_cpu
row "the floor, CPU ms per poll" floor_cpu
row "poll with nothing new, wall ms" quiet_wall
row "poll with nothing new, CPU ms" quiet_cpu
row "poll with nothing new, CPU / the floor's CPU" quiet_ratio
row "peak memory of the service, MB" peak
row "service memory one second after the poll, MB" after
row "peak memory of the floor, MB" floor_peak

# The medians as data, one line per size, for bench/growth.sh's plot.
if [[ -n ${ZOLT_BENCH_DATA:-} ]]; then
  {
    printf '# records\ttable_mb\tfloor_ms\tservice_first_poll_ms\tfloor_peak_mb\tservice_peak_mb\n'
    for n in "${sizes[@]}"; do
      printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$(awk -v b="${bytes[$n]}" 'BEGIN { printf "%.2f", b / 1048576 }')" \
        "$(median <"$work/floor_wall-$n")" "$(median <"$work/first_ms-$n")" "$(median <"$work/floor_peak-$n")" \
        "$(median <"$work/peak-$n")"
    done
  } >"$ZOLT_BENCH_DATA"
fi

if [[ -f $here/eventlog_write.sh && -x $build/bench/bench_eventlog_write ]]; then
  echo
  echo "Event writes, 100 000 events (bench/eventlog_write.sh):"
  bash "$here/eventlog_write.sh" "$build" 2>&1 | sed 's/^/  /'
fi
