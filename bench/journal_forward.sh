#!/usr/bin/env bash
# The journal's cost to the first poll of a 10 000-record table: runs
# bench_journal_forward against a private journald, started in a mount
# namespace of its own (a temporary /run/systemd and a tmpfs on /run/log), so
# the machine's journal is not touched. Needs root (unshare -m).
#
# usage: bench/journal_forward.sh [BUILD_DIR [RECORDS [ROUNDS]]]   (default: build 10000 5)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
records=${2:-10000}
rounds=${3:-5}
bench=$build/bench/bench_journal_forward
[[ -x $bench ]] || { echo "missing $bench (build the project first)" >&2; exit 1; }
[[ -x /lib/systemd/systemd-journald ]] || { echo "missing systemd-journald" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run-systemd"
cat >"$work/inside.sh" <<INSIDE
set -euo pipefail
mount --make-rprivate /
mount --bind "$work/run-systemd" /run/systemd
mount -t tmpfs tmpfs /run/log
/lib/systemd/systemd-journald &
journald=\$!
trap 'kill \$journald 2>/dev/null || true; wait \$journald 2>/dev/null || true' EXIT
for _ in \$(seq 100); do [ -S /run/systemd/journal/socket ] && break; sleep 0.1; done
"$bench" "$records" "$rounds"
stored=\$(journalctl -D /run/log/journal -q -t ZOLTEventloggerV1 -o cat --no-pager | grep -c '^ZOLTDate' || true)
echo "entries in the journal: \$stored of $((records * rounds)) sent"
INSIDE
unshare -m bash "$work/inside.sh"
