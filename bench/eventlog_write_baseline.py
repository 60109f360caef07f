#!/usr/bin/env python3
"""Baseline for bench_eventlog_write: the same 100 000 rows inserted by Python's
sqlite3 module into a store of the same schema and settings (WAL,
synchronous=NORMAL), in one transaction. Prints events per second."""
import json
import os
import socket
import sqlite3
import sys
import tempfile
import time

SCHEMA = (
    "CREATE TABLE events (record_number INTEGER PRIMARY KEY, time_generated INTEGER NOT NULL,"
    " time_generated_us INTEGER NOT NULL, log_name TEXT NOT NULL, source TEXT NOT NULL,"
    " event_type INTEGER NOT NULL, category INTEGER NOT NULL, event_id INTEGER NOT NULL,"
    " computer_name TEXT NOT NULL, user_sid BLOB, num_strings INTEGER NOT NULL,"
    " strings TEXT NOT NULL, data BLOB NOT NULL)")
INSERT = ("INSERT INTO events (time_generated, time_generated_us, log_name, source, event_type, category,"
          " event_id, computer_name, user_sid, num_strings, strings, data) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)")


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    rounds = 3
    best = None
    host = socket.gethostname()
    for _ in range(rounds):
        with tempfile.TemporaryDirectory() as tmp:
            rows = []
            for i in range(count):
                text = ("ZOLTDate : 01/02/2024 12:34:56\nWarning,Not Required,System,01/02/2024 12:34:56,"
                        f"{i},0x806F0123,Sensor reading crossed its threshold,No")
                rows.append(text)
            start = time.perf_counter()
            db = sqlite3.connect(os.path.join(tmp, "Application.db"), isolation_level=None)
            db.execute("PRAGMA journal_mode=WAL")
            db.execute("PRAGMA synchronous=NORMAL")
            db.execute(SCHEMA)
            db.execute("BEGIN IMMEDIATE")
            for text in rows:
                us = time.time_ns() // 1000
                db.execute(INSERT, (us // 1000000, us, "Application", "ZOLTEventloggerV1", 2, 0, 0x800000C8,
                                    host, None, 1, json.dumps([text], ensure_ascii=False), b""))
            db.execute("COMMIT")
            db.close()
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
    print(f"{count / best:.0f}")


if __name__ == "__main__":
    main()
