#!/usr/bin/env python3
"""Self-test of winetrace.py on trace lines captured from Wine 8 (fixtures/):
service-trace.txt is selfcheck/probe_service.cpp run as a service with e2e.py's
WINEDEBUG (+pid, +timestamp), plain-trace.txt an earlier probe without those,
cut-trace.txt strings of 287 to 291 characters and 60 escaped ones around
Wine's cut. Run: python3 tests/windows/winetrace_test.py
"""

import os
import tempfile
import unittest

import winetrace

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
PROBE = "ZOLTEventloggerV1"
HEADER = "0130:fixme:advapi:ReportEventW (00000000CAFE4242,0x%04x,0x0000,0x%08x,0000000000000000,0x%04x,0x00000000,000000000199FC40,0000000000000000): stub"  # noqa: E501


def header(tid, event_type, event_id, count):
    return (HEADER % (event_type, event_id, count)).replace("0130:", tid + ":", 1)


def string(tid, cls, body):
    return "%s:%s:eventlog:ReportEventW %s" % (tid, cls, body)


def register(tid, source):
    return '%s:fixme:advapi:RegisterEventSourceW ((null),L"%s"): stub' % (tid, source)


def fixture(name):
    return winetrace.parse_file(os.path.join(FIXTURES, name))


class CapturedTraces(unittest.TestCase):
    def test_service_run_reads_back_as_written(self):
        trace = fixture("service-trace.txt")
        self.assertEqual(trace.problems, [])
        self.assertEqual(trace.pending, [])
        got = [(e.source, e.type, e.category, e.event_id, e.texts(), e.data_size) for e in trace.events]
        record = "ZOLTDate : 2024-05-01 10:00:01\nError,Active,System,2024-05-01 10:00:01,101,0x00001101,Fan 1 failed,False"
        want = [
            (PROBE, 4, 0, 0xC0000BB8, [PROBE], 0),
            (PROBE, 1, 0, 0xC000012C, [record], 26),
            (PROBE, 2, 3, 0x800000C8, ["line1\r\nline2", ""], 0),
            (PROBE, 4, 0, 0x40000064, ["\u65e5\u672c\u8a9e \u00e9 \U0001F600 tab\there \"q\" back\\slash esc\x1b"], 3),
            (PROBE, 4, 0, 0x40000001, [("0123456789" * 29)[:289]], 0),
            (PROBE, 0, 0, 0x40000002, [], 0),
            (PROBE, 8, 0, 0x40000003, ["a", "b", "c"], 0),
            (PROBE, 4, 0, 0xC0000BC2, [PROBE], 0),
        ]
        self.assertEqual(got, want)
        self.assertTrue(trace.events[4].strings[0].cut)
        self.assertTrue(trace.events[4].strings[0].matches("0123456789" * 40))
        # +pid and +timestamp: the Windows process id, seconds in order.
        self.assertEqual({e.pid for e in trace.events}, {"0178"})
        times = [e.time for e in trace.events]
        self.assertEqual(times, sorted(times))
        self.assertAlmostEqual(times[-1] - times[0], 1.377, places=3)

    def test_trace_without_pid_and_timestamp(self):
        trace = fixture("plain-trace.txt")
        self.assertEqual(trace.problems, [])
        events = trace.of_source("ZoltProbe")
        self.assertEqual([e.event_id for e in events],
                         [0xC0000BB8, 0xC000012C, 0x800000C8, 0x40000064, 0x40000001, 0x40000002, 0x40000003, 0xC0000BC2])
        self.assertEqual({(e.pid, e.time, e.tid) for e in events}, {(None, None, "0130")})
        self.assertEqual(events[3].texts(),
                         ["\u65e5\u672c\u8a9e\u30c6\u30b9\u30c8 \u00e9 \U0001F600 tab\there \"q\" back\\slash"])
        self.assertEqual(events[6].texts(), ["", "empty before"])

    def test_strings_at_the_cut(self):
        # Event id = the string's length; the string is "a"s ending in "Z".
        by_id = {e.event_id: e.strings[0] for e in fixture("cut-trace.txt").events}
        cases = [
            # length, shown units, cut, edge
            (287, 287, False, False),
            (288, 288, False, False),
            (289, 289, False, True),
            (290, 289, False, True),  # the Z is gone, without a mark
            (291, 289, True, False),
        ]
        for length, shown, cut, edge in cases:
            with self.subTest(length=length):
                s = by_id[length]
                original = "a" * (length - 1) + "Z"
                self.assertEqual((len(s.text), s.cut, s.edge), (shown, cut, edge))
                self.assertTrue(s.matches(original))
                self.assertFalse(s.matches("b" + original[1:]))
                # Past a cut anything may follow; an uncut string has its end.
                self.assertEqual(s.matches(original + "ZZ"), cut)
        # A cut hides two units or more: one more than shown is not what was written.
        self.assertFalse(by_id[291].matches("a" * 290))
        self.assertFalse(by_id[290].matches("a" * 291))
        wide = by_id[60]
        self.assertEqual((wide.text, wide.cut), ("\u65e5" * 58, True))
        self.assertTrue(wide.matches("\u65e5" * 60))
        self.assertFalse(wide.matches("\u65e5" * 58))


class Decoding(unittest.TestCase):
    def test_escapes(self):
        cases = [
            (r"a\nb", "a\nb"),
            (r"\r\n\t", "\r\n\t"),
            (r"say \"hi\"", 'say "hi"'),
            (r"C:\\ZOLT", "C:\\ZOLT"),
            (r"\65e5\672c", "\u65e5\u672c"),
            (r"\65e51", "\u65e51"),  # an escape is four digits: the 1 is text
            (r"\d83d\de00", "\U0001F600"),
            (r"\001b\007f", "\x1b\x7f"),
            ("", ""),
        ]
        for body, text in cases:
            with self.subTest(body=body):
                self.assertEqual(winetrace.decode_debugstr(body), text)

    def test_bad_escapes(self):
        for body in (r"\zz", "\\65e", "end\\"):
            with self.subTest(body=body):
                with self.assertRaises(ValueError):
                    winetrace.decode_debugstr(body)


class FormatFaults(unittest.TestCase):
    """Small traces that break the format in the ways a reader must notice."""

    def parse(self, lines):
        return winetrace.parse_lines(lines)

    def test_threads_interleaved(self):
        trace = self.parse([
            register("01a0", PROBE), register("01b0", "Other"),
            header("01a0", 1, 0xC0000834, 2), header("01b0", 2, 7, 1),
            string("01b0", "warn", 'L"b1"'), string("01a0", "err", 'L"a1"'), string("01a0", "err", 'L"a2"'),
        ])
        self.assertEqual(trace.problems, [])
        self.assertEqual([(e.source, e.texts()) for e in trace.events], [(PROBE, ["a1", "a2"]), ("Other", ["b1"])])
        self.assertEqual([e.texts() for e in trace.of_source(PROBE)], [["a1", "a2"]])

    def test_problems(self):
        cases = [
            ("class unlike the type", [header("01a0", 1, 1, 1), string("01a0", "trace", 'L"x"')], "a trace line for an event of type 1"),
            ("string without header", [string("01a0", "err", 'L"x"')], "a string without its ReportEventW header"),
            ("header before the strings", [header("01a0", 1, 1, 2), string("01a0", "err", 'L"x"'), header("01a0", 1, 2, 0)],
             "a new event before the strings of line 1"),
            ("changed header", ["01a0:fixme:advapi:ReportEventW (CAFE4242,0x0001): stub"], "unreadable ReportEventW header"),
            ("unreadable string", [header("01a0", 4, 1, 1), string("01a0", "trace", "#0004")], "unreadable string"),
        ]
        for name, lines, problem in cases:
            with self.subTest(name):
                trace = self.parse(lines)
                self.assertEqual(len(trace.problems), 1, trace.problems)
                self.assertIn(problem, trace.problems[0])

    def test_null_string_and_no_source(self):
        trace = self.parse([header("01a0", 4, 7, 1), string("01a0", "trace", "(null)")])
        self.assertEqual(trace.problems, [])
        (e,) = trace.events
        self.assertIsNone(e.source)
        self.assertEqual(e.texts(), [None])
        self.assertFalse(e.strings[0].matches(""))

    def test_event_still_being_written(self):
        lines = [header("01a0", 1, 1, 2), string("01a0", "err", 'L"first"'), string("01a0", "err", 'L"sec')]
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write("\n".join(lines))  # the last line has no line end yet
        try:
            trace = winetrace.parse_file(f.name)
        finally:
            os.unlink(f.name)
        self.assertEqual(trace.events, [])
        self.assertEqual(trace.problems, [])
        self.assertEqual([e.texts() for e in trace.pending], [["first"]])


if __name__ == "__main__":
    unittest.main()
