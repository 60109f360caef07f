#!/usr/bin/env bash
# Whole-poll benchmark: our SSH client against the controller stand-in (connect,
# log in, "exit", "readlog -a", shut down) for a 1 000-record table and a 10 MB
# table, next to the same work done by the OpenSSH client (ssh run twice,
# through sshpass) in the same run.
#
# usage: bench/ssh_poll.sh [BUILD_DIR]     (default: build)
#        POLLS_SMALL=20 POLLS_LARGE=5 bench/ssh_poll.sh build
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
build=$(cd "$build" && pwd)
sim=$build/bin/zolt-controller-sim
bench=$build/bench/bench_ssh_poll
polls_small=${POLLS_SMALL:-20}
polls_large=${POLLS_LARGE:-5}
for tool in "$sim" "$bench"; do
  [[ -x $tool ]] || { echo "missing $tool (build the project first)" >&2; exit 1; }
done
for tool in ssh sshpass; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

user=admin
password=secret
export SSHPASS=$password

# start_sim NAME ARGS...: starts the stand-in, sets port_NAME.
start_sim() {
  local name=$1
  shift
  "$sim" --listen 127.0.0.1:0 --host-key "$work/host_key" --known-hosts-out "$work/$name.known_hosts" \
    --user "$user" --password "$password" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  local i
  for i in $(seq 100); do
    [[ -s $work/$name.out ]] && break
    sleep 0.05
  done
  local line
  line=$(head -n1 "$work/$name.out")
  printf -v "port_$name" '%s' "${line##*:}"
}

now_ns() { date +%s%N; }

# openssh NAME PORT POLLS: the same poll done by the OpenSSH client.
openssh() {
  local name=$1 port=$2 polls=$3
  local opts=(-F /dev/null -p "$port" -o "UserKnownHostsFile=$work/$name.known_hosts" -o GlobalKnownHostsFile=/dev/null
    -o StrictHostKeyChecking=yes -o BatchMode=no -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1)
  local totals=() reads=() bytes=0 i t0 t1 t2
  for ((i = 0; i < polls; i++)); do
    t0=$(now_ns)
    sshpass -e ssh "${opts[@]}" "$user@127.0.0.1" exit >/dev/null
    t1=$(now_ns)
    sshpass -e ssh "${opts[@]}" "$user@127.0.0.1" 'readlog -a' >"$work/$name.table"
    t2=$(now_ns)
    totals+=($(((t2 - t0) / 1000)))
    reads+=($(((t2 - t1) / 1000)))
    bytes=$(stat -c %s "$work/$name.table")
  done
  local total read
  total=$(printf '%s\n' "${totals[@]}" | sort -n | sed -n "$((polls / 2 + 1))p")
  read=$(printf '%s\n' "${reads[@]}" | sort -n | sed -n "$((polls / 2 + 1))p")
  awk -v p="$polls" -v b="$bytes" -v t="$total" -v r="$read" 'BEGIN {
    printf "%-8s polls=%d table_bytes=%d ms_per_poll(median)=%.1f readlog_run_ms(median)=%.1f MB/s=%.1f\n",
      "openssh", p, b, t / 1000, r / 1000, (r > 0 ? b / r : 0) }'
}

# ours NAME POLLS: our poll; prints its line and remembers the table size.
# With a third argument "nolog", without the diagnostic log (to show its share).
ours() {
  local name=$1 polls=$2 port_var=port_$1 line
  local log=(--log "$work/$name-log")
  [[ ${3:-} == nolog ]] && log=(--label ours-nolog)
  line=$("$bench" --port "${!port_var}" --known-hosts "$work/$name.known_hosts" --polls "$polls" "${log[@]}")
  echo "$line"
  ours_bytes=$(sed -n 's/.*table_bytes=\([0-9]*\).*/\1/p' <<<"$line")
}

# whole NAME: whether our poll received the table the OpenSSH client received.
whole() {
  local theirs
  theirs=$(stat -c %s "$work/$1.table")
  if [[ $ours_bytes == "$theirs" ]]; then echo "whole table received: yes ($ours_bytes bytes)"; else
    echo "whole table received: NO (ours $ours_bytes, openssh $theirs bytes)"; fi
}

start_sim small --table-records 1000
start_sim large --table-megabytes 10
# A slower controller: the same table in 16 KB pieces with a pause of 1 ms after each.
start_sim paced --table-megabytes 10 --chunk-size 16384 --chunk-pause 1

echo "== 1000-record table"
ours small "$polls_small"
openssh small "$port_small" "$polls_small"
whole small
echo "== 10 MB table"
ours large "$polls_large"
openssh large "$port_large" "$polls_large"
whole large
ours large "$polls_large" nolog
echo "== 10 MB table in 16 KB pieces with pauses (more than 300 waits)"
ours paced "$polls_large"
openssh paced "$port_paced" "$polls_large"
whole paced
echo "(ours: the diagnostic log at info level, as in the service; MB/s over the readlog exec on the open"
echo " session. openssh: MB/s over its whole readlog run, handshake included)"
