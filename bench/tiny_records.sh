#!/usr/bin/env bash
# Peak memory of the service's first poll of a table of tiny records ("1,E"
# and CR LF, five bytes a record), with a journal running, against the bound
# 16 MB + 2 x the table. Every record is new, so each becomes an event, and
# the forwarder would copy every one of them if it did not stop at its queue's
# bound. The journal is a private journald in a mount namespace of its own (a
# temporary /run/systemd and a tmpfs on /run/log), so the machine's journal is
# not touched; the controller is the stand-in serving the table as it is.
# Needs root (unshare -m).
#
# usage: bench/tiny_records.sh [BUILD_DIR [MEGABYTES]]   (default: build 63)
# Environment: ZOLT_BENCH_FORWARD (auto; off measures without the forwarder),
# ZOLT_BENCH_KEEP (set: keep the temporary directory).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
megabytes=${2:-63}
forward=${ZOLT_BENCH_FORWARD:-auto}
bin=$build/bin
for program in zolt-eventlogger zolt-sc zolt-controller-sim; do
  [[ -x $bin/$program ]] || { echo "tiny_records.sh: $bin/$program is missing (build first)" >&2; exit 2; }
done
[[ -x /lib/systemd/systemd-journald ]] || { echo "tiny_records.sh: missing systemd-journald" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zolt-tiny-XXXXXX")
# shellcheck disable=SC2317 # run by the trap
cleanup() { if [[ -n ${ZOLT_BENCH_KEEP:-} ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi; }
trap cleanup EXIT
records=$((megabytes * 1000000 / 5))
{
  printf 'Index,Severity,Service State,Source,Date,Sequence #,Event ID,Message,AuxLog\r\n'
  awk -v n="$records" 'BEGIN { for (i = 0; i < n; i++) printf "1,E\r\n" }'
} >"$work/table.csv"
table_bytes=$(stat -c %s "$work/table.csv")
mkdir -p "$work/run-systemd"

cat >"$work/inside.sh" <<INSIDE
set -euo pipefail
mount --make-rprivate /
mount --bind "$work/run-systemd" /run/systemd
mount -t tmpfs tmpfs /run/log
/lib/systemd/systemd-journald &
journald=\$!
service=ZOLTEventloggerV1
export ZOLT_PLATFORM_ROOT=$work/platform LC_ALL=C.UTF-8
unset ZOLT_SCM_SERVICE NOTIFY_SOCKET ZOLT_ANSI_CODEPAGE
prefix=$work/inst
"$bin/zolt-controller-sim" --listen 127.0.0.1:0 --host-key "$work/host_key" --known-hosts-out "$work/known_hosts" \\
  --user admin --password secret --table "$work/table.csv" --table-raw >"$work/sim.out" 2>"$work/sim.err" &
sim=\$!
trap '"$bin/zolt-sc" stop \$service >/dev/null 2>&1 || true; kill \$sim \$journald 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for _ in \$(seq 100); do [ -S /run/systemd/journal/socket ] && [ -s "$work/sim.out" ] && break; sleep 0.1; done
port=\$(sed -n '1s/.*://p' "$work/sim.out")
mkdir -p "\$prefix/bin" "\$prefix/conf" "\$prefix/PersistentData" "\$prefix/log"
cp "$bin/zolt-eventlogger" "\$prefix/bin/"
cp "$work/known_hosts" "\$prefix/conf/known_hosts"
printf 'queueSiz: 8192\nfile: %s\nsiz: 104857600\nnum: 2\nlevel: warning\n' "\$prefix/log/eventlogger" >"\$prefix/conf/log.yml"
printf 'server: 127.0.0.1\nport: %s\nuser: admin\npasswordplain: secret\nintervalSec: 3600\nmaxOutputMB: 64\n' "\$port" \\
  >"\$prefix/conf/server.yml"
printf 'journal: %s\nsyslog: off\n' "$forward" >"\$prefix/conf/forward.yml"
printf -- '- command: readlog -a\n  options:\n    severity: "E,W,I"\n' >"\$prefix/conf/command.yml"
"\$prefix/bin/zolt-eventlogger" -install >/dev/null
start=\$(date +%s%N)
"$bin/zolt-sc" start \$service >/dev/null
pid=\$("$bin/zolt-sc" query \$service | awk '/^PID/ { print \$3 }')
# The poll is over when the state file holds the last record.
for _ in \$(seq 6000); do
  grep -q 'readlog -a' "\$prefix/PersistentData/command.yml" 2>/dev/null && break
  kill -0 "\$pid" 2>/dev/null || { echo "the service ended during the poll"; exit 1; }
  sleep 0.1
done
wall=\$(( (\$(date +%s%N) - start) / 1000000 ))
peak_kb=\$(awk '/^VmHWM:/ { print \$2 }' /proc/\$pid/status)
metrics=\$(cat "\$ZOLT_PLATFORM_ROOT/metrics/"* 2>/dev/null || true)
sent=\$(sed -n 's/^zolt_eventlogger_forward_sent_total{destination="journal"} //p' <<<"\$metrics")
dropped=\$(sed -n 's/^zolt_eventlogger_forward_dropped_total //p' <<<"\$metrics")
events=\$("$bin/zolt-eventlog" query --source \$service --json | grep -c '"code":300,' || true)
echo "\$peak_kb \$wall \$events \${sent:-?} \${dropped:-?}" >"$work/result"
INSIDE
unshare -m bash "$work/inside.sh"
read -r peak_kb wall events sent dropped <"$work/result"
awk -v t="$table_bytes" -v p="$peak_kb" -v w="$wall" -v e="$events" -v r="$records" -v s="$sent" -v d="$dropped" \
  -v f="$forward" 'BEGIN {
  table = t / 1e6; peak = p * 1024 / 1e6; bound = 16 + 2 * table
  printf "table of %d tiny records, %.1f MB; forwarding %s\n", r, table, f
  printf "first poll: %d ms to the state file, %d record events in the log\n", w, e
  printf "forwarded at the poll'"'"'s end: %s sent to the journal, %s dropped (the rest still queued)\n", s, d
  printf "peak memory of the service: %.1f MB (bound 16 MB + 2 x the table = %.1f MB): %s\n", peak, bound,
    peak <= bound ? "within" : "OVER"
  printf "RESULT table_mb=%.1f peak_mb=%.1f bound_mb=%.1f\n", table, peak, bound
  exit !(peak <= bound)
}'
