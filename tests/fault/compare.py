#!/usr/bin/env python3
"""Compares the controller stand-in's table with the record events in the
event log: every record must be there exactly once.

usage: compare.py TABLE EVENTS_JSON [BEFORE_JSON | --overwritten] [--plus TABLE]...
                                                            (zolt-eventlog query --json)
Prints "records R events E lost L duplicated D" and exits 1 when L or D is not 0.
With BEFORE_JSON, the events of a log before it was damaged: a record whose
event the damage took (in BEFORE_JSON, not in EVENTS_JSON) is not lost to the
service but destroyed with the file, and counted so. With --overwritten, the
log overwrote its oldest events: a record older (further down the table, which
lists the newest first) than the oldest one in the log is counted as
overwritten; one newer that is missing is lost.
With --plus, another table of the same form whose records are expected on top
of TABLE's: a table the controller's log changed into after TABLE was copied.
A record of both is then expected twice (a boot record the controller writes
again after its log was cleared): for the command that copies the whole
table, a record seen fewer times than expected is lost, one seen more often
duplicated; for any other command, a record seen twice is duplicated.
"""
import argparse
import collections
import json
import sys


def read_records(path):
    """The records of the record events in a zolt-eventlog --json file: those
    of the command that copies the most of them (the whole table), counted;
    and those of every command (told by the state key the event's data names),
    counted by (key, record); and the main command's key."""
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
    return seen, every, main


def read_table(path):
    """The records of a table file (title line first), newest first, each
    without its Index: the controller numbers them anew as the log grows."""
    records = []
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines()[1:]:
            if line.strip():
                records.append(line.split(",", 1)[1])
    return records


def main():
    parser = argparse.ArgumentParser(usage="compare.py TABLE EVENTS_JSON [BEFORE_JSON | --overwritten] [--plus TABLE]...")
    parser.add_argument("table")
    parser.add_argument("events")
    parser.add_argument("before", nargs="?")
    parser.add_argument("--overwritten", action="store_true")
    parser.add_argument("--plus", action="append", default=[], metavar="TABLE")
    args = parser.parse_args()
    records = read_table(args.table)
    expected = collections.Counter(records)
    for plus in args.plus:
        expected.update(read_table(plus))
    seen, every, main_key = read_records(args.events)
    destroyed = {r for r in (read_records(args.before)[0] if args.before else {}) if seen[r] == 0}
    if args.overwritten:
        oldest = max((i for i, r in enumerate(records) if seen[r] > 0), default=-1)
        destroyed = set(records[oldest + 1:])
    # In the order of the tables: TABLE's newest first, then those of --plus.
    lost = [r for r, n in expected.items() if seen[r] < n and r not in destroyed]
    duplicated = [f"{k}: {r} ({n} times)" for (k, r), n in every.items()
                  if n > (max(expected[r], 1) if k == main_key else 1)]
    foreign = [r for r in seen if r not in expected]
    print(f"records {sum(expected.values())} events {sum(seen.values())} lost {len(lost)} duplicated {len(duplicated)}"
          f" unknown {len(foreign)}" + (f" destroyed {len(destroyed)}" if args.before else "")
          + (f" overwritten {len(destroyed)}" if args.overwritten else ""))
    for r in lost[:3]:
        print("  lost:", r + (f" (seen {seen[r]} of {expected[r]} times)" if expected[r] > 1 else ""))
    for r in duplicated[:3]:
        print("  duplicated:", r)
    for r in foreign[:3]:
        print("  unknown:", r)
    sys.exit(1 if lost or duplicated or foreign else 0)


if __name__ == "__main__":
    main()
