#!/usr/bin/env python3
"""End-to-end test of the Windows build, zolt-eventlogger.exe, under Wine 8.

  e2e.sh --exe DIR/bin/zolt-eventlogger.exe --sim PATH/zolt-controller-sim [--installer setup.exe]
         [--compat bench/sshd_controller.sh]
  e2e.sh --installer setup.exe          the installer part alone
  e2e.sh --selfcheck                    the driver's own Wine machinery, with a stand-in program

--exe names the program inside its layout: DIR/bin/zolt-eventlogger.exe,
DIR/conf/{server,command,log}.yml and DIR/PersistentData/. --sim is the Linux
build's controller stand-in. --work DIR keeps the run's files there (default:
a temporary folder, removed after a run that passed); --keep keeps it always.
WINE and WINESERVER name other Wine programs (default wine, wineserver).

What Wine 8 does and how this uses it (see README.md beside this file):
- Every run gets a fresh prefix. Its first process, a "cmd /c pause" that
  waits on a pipe, creates the prefix and starts the prefix's wineserver and
  services.exe; every service inherits that first process's environment and
  standard error. It runs with WINEDEBUG=TRACE_DEBUG and its standard error
  goes to trace.txt, so each ReportEventW call of the service lands there
  (winetrace.py reads it back). It also keeps the prefix alive: Wine ends the
  services when the last ordinary process of the prefix ends.
- Wine keeps no event log (ReportEventW stores nothing, ReadEventLogW is a
  stub), so events are checked in the trace only.
- The service manager (sc start/query/stop) works; failure actions are never
  applied, and a service process that died stays RUNNING in sc query, so the
  waits here also watch the service's process.

Prints one line per check and "N passed, M failed" at the end; the exit
status is 1 when a check failed.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winetrace  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = "ZOLTEventloggerV1"
SERVICE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + SERVICE
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + SERVICE
SOURCE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + SERVICE
DESCRIPTION = "ZOLT Event Logger Service"

# messages/ids.h
EV_RECORD_INFO = 0x40000064
EV_RECORD_WARNING = 0x800000C8
EV_RECORD_ERROR = 0xC000012C
EV_CONFIG_READ_ERROR = 0xC00003E8
EV_CONFIG_FINDINGS = 0xC00003F2
EV_CONNECT_ERROR = 0xC00007D0
EV_LOGIN_ERROR = 0xC0000834
EV_SERVICE_STARTED = 0xC0000BB8
EV_SERVICE_STOPPED = 0xC0000BC2
RECORD_IDS = (EV_RECORD_ERROR, EV_RECORD_WARNING, EV_RECORD_INFO)

SERVICE_STOPPED, SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_RUNNING = 1, 2, 3, 4

# Everything off but errors, the event log's lines and the advapi fixmes (the
# ReportEventW header is one); +pid and +timestamp for the reader and for
# timing the events.
TRACE_DEBUG = "-all,err+all,+eventlog,fixme+advapi,+pid,+timestamp"
QUIET_DEBUG = "-all"

USER, PASSWORD = "USERID", "PASSW0RD"
TITLE = "Index,Severity,Service State,Source,Date,Sequence #,Event ID,Message,AuxLog"
INTERVAL = 5  # the shortest intervalSec: polls come quickly

# Deadlines, long enough for a 2-core machine whose cores are all busy. Every
# wait polls for its condition and ends as soon as it holds.
PREFIX_READY_S = 300
START_S = 60
EVENTS_S = 60
PROCESS_END_S = 20
STOP_S = 30

# The diagnostic log's line at the end of each poll (as the Linux tests use it).
POLL_END_LINE = "CZOLTEventLoggerService::ServiceWorkerThread Proc End"


class Fatal(Exception):
    """A failed check after which the rest of the part cannot run."""


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, what, detail=""):
        if ok:
            self.passed += 1
            print("ok - " + what, flush=True)
        else:
            self.failed += 1
            print("FAIL - " + what + (": " + detail if detail else ""), flush=True)
        return ok

    def require(self, ok, what, detail=""):
        if not self.check(ok, what, detail):
            raise Fatal(what)

    def equal(self, actual, expected, what):
        return self.check(actual == expected, what, "got %r, expected %r" % (actual, expected))


def wait_until(condition, timeout, interval=0.25):
    """condition()'s first true value, or None at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def pe_machine(path):
    """The machine field of a PE file (0x8664 x64, 0x14c x86), or None."""
    with open(path, "rb") as f:
        head = f.read(4096)
    if head[:2] != b"MZ" or len(head) < 0x40:
        return None
    at = struct.unpack_from("<I", head, 0x3C)[0]
    if head[at : at + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", head, at + 4)[0]


# ---------------------------------------------------------------- Wine


class Result:
    def __init__(self, rc, out, err, seconds):
        self.rc, self.out, self.err, self.seconds = rc, out, err, seconds

    def __repr__(self):
        return "rc=%s out=%r err=%r" % (self.rc, self.out[-2000:], self.err[-2000:])


class Prefix:
    """A fresh Wine prefix, kept alive and traced from its first process on."""

    def __init__(self, path, checks):
        self.path = path
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.checks = checks
        self.wine = os.environ.get("WINE", "wine")
        self.wineserver = os.environ.get("WINESERVER", "wineserver")
        self.trace_file = os.path.join(path + ".trace.txt")
        self.keeper = None
        self.console_runs = 0

    def env(self, debug=QUIET_DEBUG):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        env.update(
            WINEPREFIX=self.path,
            WINEARCH="win64",
            # No installers of Mono and Gecko, whose dialogs would wait forever.
            WINEDLLOVERRIDES="mscoree,mshtml=",
            WINEDEBUG=debug,
        )
        return env

    def drive_c(self, windows_path):
        """The Linux path of a C:\\ path."""
        assert windows_path[:3].upper() == "C:\\", windows_path
        return os.path.join(self.path, "drive_c", *windows_path[3:].split("\\"))

    def start(self):
        t0 = time.monotonic()
        ready = self.path + ".keeper.txt"
        with open(ready, "wb") as out, open(self.trace_file, "wb") as err:
            self.keeper = subprocess.Popen(
                [self.wine, "cmd", "/c", "echo ready&pause"],
                stdin=subprocess.PIPE,
                stdout=out,
                stderr=err,
                env=self.env(TRACE_DEBUG),
                start_new_session=True,
            )

        def is_ready():
            if self.keeper.poll() is not None:
                raise Fatal("the first Wine process ended (%s): %s" % (self.keeper.returncode, self.trace_tail()))
            with open(ready, "rb") as f:
                return b"ready" in f.read()

        self.checks.require(wait_until(is_ready, PREFIX_READY_S), "a fresh prefix is made and ready", self.trace_tail())
        # The services must write where the reader looks: services.exe's
        # standard error is the trace file when the keeper started the server.
        services = wait_until(lambda: self.processes("services.exe"), 60)
        target = [os.readlink("/proc/%d/fd/2" % p) for p in services or [] if os.path.exists("/proc/%d/fd/2" % p)]
        self.checks.require(
            target == [os.path.realpath(self.trace_file)],
            "services.exe of the prefix writes its trace to the trace file",
            "services %s write to %s" % (services, target),
        )
        print("# prefix ready in %.1f s: %s" % (time.monotonic() - t0, self.path), flush=True)

    def processes(self, name):
        """Linux ids of the prefix's processes whose command line holds name (any letter case)."""
        found = []
        want = ("WINEPREFIX=" + self.path).encode()
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read()
                if name.lower().encode() not in cmdline.lower():
                    continue
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if want not in f.read().split(b"\0"):
                        continue
            except OSError:
                continue
            found.append(int(pid))
        return found

    def run(self, args, stdin_text=None, timeout=120, trace=False):
        """A Wine program run to its end. With trace, its events are in .events."""
        t0 = time.monotonic()
        err_path = None
        if trace:
            self.console_runs += 1
            err_path = "%s.console%d.txt" % (self.path, self.console_runs)
        err_file = open(err_path, "wb") if err_path else subprocess.PIPE
        try:
            p = subprocess.run(
                [self.wine] + args,
                input=stdin_text.encode() if stdin_text is not None else None,
                stdin=None if stdin_text is not None else subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=err_file,
                env=self.env(TRACE_DEBUG if trace else QUIET_DEBUG),
                timeout=timeout,
            )
            rc, out, err = p.returncode, p.stdout, p.stderr or b""
        except subprocess.TimeoutExpired as e:
            rc, out, err = None, e.stdout or b"", b"timed out after %d s" % timeout
        finally:
            if err_path:
                err_file.close()
        r = Result(rc, out.decode("utf-8", "replace").replace("\r\n", "\n"), "", time.monotonic() - t0)
        if err_path:
            r.trace = winetrace.parse_file(err_path)
            with open(err_path, "rb") as f:
                r.err = f.read().decode("utf-8", "replace")
        else:
            r.err = err.decode("utf-8", "replace")
        return r

    def sc_query(self):
        """(state, checkpoint, wait hint in ms, seconds the query took), or None without the service."""
        r = self.run(["sc", "query", SERVICE], timeout=60)
        return parse_sc_status(r.out, r.seconds) if r.rc == 0 else None

    def reg_values(self, key):
        """{name: (type, text)} of a registry key, or None when it does not exist."""
        r = self.run(["reg", "query", key], timeout=60)
        if r.rc != 0:
            return None
        values = {}
        for line in r.out.splitlines():
            m = re.match(r"^    (.+?)    (REG_[A-Z_]+)    ?(.*)$", line)
            if m:
                values[m.group(1)] = (m.group(2), m.group(3))
        return values

    def trace(self):
        return winetrace.parse_file(self.trace_file)

    def trace_tail(self, lines=30):
        try:
            with open(self.trace_file, "rb") as f:
                return "\n".join(f.read().decode("utf-8", "replace").splitlines()[-lines:])
        except OSError:
            return ""

    def stop(self):
        """Ends every process of the prefix and waits for its wineserver."""
        if self.keeper is None:
            return
        try:
            self.keeper.stdin.close()  # the pause ends
        except OSError:
            pass
        env = self.env()
        subprocess.run([self.wineserver, "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            subprocess.run([self.wineserver, "-w"], env=env, timeout=60)
            self.keeper.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.keeper.pid, signal.SIGKILL)
        self.keeper = None


def parse_sc_status(text, seconds=0.0):
    m = re.search(r"STATE\s*:\s*(\d+)", text)
    if not m:
        return None
    cp = re.search(r"CHECKPOINT\s*:\s*0x([0-9a-fA-F]+)", text)
    hint = re.search(r"WAIT_HINT\s*:\s*0x([0-9a-fA-F]+)", text)
    return (int(m.group(1)), int(cp.group(1), 16) if cp else 0, int(hint.group(1), 16) if hint else 0, seconds)


# ---------------------------------------------------------------- the controller stand-in


def record_line(index, severity, date, sequence, message):
    """A record in the controller's table layout, as the Linux tests make them."""
    return "%d,%s,Active,System,%s,%d,0x0000%d,%s,False" % (index, severity, date, sequence, 1000 + sequence, message)


def without_index(line):
    return line[line.index(",") + 1 :]


def event_text(line):
    """The record event's string: "ZOLTDate : DATE", a line feed, the record."""
    date = line.split(",")[4]
    return "ZOLTDate : " + date + "\n" + without_index(line)


def record_data_size(line, state_key="readlog -a#main"):
    """The raw data of a record event whose string holds the record: tag, command, length."""
    record = without_index(line)
    return len(("ZOLT-RECORD\n%s\n%d\n" % (state_key, len(record.encode()))).encode())


class Sim:
    """zolt-controller-sim on 127.0.0.1 with its default Ed25519 host key, which
    the Windows build's libssh2 takes since it stands on OpenSSL."""

    def __init__(self, program, work, name, port=0, host_key="host_key"):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir, exist_ok=True)
        self.table = os.path.join(work, "table.csv")  # shared by the stand-ins of one run
        self.known_hosts = os.path.join(self.dir, "known_hosts")
        self.record_file = os.path.join(self.dir, "record.txt")
        if not os.path.exists(self.table):
            self.write_table([])
        args = [program, "--listen", "127.0.0.1:%d" % port, "--host-key", os.path.join(work, host_key),
                "--known-hosts-out", self.known_hosts, "--user", USER,
                "--password", PASSWORD, "--table", self.table]
        with open(self.record_file, "wb") as err:
            self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode().strip()
        if ":" not in line:
            raise Fatal("the controller stand-in did not start: %r %s" % (line, self.record()))
        self.port = int(line.rsplit(":", 1)[1])

    def write_table(self, records_newest_first):
        # Replaced whole, so that a read never sees half a table.
        tmp = self.table + ".tmp"
        with open(tmp, "w") as f:
            f.write(TITLE + "\n" + "".join(r + "\n" for r in records_newest_first))
        os.replace(tmp, self.table)

    def record(self):
        with open(self.record_file, errors="replace") as f:
            return f.read()

    def count(self, text):
        return self.record().count(text)

    def stop(self):
        end_process(self.process, 10)


def end_process(process, timeout):
    """SIGTERM, then SIGKILL after timeout seconds."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# ---------------------------------------------------------------- shared checks


class Run:
    """One prefix with the program installed at install_dir (a C:\\ path)."""

    def __init__(self, prefix, checks, install_dir):
        self.prefix = prefix
        self.checks = checks
        self.install_dir = install_dir
        self.exe = install_dir + "\\bin\\zolt-eventlogger.exe"
        self.seen = 0  # events of the trace already looked at

    def local(self, *parts):
        return self.prefix.drive_c("\\".join((self.install_dir,) + parts))

    def program(self, args, stdin_text=None):
        return self.prefix.run([self.exe] + args, stdin_text=stdin_text, trace=True)

    def service_processes(self):
        return self.prefix.processes("zolt-eventlogger.exe")

    def events(self):
        return self.prefix.trace().of_source(SERVICE)

    def mark(self):
        """Later waits and checks look only at events written after this."""
        self.seen = len(self.events())

    def new_events(self):
        return self.events()[self.seen :]

    def wait_events(self, condition, what, timeout=EVENTS_S, service_runs=True):
        """The events since the mark once condition(events) holds, or a failed check."""

        def ready():
            events = self.new_events()
            if condition(events):
                return events or [None]
            if service_runs and not self.service_processes():
                raise Fatal("the service's process is gone (sc query may still say RUNNING)")
            return None

        try:
            found = wait_until(ready, timeout, 0.5)
        except Fatal as e:
            self.checks.check(False, what, str(e) + "\n" + self.diagnostics())
            raise
        if not self.checks.check(found is not None, what, "events so far: %s\n%s" % (
                describe(self.new_events()), self.diagnostics())):
            raise Fatal(what)
        return [e for e in found if e is not None]

    def poll_ends(self):
        """Polls finished so far, by the diagnostic log."""
        text = ""
        for name in ("eventlogger.2.txt", "eventlogger.1.txt", "eventlogger.txt"):
            path = self.local("log", name)
            if os.path.exists(path):
                text += read(path)
        return text.count(POLL_END_LINE)

    def wait_polls(self, count, what):
        """Waits until count more polls have finished."""
        target = self.poll_ends() + count

        def done():
            if not self.service_processes():
                raise Fatal("the service's process is gone")
            return self.poll_ends() >= target

        try:
            ok = wait_until(done, EVENTS_S, 0.5)
        except Fatal as e:
            ok = False
            what += " (%s)" % e
        self.checks.require(ok, what, self.diagnostics())

    def diagnostics(self):
        log = self.local("log", "eventlogger.txt")
        text = ""
        if os.path.exists(log):
            with open(log, errors="replace") as f:
                text = "\n".join(f.read().splitlines()[-25:])
        return "--- trace (end):\n%s\n--- diagnostic log (end):\n%s" % (self.prefix.trace_tail(15), text)

    def check_installed(self):
        c = self.checks
        service = self.prefix.reg_values(SERVICE_KEY)
        c.require(service is not None, "the service's registry key exists: " + SERVICE_KEY)
        c.equal(service.get("Description"), ("REG_SZ", DESCRIPTION), "the service has its description")
        c.equal(service.get("ImagePath"), ("REG_SZ", '"%s"' % self.exe), "the service runs the installed file, quoted")
        c.equal(service.get("Start"), ("REG_DWORD", "0x2"), "the service starts automatically")
        c.equal(service.get("ObjectName"), ("REG_SZ", "LocalSystem"), "the service runs as LocalSystem")
        source = self.prefix.reg_values(SOURCE_KEY)
        c.require(source is not None, "the event source's registry key exists: " + SOURCE_KEY)
        c.equal(source.get("EventMessageFile"), ("REG_SZ", self.exe), "the event source's message file is the program")
        c.check(source.get("TypesSupported") == ("REG_DWORD", "0x7"), "the event source supports error, warning and "
                "information (TypesSupported 7)", "values: %r" % source)
        state = self.prefix.sc_query()
        c.check(state is not None and state[0] == SERVICE_STOPPED, "the installed service is stopped", repr(state))

    def check_uninstalled(self):
        c = self.checks
        c.check(self.prefix.reg_values(SERVICE_KEY) is None, "the service's registry key is gone")
        c.check(self.prefix.reg_values(SOURCE_KEY) is None, "the event source's registry key is gone")
        c.check(self.prefix.sc_query() is None, "sc query no longer knows the service")
        c.check(wait_until(lambda: not self.service_processes(), PROCESS_END_S) is not None,
                "no process of the program is left")

    def start_service(self):
        self.mark()
        r = self.prefix.run(["sc", "start", SERVICE], timeout=60)
        self.checks.require(r.rc == 0, "sc start " + SERVICE, repr(r))
        t0 = time.monotonic()

        def running():
            s = self.prefix.sc_query()
            if s and s[0] == SERVICE_STOPPED:
                raise Fatal("the service stopped while starting")
            return s and s[0] == SERVICE_RUNNING

        try:
            ok = wait_until(running, START_S)
        except Fatal as e:
            ok, why = False, str(e)
        else:
            why = "not running after %d s" % START_S
        self.checks.require(ok, "the service runs", why + "\n" + self.diagnostics())
        print("# running %.1f s after sc start" % (time.monotonic() - t0), flush=True)
        started = self.wait_events(lambda es: any(e.event_id == EV_SERVICE_STARTED for e in es),
                                   "the service reports its start")
        e = next(e for e in started if e.event_id == EV_SERVICE_STARTED)
        self.checks.check(e.type == winetrace.EVENTLOG_INFORMATION_TYPE and e.texts() == [SERVICE],
                          "the start event is information with the service's name", describe([e]))

    def stop_service(self):
        """sc stop; the stop must finish within the wait hints it gives, and the process end."""
        c = self.checks
        self.mark()
        t0 = time.monotonic()
        r = self.prefix.run(["sc", "stop", SERVICE], timeout=60)
        # Wine's sc fails without a word now and then while the service runs
        # (seen once in many runs); the stop is asked again, a few times, and
        # every answer is kept in the check's text.
        answers = [r]
        while r.rc != 0 and len(answers) < 4:
            time.sleep(1)
            r = self.prefix.run(["sc", "stop", SERVICE], timeout=60)
            answers.append(r)
        c.require(r.rc == 0, "sc stop " + SERVICE, repr(answers))
        first = parse_sc_status(r.out, r.seconds)
        observed = [(0.0, first)] if first else []

        def stopped():
            s = self.prefix.sc_query()
            if s:
                observed.append((time.monotonic() - t0, s))
            return s and s[0] == SERVICE_STOPPED

        ok = wait_until(stopped, STOP_S, 0.1)
        took = time.monotonic() - t0
        c.require(ok, "the service stops", "states seen: %s" % observed)
        # Each pending status must be followed by progress within its wait
        # hint: allowed is the hint plus what two queries took (a status is
        # seen only as often as a query ends).
        slack = 1.0 + 2 * max([s[3] for _, s in observed] + [r.seconds])
        late = []
        since, last = None, None
        for t, s in observed:
            key = s[:3]
            if key != last:
                if last is not None and last[0] == SERVICE_STOP_PENDING and t - since > last[2] / 1000 + slack:
                    late.append("%s for %.1f s" % (last, t - since))
                since, last = t, key
        pending = [s for _, s in observed if s[0] == SERVICE_STOP_PENDING]
        c.check(all(s[2] > 0 for s in pending), "the stop reports a wait hint", "%s" % observed)
        c.check(not late, "the stop progresses within its wait hint (%.1f s in all)" % took, "; ".join(late))
        c.check(wait_until(lambda: not self.service_processes(), PROCESS_END_S) is not None,
                "the service's process ends")
        stops = [e for e in self.new_events() if e.event_id == EV_SERVICE_STOPPED]
        c.check(len(stops) == 1 and stops[0].type == winetrace.EVENTLOG_INFORMATION_TYPE and
                stops[0].texts() == [SERVICE], "the stop writes one stop event with the service's name",
                describe(self.new_events()))


def describe(events):
    return "; ".join("0x%08X type %d %r%s" % (e.event_id, e.type, e.texts(), " (cut)" if any(
        s.cut for s in e.strings) else "") for e in events) or "none"


def copy_layout(layout, target):
    for part in ("bin", "conf", "PersistentData"):
        src = os.path.join(layout, part)
        if not os.path.isdir(src):
            raise Fatal("the layout has no %s/: %s" % (part, layout))
        shutil.copytree(src, os.path.join(target, part), dirs_exist_ok=True)


def write(path, text):
    with open(path, "w", newline="") as f:
        f.write(text)


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------- the program


def program_part(checks, work, exe, sim_program):
    """The program against the controller stand-in, in one prefix."""
    layout = os.path.dirname(os.path.dirname(os.path.abspath(exe)))
    prefix = Prefix(os.path.join(work, "prefix"), checks)
    sims = []
    try:
        prefix.start()
        # Blanks in the path: the registered command line must quote it.
        run = Run(prefix, checks, "C:\\Program Files\\ZOLT Event Logger")
        copy_layout(layout, run.local())
        sim = Sim(sim_program, work, "sim1")
        sims.append(sim)
        conf = run.local("conf")
        write(os.path.join(conf, "log.yml"),
              "queueSiz: 1024\nfile: ../log/eventlogger\nsiz: 10485760\nnum: 2\nlevel: debug\n")
        # An id names the entry's state key: "readlog -a#main".
        write(os.path.join(conf, "command.yml"),
              '- command: readlog -a\n  options:\n    severity: "E,W,I"\n    id: main\n')

        def server_yml(interval):
            write(os.path.join(conf, "server.yml"),
                  "server: 127.0.0.1\nport: %d\nuser: %s\nintervalSec: %d\n" % (sim.port, USER, interval))

        def set_interval(interval):
            path = os.path.join(conf, "server.yml")
            text, n = re.subn(r"(?m)^intervalSec: *\d+", "intervalSec: %d" % interval, read(path))
            checks.require(n == 1, "server.yml holds intervalSec", text)
            write(path, text)

        def set_password(password):
            r = run.program(["-password", "-"], stdin_text=password + "\n")
            checks.require(r.rc == 0 and r.out == "password reset start.\npassword reset OK.\n",
                           "-password - stores the password read from standard input", repr(r))
            text = read(os.path.join(conf, "server.yml"))
            checks.check("passwordplain" not in text and re.search(r"(?m)^password: *\S", text)
                         and password not in text, "server.yml holds the password encrypted only", text)
            checks.check(not r.trace.events, "-password writes no event", describe(r.trace.events))

        server_yml(INTERVAL)
        write(os.path.join(conf, "known_hosts"), read(sim.known_hosts))

        # Install.
        r = run.program(["-install"])
        checks.require(r.rc == 0 and r.out == SERVICE + " is installed.\n", "-install", repr(r))
        checks.check(not r.trace.events, "-install writes no event", describe(r.trace.events))
        run.check_installed()
        r = run.program(["-install"])
        checks.check(r.rc == 49 and "CreateService failed" in r.out and "0x00000431" in r.out,
                     "a second -install fails with ERROR_SERVICE_EXISTS (exit status 49)", repr(r))
        # A fresh installation with the password in clear: no key container
        # yet, which the check says, and it does not try to log in.
        if os.path.isfile(run.local("bin", "zolt-check.exe")):
            with open(os.path.join(conf, "server.yml"), "a") as f:
                f.write("passwordplain: %s\n" % PASSWORD)
            r = prefix.run([run.install_dir + "\\bin\\zolt-check.exe"], timeout=120)
            checks.check(r.rc == 0 and "server.yml: ok" in r.out and "does not exist yet" in r.out and
                         "not connecting: no key container" in r.out and "[127.0.0.1]:%d is listed" % sim.port in r.out
                         and sim.count("connection from") == 0,
                         "zolt-check.exe on a fresh installation says the key container comes later", repr(r))
            server_yml(INTERVAL)
        set_password(PASSWORD)

        # The first poll copies the table, oldest record first.
        old = record_line(3, "Error", "2024-05-01 10:00:01", 101, "Fan 1 failed")
        mid = record_line(2, "Warning", "2024-05-01 10:00:02", 102, "Temperature high")
        new = record_line(1, "Info", "2024-05-01 10:00:03", 103, "Fan 1 recovered")
        sim.write_table([new, mid, old])

        # The settings check of the Windows layout, with its dry run.
        check_exe = run.install_dir + "\\bin\\zolt-check.exe"
        if os.path.isfile(run.local("bin", "zolt-check.exe")):
            r = prefix.run([check_exe], timeout=120)
            checks.check(r.rc == 0 and "server.yml: ok" in r.out and "readlog -a: 3 records: 3 new" in r.out,
                         "zolt-check.exe passes the settings and its dry run sees the three records", repr(r))
            good = read(os.path.join(conf, "server.yml"))
            write(os.path.join(conf, "server.yml"), re.sub(r"(?m)^port: *\d+", "port: 70000", good))
            r = prefix.run([check_exe, "--no-connect"], timeout=120)
            checks.check(r.rc == 1 and "port: 70000 is out of range 0-65535" in r.out,
                         "zolt-check.exe finds port 70000 out of range", repr(r))
            write(os.path.join(conf, "server.yml"), good)
            os.rename(os.path.join(conf, "known_hosts"), os.path.join(conf, "known_hosts.kept"))
            r = prefix.run([check_exe, "--no-connect"], timeout=120)
            checks.check(r.rc == 1 and "to record its key: ssh-keyscan -p %d 127.0.0.1 >> " % sim.port in r.out and
                         "known_hosts" in r.out, "zolt-check.exe gives the key-scan line for a missing known_hosts",
                         repr(r))
            os.rename(os.path.join(conf, "known_hosts.kept"), os.path.join(conf, "known_hosts"))
            r = prefix.run([check_exe, "--status"], timeout=120)
            checks.check(r.rc == 2 and "sc query ZOLTEventloggerV1" in r.err, "zolt-check.exe --status points to sc",
                         repr(r))
            checks.check(not run.service_processes() and prefix.sc_query()[0] == SERVICE_STOPPED,
                         "zolt-check.exe started nothing")
        else:
            checks.check(False, "the layout holds bin\\zolt-check.exe")

        run.start_service()
        copied = []  # the records in the order their events must come

        def check_records(expected, what):
            events = [e for e in run.events() if e.event_id in RECORD_IDS]
            ok = len(events) == len(expected)
            for e, line in zip(events, expected):
                sev = line.split(",")[1]
                want = {"Error": (EV_RECORD_ERROR, 1), "Warning": (EV_RECORD_WARNING, 2), "Info": (EV_RECORD_INFO, 4)}
                ok = ok and (e.event_id, e.type) == want[sev] and e.string_count == 1 and \
                    e.strings[0].matches(event_text(line)) and e.data_size == record_data_size(line)
            checks.check(ok, what, "expected %r, got %s" % ([event_text(x) for x in expected], describe(events)))

        copied += [old, mid, new]
        run.wait_events(lambda es: sum(e.event_id in RECORD_IDS for e in es) >= 3, "the three records arrive")
        check_records(copied, "the records are events in order, oldest first, with type, id, text and data")

        # Two more records; the controller numbers its table afresh.
        rec4 = record_line(2, "Warning", "2024-05-01 10:00:04", 104, "Power supply 2 lost")
        rec5 = record_line(1, "Error", "2024-05-01 10:00:05", 105, "Power supply 2 failed")
        renumbered = [record_line(3, "Info", "2024-05-01 10:00:03", 103, "Fan 1 recovered"),
                      record_line(4, "Warning", "2024-05-01 10:00:02", 102, "Temperature high"),
                      record_line(5, "Error", "2024-05-01 10:00:01", 101, "Fan 1 failed")]
        run.mark()
        sim.write_table([rec5, rec4] + renumbered)
        copied += [rec4, rec5]
        run.wait_events(lambda es: sum(e.event_id in RECORD_IDS for e in es) >= 2, "the two new records arrive")
        # Two more polls see the same table: nothing arrives twice.
        run.wait_polls(2, "the service polls twice more")
        check_records(copied, "only the new records arrived, once each, after the earlier ones")
        errors = [e for e in run.events() if e.type == winetrace.EVENTLOG_ERROR_TYPE and e.event_id not in RECORD_IDS]
        checks.check(not errors, "no error events while polling", describe(errors))
        state = read(run.local("PersistentData", "command.yml")) if os.path.exists(
            run.local("PersistentData", "command.yml")) else ""
        checks.check("readlog -a" in state and without_index(rec5) in state,
                     "the state file holds the newest record", state)

        # A stop, and a start with a long interval: its first poll finds
        # nothing new, and a stop while idle does not wait for the next poll.
        run.stop_service()
        set_interval(60)
        polls = sim.count("exec command=readlog -a")
        run.start_service()
        run.wait_polls(1, "the first poll after the start ends")
        checks.check(sim.count("exec command=readlog -a") > polls, "that poll ran readlog -a")
        check_records(copied, "a restart copies nothing again")
        run.stop_service()
        set_interval(INTERVAL)

        # A wrong password: the login error, no record.
        set_password("wrong-password")
        denied = sim.count("auth password user=%s denied" % USER)
        run.start_service()
        login = run.wait_events(lambda es: any(e.event_id == EV_LOGIN_ERROR for e in es), "a wrong password gives "
                                "the login error event")
        e = next(e for e in login if e.event_id == EV_LOGIN_ERROR)
        checks.check(e.type == 1 and e.string_count == 3 and e.texts()[:2] == ["127.0.0.1", USER] and e.texts()[2],
                     "the login error names the host, the user and the SSH error", describe([e]))
        checks.check(sim.count("auth password user=%s denied" % USER) > denied, "the controller denied the password")
        run.stop_service()
        check_records(copied, "a failed login copies nothing")
        set_password(PASSWORD)

        # Another host key on the same address: the login ends before the password.
        sim.stop()
        sim = Sim(sim_program, work, "sim2", port=sim.port, host_key="other_host_key")
        sims.append(sim)
        run.start_service()
        login = run.wait_events(lambda es: any(e.event_id == EV_LOGIN_ERROR for e in es),
                                "a changed host key gives the login error event")
        e = next(e for e in login if e.event_id == EV_LOGIN_ERROR)
        checks.check(e.string_count == 3 and "host key" in (e.texts()[2] or "").lower(),
                     "the login error says it was the host key", describe([e]))
        checks.check(sim.count("auth password") == 0 and sim.count("exec command=") == 0,
                     "no password was sent to the controller with the other key", sim.record()[-2000:])

        # A start that fails (command.yml missing) is no clean stop: the
        # service stops with 1066 and the code of its event 1000.
        run.stop_service()
        command_yml = os.path.join(conf, "command.yml")
        os.rename(command_yml, command_yml + ".away")
        prefix.run(["sc", "start", SERVICE], timeout=60)
        wait_until(lambda: (prefix.sc_query() or (0,))[0] == SERVICE_STOPPED, START_S)
        q = prefix.run(["sc", "query", SERVICE], timeout=60)
        checks.check(re.search(r"WIN32_EXIT_CODE\s*:\s*1066\b", q.out) and
                     re.search(r"SERVICE_EXIT_CODE\s*:\s*1000\b", q.out),
                     "a failed start stops with exit code 1066 and service exit code 1000", q.out)
        os.rename(command_yml + ".away", command_yml)

        # No controller at all: one connect error per interval.
        sim.stop()
        run.start_service()
        connect = run.wait_events(lambda es: sum(e.event_id == EV_CONNECT_ERROR for e in es) >= 2,
                                  "an unreachable controller gives connect error events")
        connect = [e for e in connect if e.event_id == EV_CONNECT_ERROR]
        checks.check(connect[0].type == 1 and connect[0].texts()[:1] == ["127.0.0.1:%d" % sim.port] and
                     len(connect[0].texts()) == 2 and connect[0].texts()[1],
                     "the connect error names the address and the reason", describe(connect[:1]))
        gap = connect[1].time - connect[0].time if connect[1].time and connect[0].time else 0
        checks.check(gap >= INTERVAL - 0.05, "one connect error per interval, not per pass (%.1f s apart)" % gap)

        # -uninstall of the running service stops it first.
        run.mark()
        r = run.program(["-uninstall"])
        checks.check(r.rc == 0 and re.fullmatch(r"Stopping %s\.+\n%s is stopped\.\n%s is removed\.\n" % (
            (SERVICE,) * 3), r.out), "-uninstall stops the running service and removes it", repr(r))
        stops = [e for e in run.new_events() if e.event_id == EV_SERVICE_STOPPED]
        checks.check(len(stops) == 1, "the service announced its stop", describe(run.new_events()))
        run.check_uninstalled()
        problems = prefix.trace().problems
        checks.check(not problems, "the trace reads without problems", "\n".join(problems[:10]))
    finally:
        for s in sims:
            s.stop()
        prefix.stop()


# ---------------------------------------------------------------- the installer


def installer_part(checks, work, installer, expect_program=True, readme=True):
    """setup.exe /S /D=C:\\ZOLT, then its Uninstall.exe /S, in a prefix of its own."""
    machine = pe_machine(installer)
    # A 32-bit installer "succeeds" under a Wine without its 32-bit part and
    # installs nothing: say so rather than fail on missing files.
    checks.require(machine == 0x8664, "the installer is a 64-bit Windows program (NSIS Target amd64-unicode)",
                   "PE machine %s" % (hex(machine) if machine else "none: not a Windows program"))
    prefix = Prefix(os.path.join(work, "prefix-installer"), checks)
    try:
        prefix.start()
        shutil.copy(installer, prefix.drive_c("C:\\setup.exe"))
        run = Run(prefix, checks, "C:\\ZOLT")
        r = prefix.run(["C:\\setup.exe", "/S", "/D=C:\\ZOLT"], timeout=300)
        checks.require(r.rc == 0, "the installer runs silently", repr(r))
        for part in ("bin\\zolt-eventlogger.exe", "conf\\server.yml", "conf\\command.yml", "conf\\log.yml",
                     "Uninstall.exe") + (("readme.txt", "bin\\zolt-check.exe") if readme else ()):
            checks.check(os.path.isfile(run.local(*part.split("\\"))), "the installer put " + part)
        if readme:
            # The samples the installer put speak of Windows, with Windows line ends.
            sample = read_bytes(run.local("conf", "server.yml"))
            checks.check(b"chmod" not in sample and b"Run as administrator" in sample and b"\n" not in
                         sample.replace(b"\r\n", b""), "conf\\server.yml is the Windows sample, CR LF")
        checks.check(os.path.isdir(run.local("PersistentData")), "the installer made PersistentData\\")
        run.check_installed()

        # What the administrator and the service made must stay.
        write(run.local("conf", "known_hosts"), "[127.0.0.1]:22 ecdsa-sha2-nistp256 AAAA\n")
        write(run.local("PersistentData", "command.yml"), "readlog -a:\n  lastrecord: x\n")
        conf_before = sorted(os.listdir(run.local("conf")))
        r = prefix.run(["C:\\ZOLT\\Uninstall.exe", "/S"], timeout=300)
        checks.require(r.rc == 0, "the uninstaller runs silently", repr(r))
        # The uninstaller runs a copy of itself and returns at once.
        done = wait_until(lambda: not os.path.exists(run.local("Uninstall.exe")) and
                          prefix.reg_values(SERVICE_KEY) is None, 120, 0.5)
        checks.check(done is not None, "the uninstaller finishes")
        run.check_uninstalled()
        left = sorted(os.listdir(run.local())) if os.path.isdir(run.local()) else []
        checks.equal(left, ["PersistentData", "conf"], "only conf\\ and PersistentData\\ remain")
        checks.equal(sorted(os.listdir(run.local("conf"))) if "conf" in left else [], conf_before,
                     "conf\\ keeps every file, the administrator's own too")
        checks.check(os.path.isfile(run.local("PersistentData", "command.yml")), "the state file remains")
    finally:
        prefix.stop()


def upgrade_part(checks, work, old_installer, new_installer, new_exe=None):
    """An installation of old_installer, its service running, upgraded by new_installer; then
    new_installer once more over itself with the service stopped."""
    prefix = Prefix(os.path.join(work, "prefix-upgrade"), checks)
    try:
        prefix.start()
        for name, path in (("old.exe", old_installer), ("new.exe", new_installer)):
            shutil.copy(path, prefix.drive_c("C:\\" + name))
        # Blanks in the folder: it is taken from the installed version, not given again.
        run = Run(prefix, checks, "C:\\Program Files\\ZOLT Upgrade")
        # One argument with blanks: Wine quotes it whole on the command line,
        # "/D=C:\Program Files\ZOLT Upgrade", as a Windows shell does.
        r = prefix.run(["C:\\old.exe", "/S", "/D=" + run.install_dir], timeout=300)
        checks.require(r.rc == 0, "the older installer installs", repr(r))
        checks.require(os.path.isfile(run.local("bin", "zolt-eventlogger.exe")),
                       "a quoted /D= folder with blanks is taken", "nothing in " + run.local())
        old_version = (prefix.reg_values(UNINSTALL_KEY) or {}).get("DisplayVersion")

        # The administrator's settings and the service's state, which the upgrade must keep.
        with socket.socket() as s:  # a loopback port nobody listens on: the service stays up, idle
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        server_yml = "server: 127.0.0.1\r\nport: %d\r\nuser: %s\r\npasswordplain: x\r\nintervalSec: 600\r\n" % (
            port, USER)
        write(run.local("conf", "server.yml"), server_yml)
        state = "readlog -a:\n  options:\n    lastrecord: kept\n"
        write(run.local("PersistentData", "command.yml"), state)
        # A registration left half done: the event source is missing.
        prefix.run(["reg", "delete", SOURCE_KEY, "/f"], timeout=60)
        run.start_service()
        old_process = run.service_processes()

        run.mark()
        r = prefix.run(["C:\\new.exe", "/S"], timeout=300)
        checks.check(r.rc == 0, "the newer installer over the running installation exits 0", repr(r))
        stops = [e for e in run.new_events() if e.event_id == EV_SERVICE_STOPPED]
        checks.check(len(stops) == 1, "the upgrade stopped the running service", describe(run.new_events()))
        checks.check(not set(old_process) & set(run.service_processes()), "the old service process has ended",
                     "before %s, now %s" % (old_process, run.service_processes()))
        if new_exe:
            with open(new_exe, "rb") as a, open(run.local("bin", "zolt-eventlogger.exe"), "rb") as b:
                checks.check(a.read() == b.read(), "the program file is the newer one")
        checks.equal(read_bytes(run.local("conf", "server.yml")), server_yml.encode(), "conf\\server.yml is left as it was")
        checks.equal(read_bytes(run.local("PersistentData", "command.yml")), state.encode(), "the state file is left as it was")
        versions = prefix.reg_values(UNINSTALL_KEY) or {}
        new_version = versions.get("DisplayVersion")
        checks.check(new_version is not None and new_version != old_version,
                     "DisplayVersion names the newer version", "%r, was %r" % (new_version, old_version))
        checks.equal(versions.get("InstallLocation"), ("REG_SZ", run.install_dir),
                     "the upgrade went to the installed folder")
        source = prefix.reg_values(SOURCE_KEY) or {}
        checks.check(source.get("EventMessageFile") == ("REG_SZ", run.exe) and
                     source.get("TypesSupported") == ("REG_DWORD", "0x7"),
                     "the missing event source is registered again", repr(source))
        service = prefix.reg_values(SERVICE_KEY) or {}
        checks.equal(service.get("ImagePath"), ("REG_SZ", '"%s"' % run.exe), "the service runs the installed file")
        events = run.wait_events(lambda es: any(e.event_id == EV_SERVICE_STARTED for e in es),
                                 "the service that was running is started again")
        ids = [e.event_id for e in events]
        checks.check(EV_SERVICE_STOPPED in ids and ids.index(EV_SERVICE_STOPPED) < ids.index(EV_SERVICE_STARTED),
                     "it started after it had stopped", describe(events))
        state_now = wait_until(lambda: (prefix.sc_query() or (0,))[0] == SERVICE_RUNNING, START_S)
        checks.check(state_now, "the service runs after the upgrade")

        # The same installer again, with the service stopped: it stays stopped.
        run.stop_service()
        run.mark()
        r = prefix.run(["C:\\new.exe", "/S"], timeout=300)
        checks.check(r.rc == 0, "the installer over its own version exits 0", repr(r))
        checks.check(not [e for e in run.new_events() if e.event_id == EV_SERVICE_STARTED] and
                     (prefix.sc_query() or (0,))[0] == SERVICE_STOPPED, "a stopped service is not started",
                     describe(run.new_events()))
        checks.equal(read_bytes(run.local("conf", "server.yml")), server_yml.encode(), "conf\\server.yml is still as it was")

        # A start that fails on a setting says what is wrong in plain words:
        # event 1000 as it always was, then 1010 with the settings check's finding.
        write(run.local("conf", "server.yml"), server_yml.replace("port: %d" % port, "port: 70000"))
        run.mark()
        prefix.run(["sc", "start", SERVICE], timeout=60)
        failed = run.wait_events(lambda es: any(e.event_id == EV_CONFIG_FINDINGS for e in es),
                                 "a start with port 70000 writes what the settings check finds", service_runs=False)
        read_error = [e for e in failed if e.event_id == EV_CONFIG_READ_ERROR]
        findings = [e for e in failed if e.event_id == EV_CONFIG_FINDINGS]
        checks.check(len(read_error) == 1 and read_error[0].texts()[1:] == ["port Setting value is invalid."],
                     "event 1000 keeps its text", describe(failed))
        checks.check(len(findings) == 1 and findings[0].type == winetrace.EVENTLOG_ERROR_TYPE and
                     findings[0].texts()[1:] == ["port: 70000 is out of range 0-65535"] and
                     findings[0].texts()[0] == read_error[0].texts()[0],
                     "event 1010 names the file and the value with its range", describe(failed))
    finally:
        prefix.stop()


# ---------------------------------------------------------------- the self-check


# What probe_service.cpp writes after its start event, as the trace must give it back.
PROBE_EVENTS = [
    (1, 0, 0xC000012C, ["ZOLTDate : 2024-05-01 10:00:01\nError,Active,System,2024-05-01 10:00:01,101,0x00001101,"
                        "Fan 1 failed,False"], 26),
    (2, 3, 0x800000C8, ["line1\r\nline2", ""], 0),
    (4, 0, 0x40000064, ["\u65e5\u672c\u8a9e \u00e9 \U0001F600 tab\there \"q\" back\\slash esc\x1b"], 3),
    (4, 0, 0x40000001, ["0123456789" * 40], 0),
    (0, 0, 0x40000002, [], 0),
    (8, 0, 0x40000003, ["a", "b", "c"], 0),
]


def build_selfcheck(work):
    """The probe as DIR/bin/zolt-eventlogger.exe in a layout, and the stand-in installer of that layout."""
    layout = os.path.join(work, "layout")
    for part in ("bin", "conf", "PersistentData"):
        os.makedirs(os.path.join(layout, part), exist_ok=True)
    for name in ("server.yml", "command.yml", "log.yml"):
        write(os.path.join(layout, "conf", name), "# self-check\n")
    exe = os.path.join(layout, "bin", "zolt-eventlogger.exe")
    subprocess.run(["x86_64-w64-mingw32-g++-posix", "-municode", "-static", "-O1", "-o", exe,
                    os.path.join(HERE, "selfcheck", "probe_service.cpp")], check=True)
    setup = os.path.join(work, "setup.exe")
    subprocess.run(["makensis", "-V2", "-DLAYOUT=" + layout, "-DOUTFILE=" + setup,
                    os.path.join(HERE, "selfcheck", "contract_installer.nsi")], check=True)
    return exe, setup


def selfcheck_part(checks, work, exe):
    prefix = Prefix(os.path.join(work, "prefix"), checks)
    try:
        prefix.start()
        run = Run(prefix, checks, "C:\\Program Files\\ZOLT Event Logger")
        copy_layout(os.path.dirname(os.path.dirname(exe)), run.local())
        r = run.program(["-install"])
        checks.require(r.rc == 0 and r.out == SERVICE + " is installed.\n", "-install of the probe", repr(r))
        run.check_installed()
        run.start_service()
        events = run.wait_events(lambda es: len(es) >= 1 + len(PROBE_EVENTS), "the probe's events arrive")
        got = [(e.type, e.category, e.event_id, [s.text for s in e.strings], e.data_size) for e in events[1:]]
        want = [(t, c, i, s, d) for t, c, i, s, d in PROBE_EVENTS]
        long_string = events[4].strings[0] if len(events) > 4 else None
        want[3] = (4, 0, 0x40000001, [long_string.text if long_string else None], 0)
        checks.equal(got, want, "the trace gives back every event as written")
        checks.check(long_string is not None and long_string.cut and long_string.matches("0123456789" * 40) and
                     not long_string.matches("1" + "0123456789" * 40), "a long string is seen cut and matched as a prefix")
        run.stop_service()
        r = run.program(["-uninstall"])
        checks.check(r.rc == 0, "-uninstall of the probe", repr(r))
        run.check_uninstalled()
        checks.check(not prefix.trace().problems, "the trace reads without problems", repr(prefix.trace().problems))
        shutil.copy(prefix.trace_file, os.path.join(work, "selfcheck-trace.txt"))
    finally:
        prefix.stop()


# ---------------------------------------------------------------- main



# ---------------------------------------------------------------- compatibility

COMPAT_USER, COMPAT_PASSWORD = "zoltcompat", "compat-Secret1"
# Each poll's first line in the diagnostic log at level debug.
POLL_START = "connect start 127.0.0.1:"
COMPAT_KEX = ("curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
              "ecdh-sha2-nistp521,diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,"
              "diffie-hellman-group18-sha512,diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,"
              "diffie-hellman-group1-sha1")
# As tests/compat/compat_test.cpp: (name, server, key types, sshd_config lines,
# how known_hosts is written: pub, keyscan or keyscan-rsa, the third text of
# event 2100 or None when the table is copied).
COMPAT_PEERS = [
    ("OpenSSH modern only", "sshd", "ed25519",
     ["KexAlgorithms curve25519-sha256", "HostKeyAlgorithms ssh-ed25519", "Ciphers aes256-gcm@openssh.com",
      "MACs hmac-sha2-256-etm@openssh.com"], "keyscan", None),
    ("OpenSSH RSA only", "sshd", "rsa", [], "keyscan", None),
    ("OpenSSH ECDSA P-384", "sshd", "ecdsa384", [], "pub", None),
    ("OpenSSH ECDSA P-521", "sshd", "ecdsa521", [], "pub", None),
    ("OpenSSH legacy only", "sshd", "rsa",
     ["KexAlgorithms diffie-hellman-group14-sha1", "HostKeyAlgorithms ssh-rsa", "Ciphers aes128-cbc",
      "MACs hmac-sha1"], "pub", None),
    ("OpenSSH with three keys, known_hosts of the RSA one", "sshd", "ed25519,ecdsa256,rsa", [], "keyscan-rsa", None),
    ("OpenSSH with no key exchange in common", "sshd", "ed25519", ["KexAlgorithms diffie-hellman-group-exchange-sha1"],
     "pub", "Unable to exchange encryption keys: no key exchange algorithm in common: the controller offers "
     "diffie-hellman-group-exchange-sha1; this program speaks " + COMPAT_KEX),
    ("dropbear RSA", "dropbear", "rsa", [], "pub", None),
    ("dropbear ECDSA", "dropbear", "ecdsa256", [], "pub", None),
    ("dropbear Ed25519", "dropbear", "ed25519", [], "pub", None),
]


class Peer:
    """A real SSH server through bench/sshd_controller.sh, serving one table."""

    def __init__(self, script, work, name, table, server, key_types, options):
        self.log = os.path.join(work, name + ".log")
        args = ["bash", script, "--table", table, "--user", COMPAT_USER, "--password", COMPAT_PASSWORD,
                "--server", server, "--key-type", key_types]
        for o in options:
            args += ["--sshd-option", o]
        with open(self.log, "wb") as err:
            self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL)
        # The script prints both lines once the server listens, or ends.
        where = self.process.stdout.readline().decode().strip()
        self.known_hosts_line = self.process.stdout.readline().decode().strip()
        if ":" not in where or not self.known_hosts_line:
            self.stop()
            raise Fatal("the %s server did not start: %s" % (server, read(self.log)))
        self.port = int(where.rsplit(":", 1)[1])

    def stop(self):
        end_process(self.process, 20)


def compat_part(checks, work, exe, script):
    """The program against real OpenSSH and dropbear servers, one after the other, in one prefix."""
    if os.geteuid() != 0:
        print("# part compat skipped: its servers run in private mount namespaces, which needs root", flush=True)
        return
    layout = os.path.dirname(os.path.dirname(os.path.abspath(exe)))
    prefix = Prefix(os.path.join(work, "prefix"), checks)
    tables = tempfile.mkdtemp(prefix="zolt-wine-compat-")
    # The servers' user is not root: the tables must be open to it.
    os.chmod(tables, 0o755)
    try:
        prefix.start()
        run = Run(prefix, checks, "C:\\ZOLT")
        copy_layout(layout, run.local())
        conf = run.local("conf")
        write(os.path.join(conf, "log.yml"),
              "queueSiz: 1024\nfile: ../log/eventlogger\nsiz: 10485760\nnum: 2\nlevel: debug\n")
        write(os.path.join(conf, "command.yml"), '- command: readlog -a\n  options:\n    severity: "E,W,I"\n')
        server_yml = os.path.join(conf, "server.yml")
        write(server_yml, "server: 127.0.0.1\nport: 22\nuser: %s\nintervalSec: %d\n" % (COMPAT_USER, INTERVAL))
        r = run.program(["-install"])
        checks.require(r.rc == 0, "-install", repr(r))
        r = run.program(["-password", "-"], stdin_text=COMPAT_PASSWORD + "\n")
        checks.require(r.rc == 0, "-password - stores the servers' password", repr(r))
        password = re.search(r"(?m)^password: *\S.*$", read(server_yml)).group(0)

        def log_count(text):
            return sum(read(run.local("log", f)).count(text) for f in ("eventlogger.2.txt", "eventlogger.1.txt",
                                                                       "eventlogger.txt")
                       if os.path.exists(run.local("log", f)))
        for n, (name, server, key_types, options, trust, failure) in enumerate(COMPAT_PEERS):
            # A table of its own per server: records no earlier one had.
            table = os.path.join(tables, "table%d" % n)
            out = subprocess.run(["bash", os.path.join(os.path.dirname(script), "table.sh"), "3", str(100 * n + 1)],
                                 capture_output=True, check=True).stdout
            with open(table, "wb") as f:
                f.write(out)
            os.chmod(table, 0o644)
            peer = Peer(script, work, "peer%d" % n, table, server, key_types, options)
            try:
                known = peer.known_hosts_line + "\n"
                if trust != "pub":
                    scan = ["ssh-keyscan", "-p", str(peer.port)] + (["-t", "rsa"] if trust == "keyscan-rsa" else [])
                    known = subprocess.run(scan + ["127.0.0.1"], capture_output=True, timeout=60).stdout.decode()
                write(os.path.join(conf, "known_hosts"), known)
                write(server_yml, "server: 127.0.0.1\nport: %d\nuser: %s\n%s\nintervalSec: %d\n" % (
                    peer.port, COMPAT_USER, password, INTERVAL))
                polls = log_count(POLL_START)
                run.start_service()
                if failure:
                    found = run.wait_events(lambda es: any(e.event_id == EV_LOGIN_ERROR for e in es),
                                            name + ": event 2100")
                    e = next(e for e in found if e.event_id == EV_LOGIN_ERROR)
                    checks.check(len(e.strings) == 3 and e.strings[2].matches(failure),
                                 name + ": event 2100 names the list with nothing in common", describe([e]))
                else:
                    run.wait_events(lambda es: sum(e.event_id in RECORD_IDS for e in es) >= 3,
                                    name + ": the three records arrive")
                    # The third poll's start: the second has ended, and found nothing new.
                    checks.require(wait_until(lambda: log_count(POLL_START) >= polls + 3, EVENTS_S, 0.5),
                                   name + ": two more polls", run.diagnostics())
                    events = run.new_events()
                    copied = [e for e in events if e.event_id in RECORD_IDS]
                    failed = [e for e in events if e.event_id == EV_LOGIN_ERROR]
                    checks.check(len(copied) == 3 and not failed, name + ": the table is copied once",
                                 describe(events))
                run.stop_service()
            finally:
                peer.stop()
    finally:
        prefix.stop()
        shutil.rmtree(tables, ignore_errors=True)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--exe", help="DIR/bin/zolt-eventlogger.exe inside its layout")
    p.add_argument("--sim", help="the Linux build's zolt-controller-sim")
    p.add_argument("--installer", help="the NSIS installer, setup.exe")
    p.add_argument("--old-installer", help="an installer of another version, upgraded by --installer")
    p.add_argument("--compat", metavar="SCRIPT",
                   help="with --exe: also poll real OpenSSH and dropbear servers started by bench/sshd_controller.sh")
    p.add_argument("--selfcheck", action="store_true", help="prove the driver with the probe program instead")
    p.add_argument("--work", help="folder for the run's files (kept)")
    p.add_argument("--keep", action="store_true", help="keep the run's files also after a run that passed")
    a = p.parse_args(argv)
    if not (a.exe or a.installer or a.selfcheck):
        p.error("give --exe (with --sim), --installer or --selfcheck")
    if a.exe and not a.sim:
        p.error("--exe needs --sim")
    if a.old_installer and not a.installer:
        p.error("--old-installer needs --installer")
    if a.compat and not a.exe:
        p.error("--compat needs --exe")
    for path in (a.exe, a.sim, a.installer, a.old_installer, a.compat):
        if path and not os.path.isfile(path):
            p.error("no such file: " + path)

    work = os.path.abspath(a.work) if a.work else tempfile.mkdtemp(prefix="zolt-wine-e2e-")
    os.makedirs(work, exist_ok=True)
    checks = Checks()
    t0 = time.monotonic()
    parts = []
    if a.selfcheck:
        exe, setup = build_selfcheck(work)
        parts += [("self-check", lambda: selfcheck_part(checks, os.path.join(work, "selfcheck"), exe)),
                  ("self-check installer", lambda: installer_part(checks, os.path.join(work, "selfcheck"), setup,
                                                        readme=False))]
    if a.exe:
        parts.append(("program", lambda: program_part(checks, os.path.join(work, "program"), a.exe, a.sim)))
    if a.compat:
        parts.append(("compat", lambda: compat_part(checks, os.path.join(work, "compat"), a.exe, a.compat)))
    if a.installer:
        parts.append(("installer", lambda: installer_part(checks, os.path.join(work, "installer"), a.installer)))
    if a.old_installer:
        parts.append(("upgrade", lambda: upgrade_part(checks, os.path.join(work, "upgrade"), a.old_installer,
                                                      a.installer, a.exe)))
    for name, part in parts:
        started = time.monotonic()
        print("# part: " + name, flush=True)
        try:
            part()
        except Fatal as e:
            print("# part %s ended early after: %s" % (name, e), flush=True)
        except Exception as e:  # a fault of the driver or the machine: counted, the other parts still run
            checks.check(False, "part %s ran to its end" % name, "%s: %s" % (type(e).__name__, e))
        print("# part %s took %.1f s" % (name, time.monotonic() - started), flush=True)
    print("# %.1f s in all; files in %s" % (time.monotonic() - t0, work), flush=True)
    print("%d passed, %d failed" % (checks.passed, checks.failed), flush=True)
    if checks.failed == 0 and not a.keep and not a.work:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
