#!/usr/bin/env python3
"""Events written with ReportEventW under Wine 8, read back from Wine's debug trace.

Wine 8 keeps no event log: ReportEventW stores nothing and only traces each
call when the writing process runs with WINEDEBUG holding "+eventlog" and
"fixme+advapi". Each call gives one header line, then one line per insertion
string on the same thread:

  0130:fixme:advapi:ReportEventW (00000000CAFE4242,0x0001,0x0000,0xc000012c,0000000000000000,0x0001,0x0000000e,000000000199FC40,000000014002A0E0): stub
  0130:err:eventlog:ReportEventW L"ZOLTDate : 2024-05-01 10:00:01\\nError,..."

The header's fields are the handle, type, category, event id, user SID, string
count, raw data size and the two pointers; the raw data itself is not shown.
A string line's class is err for an error event, warn for a warning, trace
for the rest. Strings are written as Wine's debugstr_w does: \\n \\r \\t \\" \\\\
escaped, any other UTF-16 unit below 0x20 or above 0x7e as \\XXXX, a NULL
string as (null). The output holds at most 289 characters of plain text (58
escapes); a string that needs more is cut with "..." after the closing quote,
except one that needs exactly one unit more, whose last unit is dropped
without a mark (the loop counts the unit before it finds the buffer full). "+pid" and "+timestamp" in WINEDEBUG put
"PID:" and "SECONDS:" before the thread id. RegisterEventSourceW is traced as
well (fixme:advapi:RegisterEventSourceW ((null),L"NAME"): stub); its handle
is always the same, so an event's source is the last one its thread
registered.

As a program: python3 winetrace.py TRACE [--source NAME] prints the events as
JSON lines.
"""

import dataclasses
import json
import re
import sys
from typing import List, Optional

EVENTLOG_SUCCESS = 0
EVENTLOG_ERROR_TYPE = 1
EVENTLOG_WARNING_TYPE = 2
EVENTLOG_INFORMATION_TYPE = 4

_LINE = re.compile(
    r"^(?:(?P<time>\d+\.\d+):)?(?:(?P<pid>[0-9a-f]{4,8}):)?(?P<tid>[0-9a-f]{4,8}):"
    r"(?P<cls>fixme|err|warn|trace):(?P<channel>[a-z0-9_]+):(?P<func>\w+) (?P<rest>.*)$"
)
_HEADER = re.compile(
    r"^\((?P<handle>[0-9A-Fa-f]+),0x(?P<type>[0-9a-f]+),0x(?P<category>[0-9a-f]+),0x(?P<id>[0-9a-f]+),"
    r"(?P<sid>[0-9A-Fa-f]+),0x(?P<count>[0-9a-f]+),0x(?P<size>[0-9a-f]+),(?P<strings>[0-9A-Fa-f]+),"
    r"(?P<data>[0-9A-Fa-f]+)\): stub$"
)
_SOURCE = re.compile(r'L"((?:[^"\\]|\\.)*)"\): stub$')
_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}


def _class_for_type(event_type: int) -> str:
    if event_type == EVENTLOG_ERROR_TYPE:
        return "err"
    if event_type == EVENTLOG_WARNING_TYPE:
        return "warn"
    return "trace"


def decode_debugstr(body: str) -> str:
    """The text of a debugstr_w body (what stands between L" and the closing quote)."""
    units = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            units += c.encode("utf-16-le")
            i += 1
            continue
        nxt = body[i + 1 : i + 2]
        if nxt in _ESCAPES:
            units += _ESCAPES[nxt].encode("utf-16-le")
            i += 2
            continue
        code = body[i + 1 : i + 5]
        if len(code) != 4 or not re.fullmatch(r"[0-9a-f]{4}", code):
            raise ValueError("bad escape at %d in %r" % (i, body))
        units += int(code, 16).to_bytes(2, "little")
        i += 5
    # A cut may leave half a surrogate pair: kept as a lone surrogate.
    return units.decode("utf-16-le", "surrogatepass")


def _units(text: str) -> bytes:
    return text.encode("utf-16-le", "surrogatepass")


# Output characters between L" and the closing quote at which Wine's buffer is full.
_FULL_BODY = 289


@dataclasses.dataclass
class TraceString:
    text: Optional[str]  # None for a NULL string pointer
    cut: bool = False  # "...": the trace shows only the beginning
    edge: bool = False  # no "..." but the buffer was full: one last unit may be missing

    def matches(self, expected: str) -> bool:
        """Whether the string the program passed can have been expected."""
        if self.text is None:
            return False
        shown, want = _units(self.text), _units(expected)
        hidden = (len(want) - len(shown)) // 2  # UTF-16 units the trace does not show
        if self.cut:
            return want.startswith(shown) and hidden >= 2
        if self.edge:
            return want.startswith(shown) and hidden <= 1
        return want == shown


@dataclasses.dataclass
class TraceEvent:
    line: int  # of the header, counted from 1
    tid: str
    pid: Optional[str]
    time: Optional[float]  # seconds, with +timestamp
    source: Optional[str]
    type: int
    category: int
    event_id: int
    string_count: int
    data_size: int
    strings: List[TraceString] = dataclasses.field(default_factory=list)

    @property
    def complete(self) -> bool:
        return len(self.strings) == self.string_count

    def texts(self) -> List[Optional[str]]:
        return [s.text for s in self.strings]

    def as_json(self) -> dict:
        d = dataclasses.asdict(self)
        d["event_id"] = "0x%08X" % self.event_id
        return d


@dataclasses.dataclass
class Trace:
    events: List[TraceEvent]  # complete ones, in the order of their headers
    pending: List[TraceEvent]  # headers whose strings have not all been written yet
    problems: List[str]  # lines that break the format: a sign of a reader or Wine that differs

    def of_source(self, source: str) -> List[TraceEvent]:
        return [e for e in self.events if e.source == source]


def _parse_string(rest: str) -> Optional[TraceString]:
    if rest == "(null)":
        return TraceString(None)
    cut = rest.endswith('"...')
    body = rest[:-3] if cut else rest
    if not (body.startswith('L"') and body.endswith('"') and len(body) >= 3):
        return None
    inner = body[2:-1]
    return TraceString(decode_debugstr(inner), cut, not cut and len(inner) >= _FULL_BODY)


def parse_lines(lines) -> Trace:
    events: List[TraceEvent] = []
    problems: List[str] = []
    open_events = {}  # tid -> event still taking its strings
    sources = {}  # tid -> last registered source
    for number, raw in enumerate(lines, 1):
        m = _LINE.match(raw.rstrip("\r\n"))
        if not m or m["func"] not in ("ReportEventW", "RegisterEventSourceW"):
            continue
        tid, rest = m["tid"], m["rest"]
        if m["func"] == "RegisterEventSourceW":
            s = _SOURCE.search(rest)
            if s:
                sources[tid] = decode_debugstr(s.group(1))
            continue
        if m["channel"] == "advapi":
            h = _HEADER.match(rest)
            if not h:
                problems.append("line %d: unreadable ReportEventW header: %s" % (number, rest))
                continue
            if tid in open_events:
                problems.append("line %d: a new event before the strings of line %d" % (number, open_events[tid].line))
                del open_events[tid]
            event = TraceEvent(
                line=number,
                tid=tid,
                pid=m["pid"],
                time=float(m["time"]) if m["time"] else None,
                source=sources.get(tid),
                type=int(h["type"], 16),
                category=int(h["category"], 16),
                event_id=int(h["id"], 16),
                string_count=int(h["count"], 16),
                data_size=int(h["size"], 16),
            )
            events.append(event)
            if not event.complete:
                open_events[tid] = event
            continue
        if m["channel"] != "eventlog":
            continue
        event = open_events.get(tid)
        if event is None:
            problems.append("line %d: a string without its ReportEventW header: %s" % (number, rest))
            continue
        if m["cls"] != _class_for_type(event.type):
            problems.append(
                "line %d: a %s line for an event of type %d (line %d)" % (number, m["cls"], event.type, event.line)
            )
        s = _parse_string(rest)
        if s is None:
            problems.append("line %d: unreadable string: %s" % (number, rest))
            s = TraceString(None)
        event.strings.append(s)
        if event.complete:
            del open_events[tid]
    pending = [e for e in events if not e.complete]
    return Trace([e for e in events if e.complete], pending, problems)


def parse_file(path: str) -> Trace:
    """The trace so far; a last line still being written is left for the next read."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.rfind(b"\n")
    text = data[: end + 1].decode("utf-8", "replace") if end >= 0 else ""
    return parse_lines(text.splitlines())


def main(argv: List[str]) -> int:
    import argparse

    p = argparse.ArgumentParser(description="Print the ReportEventW calls of a Wine debug trace as JSON lines.")
    p.add_argument("trace")
    p.add_argument("--source", help="only events of this source")
    a = p.parse_args(argv)
    trace = parse_file(a.trace)
    for e in trace.of_source(a.source) if a.source else trace.events:
        print(json.dumps(e.as_json(), ensure_ascii=False))
    for problem in trace.problems:
        print("problem: " + problem, file=sys.stderr)
    return 1 if trace.problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
