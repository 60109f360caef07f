#!/usr/bin/env python3
"""Compares the controller stand-in's table with the record events in the
event log: every record must be there exactly once.

usage: compare.py TABLE EVENTS_JSON [BEFORE_JSON]   (zolt-eventlog query --json)
Prints "records R events E lost L duplicated D" and exits 1 when L or D is not 0.
With BEFORE_JSON, the events of a log before it was damaged: a record whose
event the damage took (in BEFORE_JSON, not in EVENTS_JSON) is not lost to the
service but destroyed with the file, and counted so.
"""
import collections
import json
import sys


def read_records(path):
    """The records of the record events in a zolt-eventlog --json file, counted."""
    seen = collections.Counter()
    with open(path, encoding="utf-8") as f:
        for line in f:
            e = json.loads(line)
            if e.get("code") not in (100, 200, 300):
                continue
            text = e["strings"][-1] if e.get("strings") else e.get("message", "")
            seen[text.split("\n", 1)[-1].rstrip("\r\n")] += 1
    return seen


def main():
    table, events = sys.argv[1], sys.argv[2]
    before = sys.argv[3] if len(sys.argv) > 3 else None
    records = []
    with open(table, encoding="utf-8") as f:
        for line in f.read().splitlines()[1:]:
            if line.strip():
                records.append(line.split(",", 1)[1])  # the record without its Index
    seen = read_records(events)
    destroyed = {r for r in (read_records(before) if before else {}) if seen[r] == 0}
    wanted = set(records)
    lost = [r for r in records if seen[r] == 0 and r not in destroyed]
    duplicated = [r for r, n in seen.items() if n > 1]
    foreign = [r for r in seen if r not in wanted]
    print(f"records {len(records)} events {sum(seen.values())} lost {len(lost)} duplicated {len(duplicated)}"
          f" unknown {len(foreign)}" + (f" destroyed {len(destroyed)}" if before else ""))
    for r in lost[:3]:
        print("  lost:", r)
    for r in duplicated[:3]:
        print("  duplicated:", r, "x", seen[r])
    for r in foreign[:3]:
        print("  unknown:", r)
    sys.exit(1 if lost or duplicated or foreign else 0)


if __name__ == "__main__":
    main()
