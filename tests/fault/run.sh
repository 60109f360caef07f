#!/usr/bin/env bash
# The fault suite: plays faults against the controller stand-in while its
# table grows, with the real service installed in a temporary prefix and
# platform root, then compares the controller's table with the event log:
# every record there exactly once (lost 0, duplicated 0).
#
#   bash scripts/fault            # the short form (CI; a few minutes)
#   bash scripts/fault --soak     # the long form for release checks (250 kills instead of 50)
#   ZOLT_FAULT_BUILD=DIR          # another build directory (default build/)
#   ZOLT_FAULT_ONLY=NAME[,NAME]   # only these cases; ZOLT_FAULT_KEEP=1 keeps the directory
#
# Needs root (a private mount namespace for the full-disk cases).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
soak=0
[ "${1:-}" = --soak ] && soak=1
build=${ZOLT_FAULT_BUILD:-build}
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
kills=${ZOLT_FAULT_KILLS:-$((soak ? 250 : 50))}

service=ZOLTEventloggerV1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zolt-fault.XXXXXX")
prefix="$tmp/opt"
ctl="$tmp/controller"
export ZOLT_PLATFORM_ROOT="$tmp/platform"
export LC_ALL=C.UTF-8
unset ZOLT_SCM_SERVICE NOTIFY_SOCKET ZOLT_ANSI_CODEPAGE
sim_pid= grow_pid= port=0
failures=()

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*"; }
service_pids() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    [ "$exe" = "$prefix/bin/zolt-eventlogger" ] && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_growth
  "$prefix/bin/zolt-sc" stop "$service" >/dev/null 2>&1 || true
  for p in $(service_pids); do kill -KILL "$p" 2>/dev/null || true; done
  [ -n "$sim_pid" ] && { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
  if [ -n "${ZOLT_FAULT_KEEP:-}" ]; then echo "(kept $tmp)"; else rm -rf "$tmp"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- the table: newest first, one new record after another ------------------
title='Index,Severity,Service State,Source,Date,Sequence #,Event ID,Message,AuxLog'
# The next record's number lives in a file: the growth runs in a subshell.
add_records() { # COUNT: adds COUNT records on top, replacing the file whole
  local n=$1 i sev next
  next=$(cat "$ctl/next" 2>/dev/null || echo 1)
  {
    echo "$title"
    for ((i = next + n - 1; i >= next; i--)); do
      case $((i % 3)) in 0) sev=Error ;; 1) sev=Warning ;; *) sev=Info ;; esac
      printf '0,%s,Active,System,2024-01-01 00:%02d:%02d,%d,0x%08X,fault suite record %d,False\n' \
        "$sev" $((i / 60 % 60)) $((i % 60)) "$i" "$i" "$i"
    done
    tail -n +2 "$ctl/table.csv" 2>/dev/null || true
  } | awk -F, 'NR == 1 { print; next } { $1 = NR - 1; print }' OFS=, >"$ctl/table.new"
  mv "$ctl/table.new" "$ctl/table.csv"
  echo $((next + n)) >"$ctl/next"
}
start_growth() {
  (
    while :; do
      add_records $((RANDOM % 4 + 1))
      sleep 0.$((RANDOM % 5 + 2))
    done
  ) &
  grow_pid=$!
}
stop_growth() {
  if [ -n "$grow_pid" ]; then
    kill "$grow_pid" 2>/dev/null || true
    wait "$grow_pid" 2>/dev/null || true
    grow_pid=
  fi
  return 0
}

# --- the stand-in -------------------------------------------------------------
start_sim() { # FAULT OPTIONS...
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  : >"$ctl/stdout"
  "$prefix/bin/zolt-controller-sim" --listen "127.0.0.1:$port" --host-key "$ctl/host_key" \
    --known-hosts-out "$ctl/known_hosts" --user admin --password secret --table "$ctl/table.csv" "$@" \
    </dev/null >"$ctl/stdout" 2>"$ctl/record" &
  sim_pid=$!
  local deadline=$((SECONDS + 10))
  until [ -s "$ctl/stdout" ]; do
    [ $SECONDS -lt $deadline ] || { echo "the stand-in did not start: $(cat "$ctl/record")"; exit 1; }
    sleep 0.05
  done
  port=$(head -n 1 "$ctl/stdout")
  port=${port##*:}
}
wait_record() { # TEXT SECONDS: waits until the stand-in recorded TEXT
  local deadline=$((SECONDS + $2))
  until grep -q -- "$1" "$ctl/record"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# --- the service ----------------------------------------------------------------
# A start that fails shows what zolt-sc said of it (why, and the errors the
# service reported) and the end of the service's output and host log.
svc_start() {
  local said
  said=$("$prefix/bin/zolt-sc" start "$service" 2>&1) && return 0
  echo "start failed: $said"
  for f in output.log host.log; do
    echo "-- $f:"
    tail -n 10 "$ZOLT_PLATFORM_ROOT/services/$service/$f" 2>/dev/null || true
  done
  return 1
}
# Stops the service and any restart its host has due. A stop that meets the
# service starting (a restart the host made after a kill) is refused (error
# 0x425, it cannot take controls yet) and is asked again: left running, the
# service would make the next start fail.
svc_stop_surely() {
  local deadline=$((SECONDS + 30)) said
  while :; do
    said=$("$prefix/bin/zolt-sc" stop "$service" 2>&1) && return 0
    [[ $said == *"(0x00000425)"* ]] || return 0 # not running, no restart due
    [ $SECONDS -lt $deadline ] || { echo "the service would not stop: $said"; return 1; }
    sleep 0.1
  done
}
svc_stop() { # prints the milliseconds the stop took
  local t0 t1
  t0=$(date +%s%N)
  "$prefix/bin/zolt-sc" stop "$service" >/dev/null || true
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
events() { "$prefix/bin/zolt-eventlog" query --source "$service" --json </dev/null 2>/dev/null || true; }
record_events() { events | grep -c '"code":\(100\|200\|300\),' || true; }
table_records() { echo $(($(wc -l <"$ctl/table.csv") - 1)); }
wait_caught_up() { # waits until as many record events as table records (at most 60 s)
  local deadline=$((SECONDS + 60))
  until [ "$(record_events)" -ge "$(table_records)" ]; do
    [ $SECONDS -lt $deadline ] || return 0
    sleep 0.5
  done
  sleep 1.5 # a duplicate would come with the next poll's first events, if at all
}
compare() { # CASE [BEFORE_JSON: the events before the log was damaged | --overwritten]
  compare_with "$ctl/table.csv" "$@"
}
compare_with() { # TABLE CASE [compare.py's options]: against TABLE instead of the table as it is now
  local table=$1 name=$2
  shift 2
  events >"$tmp/events.json"
  if out=$(python3 "$repo/tests/fault/compare.py" "$table" "$tmp/events.json" "$@"); then
    log "PASS $name: $out"
  else
    log "FAIL $name: $out"
    failures+=("$name")
  fi
}
# The polls the service ended since its start, from its metrics file, which
# it replaces after each poll's state file is written; a stale file of an
# earlier run would count its polls, so a case that waits on them removes it
# before the start.
metrics_file() { echo "$ZOLT_PLATFORM_ROOT/metrics/zolt_eventlogger.prom"; }
polls() {
  local n
  n=$(sed -n 's/^zolt_eventlogger_polls_total //p' "$(metrics_file)" 2>/dev/null || true)
  echo "${n:-0}"
}
wait_polls() { # COUNT: waits until COUNT polls ended since the start (at most 60 s)
  local deadline=$((SECONDS + 60))
  until [ "$(polls)" -ge "$1" ]; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
expect_stop_within() { # MS CASE
  local ms
  ms=$(svc_stop)
  if [ "$ms" -le "$1" ]; then
    log "     $2: the stop took $ms ms"
  else
    log "FAIL $2: the stop took $ms ms (more than $1)"
    failures+=("$2 stop")
  fi
}
command_error_event() { # TEXT: an event 2200 that names readlog -a and says TEXT
  events | grep '"code":2200,' | grep -q -- "$1"
}
# Every case starts afresh: no events, no state file, a new table of 40
# records, the plain stand-in; so a case's figures are its own.
begin_case() {
  svc_stop >/dev/null
  stop_growth
  rm -rf "$ZOLT_PLATFORM_ROOT/eventlog"/* "$prefix/PersistentData/command.yml"
  rm -f "$ctl/table.csv" "$ctl/next"
  add_records 40
  start_sim "$@"
}
wanted() { [ -z "${ZOLT_FAULT_ONLY:-}" ] || [[ ",$ZOLT_FAULT_ONLY," == *",$1,"* ]]; }

# --- set-up -------------------------------------------------------------------
[ -x "$build/bin/zolt-eventlogger" ] || { echo "no build in $build (cmake --build build)"; exit 1; }
cmake --install "$build" --prefix "$prefix" >/dev/null
mkdir -p "$prefix/conf" "$prefix/PersistentData" "$ctl"
cp examples/demo/log.yml "$prefix/conf/log.yml"
printf -- '- command: readlog -a\n  options:\n    severity: E,W,I\n' >"$prefix/conf/command.yml"
start_sim
cat >"$prefix/conf/server.yml" <<YML
server: 127.0.0.1
port: $port
user: admin
passwordplain: secret
intervalSec: 5
maxOutputMB: 1
YML
cp "$ctl/known_hosts" "$prefix/conf/known_hosts"
"$prefix/bin/zolt-eventlogger" -install >/dev/null
# The cases count every record in the event log: one that overwrote its
# oldest events would count them lost. Only the overwrite case keeps it small.
"$prefix/bin/zolt-eventlog" limits --max-size 2G >/dev/null 2>&1
log "fault suite ($([ $soak = 1 ] && echo soak || echo short)): $tmp"

# --- the cases ------------------------------------------------------------------
if wanted idle; then
  begin_case
  svc_start
  wait_caught_up
  expect_stop_within 300 "idle stop"
  compare "first poll"
fi

run_growing() { # CASE SECONDS: the service polls the growing table for SECONDS
  start_growth
  svc_start
  sleep "$2"
  stop_growth
}

if wanted paced; then
  begin_case --chunk-size 100 --chunk-pause 20
  run_growing paced 12
  wait_caught_up
  svc_stop >/dev/null
  compare "paced output"
fi

if wanted reset; then
  begin_case --reset-after 3000
  run_growing reset 8
  wait_record "connection reset" 20 || log "     (no reset seen)"
  command_error_event "broke off" || { log "FAIL reset: no event 2200 that says the output broke off"; failures+=(reset-event); }
  start_sim
  wait_caught_up
  svc_stop >/dev/null
  compare "reset after 3000 bytes"
fi

# Faults that hold a poll until its deadline (300 s): a stop ends it.
for fault in handshake stall never-close; do
  wanted "$fault" || continue
  case $fault in
    handshake) begin_case --handshake-delay never ;;
    stall) begin_case --stall-after 3000 ;;
    never-close) begin_case --never-close ;;
  esac
  start_growth
  svc_start
  wait_record "handshake withheld\|output stalled\|channel left open" 30 || log "     (the fault was not reached)"
  sleep 1
  expect_stop_within 3000 "$fault"
  stop_growth
  start_sim
  svc_start
  wait_caught_up
  svc_stop >/dev/null
  compare "$fault"
done

if wanted huge; then
  # A table past maxOutputMB (1 MiB here): failed runs, nothing copied, then
  # the table shrinks back below the bound and is copied.
  begin_case
  cp "$ctl/table.csv" "$tmp/table.saved"
  { cat "$tmp/table.saved"; for i in $(seq 1 20000); do echo "0,Info,Active,System,2024-01-01 00:00:00,0,0x0,filler $i of a huge table,False"; done; } >"$ctl/table.csv"
  svc_start
  sleep 6
  command_error_event "larger than the limit" || { log "FAIL huge: no event 2200 for the output past the limit"; failures+=(huge-event); }
  expect_stop_within 3000 "huge"
  cp "$tmp/table.saved" "$ctl/table.csv"
  svc_start
  wait_caught_up
  svc_stop >/dev/null
  compare "output past maxOutputMB"
fi

if wanted banner; then
  # A peer that sends lines before its SSH version line without end: each
  # login fails at the banner's bound instead of holding the poll, says why
  # in event 2100, and a stop ends the service within 3 s all the same.
  begin_case --banner-lines endless
  svc_start
  wait_record "banner without end" 30 || log "     (the fault was not reached)"
  sleep 1
  events | grep '"code":2100,' | grep -q "before its SSH version line" ||
    { log "FAIL banner: no event 2100 that names the banner"; failures+=(banner-event); }
  expect_stop_within 3000 "banner"
  start_sim
  svc_start
  wait_caught_up
  svc_stop >/dev/null
  compare "banner without end"
fi

if wanted tiny; then
  # A table of many tiny records, polled with forwarding off and then on (to
  # a journal that is not there, so that every send fails at once): every
  # record arrives once either way, and the forwarder's copies add no more
  # to the service's peak memory than its queue's bound (8 MiB) and a margin.
  sed -i 's/^maxOutputMB: .*/maxOutputMB: 64/' "$prefix/conf/server.yml"
  declare -A tiny_peak_kb
  for mode in off on; do
    begin_case
    { echo "$title"; awk 'BEGIN { for (i = 1; i <= 300000; i++) printf "%d,E,%d\n", i, 300001 - i }'; } >"$ctl/table.csv"
    printf 'journal: %s\nsyslog: off\n' "$mode" >"$prefix/conf/forward.yml"
    svc_start
    p=$("$prefix/bin/zolt-sc" query "$service" | sed -n 's/^PID *: *//p')
    wait_caught_up
    tiny_peak_kb[$mode]=$(awk '/^VmHWM:/ { print $2 }' "/proc/$p/status" 2>/dev/null || echo 0)
    svc_stop >/dev/null
    compare "300 000 tiny records, forwarding $mode"
  done
  rm -f "$prefix/conf/forward.yml"
  sed -i 's/^maxOutputMB: .*/maxOutputMB: 1/' "$prefix/conf/server.yml"
  more_kb=$((tiny_peak_kb[on] - tiny_peak_kb[off]))
  if [ "${tiny_peak_kb[off]}" -gt 0 ] && [ "$more_kb" -le $((12 * 1024)) ]; then
    log "     tiny: peak ${tiny_peak_kb[off]} kB without forwarding, ${tiny_peak_kb[on]} kB with it"
  else
    log "FAIL tiny: peak ${tiny_peak_kb[off]} kB without forwarding, ${tiny_peak_kb[on]} kB with it (more than 12 MB more)"
    failures+=(tiny-memory)
  fi
fi

if wanted kill; then
  begin_case --chunk-size 400 --chunk-pause 5
  start_growth
  killed=0 ended=0
  for ((k = 1; k <= kills; k++)); do
    if ((k % 5 == 1)); then
      # Every fifth round ends at the test build's stop point instead, right
      # after a batch is committed and before the state file is written: the
      # moment a random kill seldom meets, where only the event log says
      # where copying stopped.
      ZOLT_TEST_END_AFTER_BATCH=1 svc_start >/dev/null || true
      deadline=$((SECONDS + 20))
      while p=$("$prefix/bin/zolt-sc" query "$service" | sed -n 's/^PID *: *//p') && [ -n "$p" ] && [ "$p" != 0 ]; do
        [ $SECONDS -lt $deadline ] || break
        sleep 0.1
      done
      if [ -z "$p" ] || [ "$p" = 0 ]; then ended=$((ended + 1)); fi
      svc_stop_surely
      continue
    fi
    svc_start >/dev/null || true
    # Mostly inside a poll: the paced output makes one last about a second.
    sleep "$(printf '%d.%03d' $((RANDOM % 2)) $((RANDOM % 1000)))"
    p=$("$prefix/bin/zolt-sc" query "$service" | sed -n 's/^PID *: *//p')
    if [ -n "$p" ] && [ "$p" != 0 ] && kill -KILL "$p" 2>/dev/null; then killed=$((killed + 1)); fi
    # The supervising host would restart it after a while: a stop cancels
    # that, so the next round starts it at once.
    svc_stop_surely
  done
  stop_growth
  start_sim
  svc_start
  wait_caught_up
  svc_stop >/dev/null
  compare "kill -9 at $killed random moments, $ended ends between a batch and its state file"
fi

if wanted damaged; then
  for damage in empty nul cut directory random; do
    begin_case
    svc_start
    add_records 5
    wait_caught_up
    svc_stop >/dev/null
    state="$prefix/PersistentData/command.yml"
    case $damage in
      empty) : >"$state" ;;
      nul) head -c 64 /dev/zero >"$state" ;;
      cut) head -c 20 "$state" >"$state.cut" && mv "$state.cut" "$state" ;;
      directory) rm -f "$state" && mkdir "$state" ;;
      random) head -c 200 /dev/urandom >"$state" ;;
    esac
    add_records 3
    svc_start
    wait_caught_up
    svc_stop >/dev/null
    [ -d "$state" ] && rmdir "$state" 2>/dev/null || true
    # Whatever the damage, the service says so (warning 2600 naming the file,
    # not the 1000 of a start that failed) and sets a damaged file aside.
    events | grep '"code":2600,' | grep -qF "$state" || { log "FAIL state file $damage: no event 2600 naming it"; failures+=("state-$damage-event"); }
    events | grep -q '"code":1000,' && { log "FAIL state file $damage: event 1000"; failures+=("state-$damage-1000"); }
    if [ "$damage" != directory ]; then
      aside=("$state".damaged-*)
      [ -f "${aside[0]}" ] || { log "FAIL state file $damage: not set aside"; failures+=("state-$damage-aside"); }
      rm -f "$state".damaged-*
    fi
    compare "state file $damage"
  done
fi

if wanted overwrite; then
  # The event log at a small maximum size (1 MiB, some 3 000 events) that the
  # table outgrows, so that it keeps overwriting its oldest events, while
  # the service is killed at random moments and at last started without its
  # state file. A second readlog -a copies one early record only: its record
  # event soon is among the oldest in the log, and must stay, as the newest of
  # its command, or that command would copy the record again. A follower sees
  # every event as it is written, before it can be overwritten: in what it
  # saw, every record once for the first command and at most once for the
  # second; and the log keeps to its size.
  begin_case
  cp "$prefix/conf/command.yml" "$tmp/command.yml.saved"
  printf -- '- command: readlog -a\n  white_filters:\n    - "fault suite record 7,"\n  options:\n    severity: E,W,I\n' \
    >>"$prefix/conf/command.yml"
  "$prefix/bin/zolt-eventlog" limits --max-size 1M >/dev/null 2>&1
  "$prefix/bin/zolt-eventlog" follow --after 0 --source "$service" --json </dev/null >"$tmp/history.json" 2>/dev/null &
  follower=$!
  start_growth
  for ((k = 1; k <= 8; k++)); do
    svc_start >/dev/null || true
    sleep "$(printf '%d.%03d' $((RANDOM % 3)) $((RANDOM % 1000)))"
    p=$("$prefix/bin/zolt-sc" query "$service" | sed -n 's/^PID *: *//p')
    if [ -n "$p" ] && [ "$p" != 0 ]; then kill -KILL "$p" 2>/dev/null || true; fi
    svc_stop_surely
    stop_growth
    add_records 600 # a poll's worth, well below the log's size
    start_growth
  done
  stop_growth
  rm -f "$prefix/PersistentData/command.yml"
  add_records 5
  newest="fault suite record $(($(cat "$ctl/next") - 1)),"
  svc_start
  deadline=$((SECONDS + 60))
  until grep -qF "$newest" "$tmp/history.json" || [ $SECONDS -ge $deadline ]; do sleep 0.5; done
  sleep 6.5 # the next poll, which would copy again what it found no mark of
  svc_stop >/dev/null
  sleep 0.5
  kill "$follower" 2>/dev/null || true
  wait "$follower" 2>/dev/null || true
  size=$(stat -c %s "$ZOLT_PLATFORM_ROOT/eventlog/Application.db")
  [ "$size" -le 1048576 ] || { log "FAIL overwrite: the log is $size bytes, above its 1 MiB"; failures+=(overwrite-size); }
  if out=$(python3 "$repo/tests/fault/compare.py" "$ctl/table.csv" "$tmp/history.json"); then
    log "PASS log at its maximum size, as written: $out"
  else
    log "FAIL log at its maximum size, as written: $out"
    failures+=(overwrite)
  fi
  compare "log at its maximum size, what it keeps" --overwritten
  cp "$tmp/command.yml.saved" "$prefix/conf/command.yml"
  "$prefix/bin/zolt-eventlog" limits --max-size 2G >/dev/null 2>&1
fi

if wanted store; then
  # The event log damaged while the service is stopped: cut in half, a page in
  # its middle overwritten, emptied; and a page overwritten with the state
  # file gone too. The start finds the damage, sets the file aside, keeps what
  # can be read of it, and copying resumes after the newest record of the
  # state file (or of the record events that could be read): the records the
  # damage took stay gone, none is copied twice, none of the new ones is lost.
  for damage in truncated page empty page-no-state; do
    begin_case
    add_records 400 # a store of many pages
    svc_start
    wait_caught_up
    svc_stop >/dev/null
    events >"$tmp/before.json"
    store="$ZOLT_PLATFORM_ROOT/eventlog/Application.db"
    size=$(stat -c %s "$store")
    case $damage in
      truncated) truncate -s $((size / 2)) "$store" ;;
      page*) head -c 16384 /dev/urandom | dd of="$store" bs=16384 seek=$((size / 16384 / 2)) conv=notrunc status=none ;;
      empty) : >"$store" ;;
    esac
    [ "$damage" = page-no-state ] && rm -f "$prefix/PersistentData/command.yml"
    add_records 5
    newest="fault suite record $(($(cat "$ctl/next") - 1)),"
    svc_start
    deadline=$((SECONDS + 60))
    until events | grep -qF "$newest" || [ $SECONDS -ge $deadline ]; do sleep 0.5; done
    sleep 1.5 # a duplicate would come with the next poll's first events, if at all
    svc_stop >/dev/null
    aside=("$ZOLT_PLATFORM_ROOT"/eventlog/Application.damaged-*.db)
    [ -f "${aside[0]}" ] || { log "FAIL store $damage: the damaged file was not set aside"; failures+=("store-$damage-aside"); }
    "$prefix/bin/zolt-eventlog" query --source EventLog --json </dev/null 2>/dev/null | grep -q '"code":1500,' ||
      { log "FAIL store $damage: no event 1500 of the event log"; failures+=("store-$damage-event"); }
    compare "event log $damage" "$tmp/before.json"
  done
fi

if wanted logchange; then
  # The controller's own log changes between two polls. newest-gone: the
  # record that was the newest one is removed while the older ones stay, and
  # 5 new ones come on top: the service finds its place by the older records
  # it remembers, copies the 5 once and writes no 2400 (log cleared). The
  # removed record was copied before, so the reference is the table before
  # plus the 5 new ones. cleared-boot: the log is cleared and starts anew with
  # a boot record identical but for its Index to the old newest one, with 4
  # records below it and 4 above: the service must not take the boot record
  # for its place and stop there; all 9 are copied once, with one 2400.
  # ended-newest-gone, ended-newest-changed: two faults that meet. 4 new
  # records are copied by a run that ends right after their batch is
  # committed, before the state file is written (the log ahead of the
  # state); then the controller drops its newest record, or changes one of
  # its columns, and 3 new ones come on top. The event log's newest records
  # say where copying stopped: nothing is copied twice (the changed record
  # is copied in its new form) and no 2400 is written.
  for change in newest-gone cleared-boot ended-newest-gone ended-newest-changed; do
    name="controller log $change"
    begin_case
    rm -f "$(metrics_file)"
    svc_start
    wait_caught_up
    # Two polls more that find nothing new: the state file then holds all
    # the service remembers of the table, not just the first poll's.
    wait_polls $(($(polls) + 2)) || log "     $name: (the polls after the first did not end)"
    svc_stop >/dev/null
    if [[ $change == ended-* ]]; then
      add_records 4
      ZOLT_TEST_END_AFTER_BATCH=1 svc_start >/dev/null || true
      deadline=$((SECONDS + 30))
      while p=$("$prefix/bin/zolt-sc" query "$service" | sed -n 's/^PID *: *//p') && [ -n "$p" ] && [ "$p" != 0 ]; do
        [ $SECONDS -lt $deadline ] || break
        sleep 0.1
      done
      [ -z "$p" ] || [ "$p" = 0 ] || log "     $name: (the run did not end after its batch)"
      svc_stop_surely
    fi
    cp "$ctl/table.csv" "$tmp/table.before"
    cleared_before=$(events | grep -c '"code":2400,' || true)
    case $change in
      newest-gone)
        sed -i 2d "$ctl/table.csv" # the newest record, the first after the title
        add_records 5
        head -n 6 "$ctl/table.csv" >"$tmp/table.plus" # the title and the 5 new records
        cleared_wanted=0
        ;;
      ended-newest-gone | ended-newest-changed)
        if [ $change = ended-newest-gone ]; then
          sed -i 2d "$ctl/table.csv"
        else
          sed -i '2s/,False$/,True/' "$ctl/table.csv" # its AuxLog column
        fi
        add_records 3
        # The 3 new records, and the changed one in its new form.
        head -n $([ $change = ended-newest-gone ] && echo 4 || echo 5) "$ctl/table.csv" >"$tmp/table.plus"
        cleared_wanted=0
        ;;
      cleared-boot)
        boot=$(sed -n 2p "$ctl/table.csv" | cut -d, -f2-)
        echo "$title" >"$ctl/table.csv"
        add_records 4 # the records below the boot record
        { echo "$title"; echo "0,$boot"; tail -n +2 "$ctl/table.csv"; } >"$ctl/table.new"
        mv "$ctl/table.new" "$ctl/table.csv"
        add_records 4 # and those above it; the Index column is numbered anew
        cp "$ctl/table.csv" "$tmp/table.plus"
        cleared_wanted=1
        ;;
    esac
    newest="fault suite record $(($(cat "$ctl/next") - 1)),"
    rm -f "$(metrics_file)"
    svc_start
    deadline=$((SECONDS + 60))
    until events | grep -qF "$newest" || [ $SECONDS -ge $deadline ]; do sleep 0.5; done
    # The poll that copied the newest one may not have ended yet: two more
    # ends make sure of a further poll, which would copy again what the
    # change made the service lose its place for.
    wait_polls $(($(polls) + 2)) || log "     $name: (no further poll ended)"
    svc_stop >/dev/null
    cleared=$(($(events | grep -c '"code":2400,' || true) - cleared_before))
    if [ "$cleared" -eq "$cleared_wanted" ]; then
      log "     $name: $cleared event(s) 2400 after the change"
    else
      log "FAIL $name: $cleared event(s) 2400 after the change ($cleared_wanted wanted)"
      failures+=("logchange-$change-2400")
    fi
    compare_with "$tmp/table.before" "$name" --plus "$tmp/table.plus"
  done
fi

if wanted full; then
  # The event log's or the state file's directory on a small tmpfs that is
  # full, in a private mount namespace (the service started there sees it):
  # polls against the full disk while the table grows, then room again.
  cat >"$tmp/full.sh" <<'SH'
set -eu
cp -a "$FULL_DIR/." "$FULL_COPY/"
mount -t tmpfs -o size=1m tmpfs "$FULL_DIR"
cp -a "$FULL_COPY/." "$FULL_DIR/"
head -c 2m /dev/zero >"$FULL_DIR/filler" 2>/dev/null || true
"$FULL_SC" start "$FULL_SERVICE" >/dev/null
sleep 12 # two or three polls on the full disk
rm -f "$FULL_DIR/filler"
sleep 8 # and with room again
"$FULL_SC" stop "$FULL_SERVICE" >/dev/null
rm -rf "$FULL_COPY" && mkdir "$FULL_COPY" && cp -a "$FULL_DIR/." "$FULL_COPY/"
SH
  for where in eventlog PersistentData; do
    wanted "full-$where" || wanted full || continue
    begin_case
    if [ "$where" = eventlog ]; then dir="$ZOLT_PLATFORM_ROOT/eventlog"; else dir="$prefix/PersistentData"; fi
    svc_start # a first poll on the real disk
    wait_caught_up
    svc_stop >/dev/null
    rm -rf "$tmp/inside" && mkdir "$tmp/inside"
    start_growth
    FULL_DIR=$dir FULL_COPY=$tmp/inside FULL_SC=$prefix/bin/zolt-sc FULL_SERVICE=$service \
      unshare -m --propagation private bash "$tmp/full.sh" || log "     (the run in the namespace failed)"
    stop_growth
    # Back on the real directory with what the tmpfs held.
    rm -rf "${dir:?}"/* && cp -a "$tmp/inside/." "$dir/" && rm -rf "$tmp/inside"
    svc_start
    wait_caught_up
    svc_stop >/dev/null
    compare "full tmpfs under $where"
  done
fi

log "done: ${#failures[@]} failure(s)${failures:+: ${failures[*]}}"
[ ${#failures[@]} -eq 0 ]
