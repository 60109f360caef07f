#!/usr/bin/env python3
"""Compares the controller stand-in's table with the record events in the
event log: every record must be there exactly once.

usage: compare.py TABLE EVENTS_JSON [BEFORE_JSON | --overwritten]   (zolt-eventlog query --json)
Prints "records R events E lost L duplicated D" and exits 1 when L or D is not 0.
With BEFORE_JSON, the events of a log before it was damaged: a record whose
event the damage took (in BEFORE_JSON, not in EVENTS_JSON) is not lost to the
service but destroyed with the file, and counted so. With --overwritten, the
log overwrote its oldest events: a record older (further down the table, which
lists the newest first) than the oldest one in the log is counted as
overwritten; one newer that is missing is lost.
"""
import collections
import json
import sys


def read_records(path):
    """The records of the record events in a zolt-eventlog --json file: those
    of the command that copies the most of them (the whole table), counted;
    and those of every command (told by the state key the event's data names),
    counted by (key, record)."""
    every = collections.Counter()
    with open(path, encoding="utf-8") as f:
        for line in f:
            e = json.loads(line)
            if e.get("code") not in (100, 200, 300):
                continue
            text = e["strings"][-1] if e.get("strings") else e.get("message", "")
            record = text.split("\n", 1)[-1].rstrip("\r\n")
            data = bytes.fromhex(e.get("data", ""))
            key = data.split(b"\n")[1].decode(errors="replace") if data.startswith(b"ZOLT-RECORD\n") else ""
            every[(key, record)] += 1
    copied = collections.Counter(k for k, _ in every)
    main = copied.most_common(1)[0][0] if copied else ""
    seen = collections.Counter({r: n for (k, r), n in every.items() if k == main})
    return seen, every


def main():
    table, events = sys.argv[1], sys.argv[2]
    overwritten = len(sys.argv) > 3 and sys.argv[3] == "--overwritten"
    before = sys.argv[3] if len(sys.argv) > 3 and not overwritten else None
    records = []
    with open(table, encoding="utf-8") as f:
        for line in f.read().splitlines()[1:]:
            if line.strip():
                records.append(line.split(",", 1)[1])  # the record without its Index
    seen, every = read_records(events)
    destroyed = {r for r in (read_records(before)[0] if before else {}) if seen[r] == 0}
    if overwritten:
        oldest = max((i for i, r in enumerate(records) if seen[r] > 0), default=-1)
        destroyed = set(records[oldest + 1:])
    wanted = set(records)
    lost = [r for r in records if seen[r] == 0 and r not in destroyed]
    duplicated = [f"{k}: {r}" for (k, r), n in every.items() if n > 1]
    foreign = [r for r in seen if r not in wanted]
    print(f"records {len(records)} events {sum(seen.values())} lost {len(lost)} duplicated {len(duplicated)}"
          f" unknown {len(foreign)}" + (f" destroyed {len(destroyed)}" if before else "")
          + (f" overwritten {len(destroyed)}" if overwritten else ""))
    for r in lost[:3]:
        print("  lost:", r)
    for r in duplicated[:3]:
        print("  duplicated:", r)
    for r in foreign[:3]:
        print("  unknown:", r)
    sys.exit(1 if lost or duplicated or foreign else 0)


if __name__ == "__main__":
    main()
