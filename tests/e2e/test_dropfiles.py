"""The door under today's boards: gantry-board door32/doorsys reads a DOOR32.SYS
or DOOR.SYS, hands the caller's socket (or stdin/stdout) to the door, and writes
back to the drop file. The test is the board; the caller's screen is pyte's."""
import fcntl
import os
import pty
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import time
import unittest

from harness import (BOARD_TOOL, FIELDS, LORESIEVE, SOURCE, Screen, answer_fields, host_env,
                     pump_while_running, read_ready)

# Door time runs 10 times as fast and turns a minute 1.5 seconds after the
# start; a caller who lingers 2.5 seconds at the last screen has used at
# least one whole minute, which the drop file must show.
CLOCK = "start=2026-12-22T12:00:45,rate=10"
RATE = 10
LINGER = 2.5


def door32(handle, name="Jane Doe", alias="JD", level="20", minutes="45", comm="2",
           emulation="1", node="3"):
    return [comm, str(handle), "38400", "Mystic 1.12", "17", name, alias, level, minutes,
            emulation, node]


def doorsys(com="COM1:", name="Jane Doe", minutes="45", seconds="2700"):
    return [com, "38400", "8", "3", "38400", "Y", "Y", "Y", "Y", name, "Oslo, Norway",
            "555-0101", "555-0102", "SECRET", "20", "7", "03/14/26", seconds, minutes, "GR",
            "24", "Y", "1,2", "1", "01/01/99", "17", "Z", "4", "9", "0", "999999", "10/22/88",
            "C:\\BBS\\MAIN", "C:\\BBS\\GEN", "The Sysop", "JD", "00:05", "Y", "N", "Y", "14",
            "0", "07/07/90", "14:32", "07:30", "6", "3", "100", "200", "A caller", "10", "10283"]


def lines_of(data):
    """(text, end) pairs, the way the board's file is laid out."""
    out, i, cur = [], 0, b""
    while i < len(data):
        c = data[i:i + 1]
        if c in (b"\r", b"\n"):
            end = c
            if c == b"\r" and data[i + 1:i + 2] == b"\n":
                end, i = b"\r\n", i + 1
            out.append((cur, end))
            cur = b""
        else:
            cur += c
        i += 1
    if cur:
        out.append((cur, b""))
    return out


class Session:
    """One run of gantry-board for one caller. `line` is how the caller is
    connected: "socket" (the caller's socket inherited as a handle), "pipes"
    (on stdin/stdout through two pipes), "stdio-pty" (on stdin/stdout through a
    pty, as boards run stdio doors) or "local" (no caller: the sysop's
    terminal). `console` puts the sysop's terminal on a pty as well."""

    def __init__(self, kind, drop_lines, line="socket", end="\r\n", options=(), door_args=(),
                 clock=CLOCK, command=None, console=False, board_tool=BOARD_TOOL,
                 door_files=os.path.join(SOURCE, "examples", "board", "door")):
        self.root = tempfile.mkdtemp(prefix="loresieve-drop-")
        self.door_dir = os.path.join(self.root, "door")
        shutil.copytree(door_files, self.door_dir)
        self.tmp = os.path.join(self.root, "tmp")
        os.mkdir(self.tmp)
        self.drop = os.path.join(self.root, "node3", "DOOR32.SYS" if kind == "door32" else "DOOR.SYS")
        os.mkdir(os.path.dirname(self.drop))
        env = host_env()
        env["TMPDIR"] = self.tmp
        env.setdefault("TERM", "xterm")
        if clock:
            env["PC_CLOCK"] = clock
        self.remote = Screen(80, 25, cp437=True)
        self.local = Screen(80, 25)
        self.sock = self._board_end = self.master = self.caller_pty = None
        self.err_path = os.path.join(self.root, "stderr")
        self.out_path = os.path.join(self.root, "stdout")
        closing = []
        err = open(self.err_path, "wb")
        out = open(self.out_path, "wb")
        closing += [err, out]
        pass_fds = ()
        stdin, stdout = subprocess.DEVNULL, out
        if console or line == "local":
            self.master, slave = self._pty()
            stdin = stdout = slave
            closing.append(slave)
        if line == "socket":
            self.sock, self._board_end = socket.socketpair()
            pass_fds = (self._board_end.fileno(),)
            drop_lines = [l.replace("{handle}", str(self._board_end.fileno())) for l in drop_lines]
        elif line == "pipes":
            stdin, stdout = subprocess.PIPE, subprocess.PIPE
        elif line == "stdio-pty":
            self.caller_pty, slave = self._pty()
            stdin = stdout = slave
            closing.append(slave)
        self.handle = self._board_end.fileno() if self._board_end else None
        self.original = (end.join(drop_lines) + end).encode("cp437")
        with open(self.drop, "wb") as f:
            f.write(self.original)
        opts = [o.replace("{handle}", str(self.handle)) for o in options]
        door = command or [LORESIEVE]
        self.started = time.time()
        self.proc = subprocess.Popen([board_tool, kind, self.drop, *opts, "--", *door, *door_args],
                                     cwd=self.door_dir, env=env, stdin=stdin, stdout=stdout,
                                     stderr=err, pass_fds=pass_fds, start_new_session=True)
        for f in closing:
            os.close(f) if isinstance(f, int) else f.close()
        self.read_fd = (self.sock.fileno() if self.sock else
                        self.proc.stdout.fileno() if line == "pipes" else self.caller_pty)
        self.exit_code = None

    @staticmethod
    def _pty():
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        return master, slave

    # -- the caller ----------------------------------------------------------
    def pump(self, timeout=0.05):
        fds = [fd for fd in (self.read_fd, self.master) if fd is not None]
        got = False
        for fd, data in read_ready(fds, timeout):
            if not data:
                if fd == self.read_fd:
                    self.read_fd = None
                else:
                    self.master = None
                continue
            got = True
            (self.local if fd == self.master else self.remote).feed(data)
        return got

    def wait_for(self, predicate, timeout=15, what="condition"):
        if pump_while_running(predicate, self.pump, self.proc, timeout):
            return
        raise AssertionError("timed out waiting for %s\n--- caller ---\n%s\n--- local ---\n%s\n"
                             "--- stderr ---\n%s" % (what, self.remote.text(), self.local.text(),
                                                     self.stderr()))

    def send(self, text):
        data = text.encode("cp437")
        if self.sock:
            self.sock.sendall(data)
        elif self.caller_pty is not None:
            os.write(self.caller_pty, data)
        elif self.master is not None:
            self.press(data)
        else:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()

    def press(self, data, pace=0.03):
        """Keys at the sysop's keyboard, one at a time: the door drops local
        typeahead after each key it reads."""
        for i in range(len(data)):
            os.write(self.master, data[i:i + 1])
            end = time.time() + pace
            while time.time() < end:
                self.pump(0.01)

    def take_check(self, screen=None, linger=0.0):
        s = screen or self.remote
        self.wait_for(lambda: s.at(5, 11, 4) == "GRP " and s.at(43, 12, 4) == "CODR",
                      what="the form")
        answer_fields(self.wait_for, s, self.send)
        self.wait_for(lambda: s.cursor() == (4, 16), what="last field")
        self.send("from a friend\r")
        self.wait_for(lambda: "And Now Press A Key To Join The Board!" in s.text(),
                      what="the closing line")
        end = time.time() + linger
        while time.time() < end:
            self.pump(0.05)
        self.send("x")

    def hang_up(self):
        """The caller goes away: its side of the line closes."""
        if self.sock:
            self.sock.shutdown(socket.SHUT_RDWR)
        elif self.caller_pty is not None:
            os.close(self.caller_pty)
            self.caller_pty = self.read_fd = None
        else:
            self.proc.stdin.close()

    def finish(self, timeout=20):
        end = time.time() + timeout
        while self.proc.poll() is None and time.time() < end:
            self.pump(0.05)
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            raise AssertionError("gantry-board did not end\n" + self.stderr())
        self.ended = time.time()
        while self.pump(0.02):
            pass
        self.exit_code = self.proc.returncode
        return self.exit_code

    # -- what is left --------------------------------------------------------
    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def drop_file(self):
        with open(self.drop, "rb") as f:
            return f.read()

    def answers(self):
        path = os.path.join(self.door_dir, "ANSWERS.TXT")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def minutes_bound(self):
        """The most door minutes the session can have used."""
        return 1 + int((self.ended - self.started) * RATE / 60) + 1

    def caller_line_untouched(self):
        """Nothing reached the caller, and both ends still carry bytes."""
        r, _, _ = select.select([self.sock], [], [], 0.3)
        if r:
            return False
        self._board_end.sendall(b"ping")
        self.sock.settimeout(2)
        if self.sock.recv(16) != b"ping":
            return False
        self.sock.sendall(b"pong")
        self._board_end.settimeout(2)
        return self._board_end.recv(16) == b"pong"

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for s in (self.sock, self._board_end):
            if s:
                s.close()
        for f in (self.proc.stdin, self.proc.stdout):
            if f:
                f.close()
        for fd in (self.master, self.caller_pty):
            if fd is not None:
                os.close(fd)
        shutil.rmtree(self.root, ignore_errors=True)


class DropFileRuns(unittest.TestCase):
    def run_session(self, *args, **kw):
        s = Session(*args, **kw)
        self.addCleanup(s.close)
        return s

    def assert_only_lines_changed(self, s, changed):
        """Every line outside `changed` (numbers from 1), and every line end,
        as the board wrote them."""
        before, after = lines_of(s.original), lines_of(s.drop_file())
        self.assertEqual(len(after), len(before))
        for n, ((bt, be), (at, ae)) in enumerate(zip(before, after), start=1):
            self.assertEqual(ae, be, "line end of line %d" % n)
            if n not in changed:
                self.assertEqual(at, bt, "line %d" % n)
        return {n: int(after[n - 1][0]) for n in changed}

    def assert_private_directory_gone(self, s):
        self.assertEqual(os.listdir(s.tmp), [], "the private node directory is removed")

    def test_door32_caller_on_a_socket_takes_the_whole_check(self):
        s = self.run_session("door32", door32("{handle}"), door_args=["-N5"])
        s.take_check(linger=LINGER)
        self.assertEqual(s.finish(), 0, s.stderr())
        log = s.answers()
        self.assertIn(b"USER......: Jane Doe\r\n", log)
        self.assertIn(b"=> Got the number from....FROM A FRIEND\r\n", log)
        got = self.assert_only_lines_changed(s, {9})
        self.assertIn(45 - got[9], range(1, s.minutes_bound() + 1))
        self.assert_private_directory_gone(s)
        # A normal end leaves the caller on the line for the board.
        self.assertEqual(select.select([s.sock], [], [], 0.2)[0], [])

    def test_door_sys_caller_on_a_handle_takes_the_whole_check(self):
        s = self.run_session("doorsys", doorsys(), end="\n", options=["--handle", "{handle}"])
        s.take_check(linger=LINGER)
        self.assertEqual(s.finish(), 0, s.stderr())
        log = s.answers()
        self.assertIn(b"USER......: Jane Doe\r\nLOCATiON..: Oslo, Norway\r\n", log)
        got = self.assert_only_lines_changed(s, {18, 19, 28})
        used = 45 - got[19]
        self.assertIn(used, range(1, s.minutes_bound() + 1))
        self.assertEqual(got[18], 2700 - 60 * used)
        self.assertEqual(got[28], 4 + 10, "the check's upload credit")
        self.assert_private_directory_gone(s)

    def test_stdio_door_on_a_pipe_pair_takes_the_whole_check(self):
        s = self.run_session("door32", door32("0"), line="pipes", options=["--stdio"])
        s.take_check(linger=LINGER)
        self.assertEqual(s.finish(), 0, s.stderr())
        self.assertIn(b"USER......: Jane Doe\r\n", s.answers())
        got = self.assert_only_lines_changed(s, {9})
        self.assertIn(45 - got[9], range(1, s.minutes_bound() + 1))
        # The caller's line carried only what the door sent the caller: no
        # console mirror text, no sysop screen.
        self.assertNotIn(b"\xe2", bytes(s.remote.raw), "no UTF-8 glyphs of the local screen")
        self.assert_private_directory_gone(s)

    def test_stdio_caller_hanging_up_mid_check_ends_with_99_at_once(self):
        s = self.run_session("door32", door32("0"), line="pipes", options=["--stdio"])
        s.wait_for(lambda: s.remote.cursor() == FIELDS[0], what="the first field")
        s.send("half an ans")
        s.wait_for(lambda: "HALF AN ANS" in s.remote.text(), what="the partial answer")
        s.hang_up()
        gone = time.time()
        self.assertEqual(s.finish(timeout=5), 99)
        self.assertLess(s.ended - gone, 2.0, "the door notices the end of its input")
        self.assertIsNone(s.answers())
        self.assertIn("No carrier...", s.stderr(), "the sysop's message goes to stderr")
        self.assertNotIn(b"No carrier", bytes(s.remote.raw), "and never into the caller's line")
        self.assert_private_directory_gone(s)

    def test_stdio_door_given_sighup_by_the_board_ends_with_99(self):
        s = self.run_session("door32", door32("0"), line="pipes", options=["--stdio"])
        s.wait_for(lambda: s.remote.cursor() == FIELDS[0], what="the first field")
        os.kill(s.proc.pid, signal.SIGHUP)  # to the process the board started
        sent = time.time()
        self.assertEqual(s.finish(timeout=5), 99)
        self.assertLess(s.ended - sent, 2.0)
        self.assertIsNone(s.answers())
        self.assert_private_directory_gone(s)

    def test_stdio_door_on_a_pty_takes_the_check_and_ends_with_99_on_hang_up(self):
        # The keyboard must not read the caller's stdin, nor the console draw
        # on its stdout: every key reaches the form, the screen is the door's.
        s = self.run_session("door32", door32("0"), line="stdio-pty", options=["--stdio"])
        s.wait_for(lambda: s.remote.cursor() == FIELDS[0], what="the first field")
        answer_fields(s.wait_for, s.remote, s.send, range(3))
        self.assertNotIn(b"\xe2", bytes(s.remote.raw), "no UTF-8 glyphs of the local screen")
        s.hang_up()
        gone = time.time()
        self.assertEqual(s.finish(timeout=5), 99)
        self.assertLess(s.ended - gone, 2.0)
        self.assert_private_directory_gone(s)

    def test_lockout_and_time_given_by_the_sysop_reach_the_drop_file(self):
        s = self.run_session("door32", door32("{handle}"), console=True,
                             clock="start=2026-12-22T10:00:00,rate=1")
        s.wait_for(lambda: s.remote.cursor() == FIELDS[0], what="the first field")
        os.write(s.master, b"\x1b[1;2A")  # Shift-Up: one minute more
        time.sleep(0.2)
        os.write(s.master, b"\x1b[1;2A")
        time.sleep(0.2)
        os.write(s.master, b"\x1bl")  # Alt-L: lockout
        self.assertEqual(s.finish(), 0)
        got = self.assert_only_lines_changed(s, {8, 9})
        self.assertEqual(got, {8: 0, 9: 47})
        end = time.time() + 2
        while s.read_fd is not None and time.time() < end:
            s.pump(0.05)
        self.assertIsNone(s.read_fd, "the lockout hung the caller up")

    def test_socket_caller_hanging_up_ends_with_99_and_the_drop_file_as_written(self):
        s = self.run_session("door32", door32("{handle}"))
        s.wait_for(lambda: s.remote.cursor() == FIELDS[0], what="the first field")
        s.hang_up()
        self.assertEqual(s.finish(timeout=5), 99)
        self.assertIsNone(s.answers())
        self.assert_private_directory_gone(s)

    @unittest.skipUnless(shutil.which("socat"), "socat is not installed")
    def test_stdio_door_under_socat_over_tcp(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        root = tempfile.mkdtemp(prefix="loresieve-socat-")
        self.addCleanup(shutil.rmtree, root, True)
        door_dir = os.path.join(root, "door")
        shutil.copytree(os.path.join(SOURCE, "examples", "board", "door"), door_dir)
        drop = os.path.join(root, "DOOR32.SYS")
        with open(drop, "wb") as f:
            f.write(("\r\n".join(door32("0", name="Socat Caller")) + "\r\n").encode())
        env = host_env()
        env["TMPDIR"] = root
        exec_cmd = "%s door32 %s --stdio -- %s" % (BOARD_TOOL, drop, LORESIEVE)
        relay = subprocess.Popen(["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                                  "EXEC:%s" % exec_cmd], cwd=door_dir, env=env,
                                 stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda: relay.poll() is None and os.killpg(relay.pid, signal.SIGKILL))
        caller = None
        end = time.time() + 10
        while caller is None and time.time() < end:
            try:
                caller = socket.create_connection(("127.0.0.1", port), timeout=1)
            except OSError:
                time.sleep(0.05)
        self.assertIsNotNone(caller, "socat listens")
        self.addCleanup(caller.close)
        screen = Screen(80, 25, cp437=True)

        class Caller(Session):
            def __init__(self):
                self.remote, self.local, self.master, self.sock = screen, Screen(), None, caller
                self.caller_pty = None
                self.read_fd, self.proc = caller.fileno(), relay

            def stderr(self):
                return ""

        c = Caller()
        c.take_check()
        self.assertEqual(relay.wait(timeout=20), 0)
        with open(os.path.join(door_dir, "ANSWERS.TXT"), "rb") as f:
            self.assertIn(b"USER......: Socat Caller\r\n", f.read())
        self.assertEqual([n for n in os.listdir(root) if n.startswith("gantry-node")], [])

    def test_local_session_on_the_sysops_terminal(self):
        s = self.run_session("door32", door32("0", comm="0", name="Local Sysop"), line="local",
                             clock=None)
        s.take_check(screen=s.local)
        self.assertEqual(s.finish(), 0)
        self.assertIn(b"USER......: Local Sysop\r\n", s.answers())
        self.assert_private_directory_gone(s)


class BrokenDropFiles(unittest.TestCase):
    """A drop file the door cannot be run on: one line naming the file, the
    line and the fault; exit 1; the caller's line as it was."""

    CASES = [
        ("missing lines", "door32", door32("{handle}")[:9], "\r\n", [], 10,
         "missing: the file ends after line 9"),
        ("LF file, comm type wrong", "door32", ["7"] + door32("{handle}")[1:], "\n", [], 1,
         "comm type should be 0 (local), 1 (serial) or 2 (telnet)"),
        ("huge security level", "door32", door32("{handle}", level="4294967296"), "\r\n", [], 8,
         "security level 4294967296 is out of range"),
        ("minutes beyond any count", "door32", door32("{handle}", minutes="9" * 30), "\r\n", [],
         9, "is out of range"),
        ("a handle that is not open", "door32", door32("999"), "\r\n", [], 2,
         "the caller's handle 999 is not open"),
        ("control bytes in the name", "door32", door32("{handle}", name="Eve\x1b[2J"), "\r\n",
         [], 6, "control character"),
        ("DOOR.SYS cut short", "doorsys", doorsys()[:12], "\n", ["--handle", "{handle}"], 13,
         "missing"),
        ("DOOR.SYS remote without a handle", "doorsys", doorsys(), "\r\n", [], 1,
         "give --handle N"),
    ]

    def test_each_broken_file_is_refused_without_touching_the_caller(self):
        for what, kind, lines, end, options, line, message in self.CASES:
            with self.subTest(what):
                s = Session(kind, lines, end=end, options=options)
                try:
                    self.assertEqual(s.finish(timeout=5), 1)
                    err = s.stderr().splitlines()
                    self.assertEqual(len(err), 1, err)
                    self.assertTrue(err[0].startswith("gantry-board: %s line %d: " % (s.drop, line)),
                                    err[0])
                    self.assertIn(message, err[0])
                    self.assertTrue(s.caller_line_untouched(), "the caller's line is left alone")
                    self.assertEqual(s.drop_file(), s.original)
                    self.assertEqual(os.listdir(s.tmp), [])
                    self.assertIsNone(s.answers())
                finally:
                    s.close()

    def test_a_handle_option_that_is_not_open(self):
        s = Session("doorsys", doorsys(), options=["--handle", "998"])
        try:
            self.assertEqual(s.finish(timeout=5), 1)
            self.assertIn("gantry-board: --handle 998 is not open", s.stderr())
            self.assertTrue(s.caller_line_untouched())
        finally:
            s.close()

    def test_non_ascii_names_reach_the_log_byte_for_byte(self):
        # CP437 umlauts (0x94, 0x81), and a name longer than the record's 30.
        name = "Jörg Müller-Lüdenscheidt von Hohenstein"
        s = Session("door32", door32("{handle}", name=name))
        try:
            s.take_check()
            self.assertEqual(s.finish(), 0, s.stderr())
            stored = name.encode("cp437")[:30]
            self.assertIn(b"USER......: " + stored + b"\r\n", s.answers())
        finally:
            s.close()

    def test_a_door_that_cannot_be_started(self):
        s = Session("door32", door32("{handle}"), command=["/nonexistent/loresieve"])
        try:
            self.assertEqual(s.finish(timeout=5), 127)
            self.assertIn("cannot run /nonexistent/loresieve", s.stderr())
            self.assertEqual(os.listdir(s.tmp), [])
            self.assertEqual(s.drop_file(), s.original)
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
