"""End-to-end harness: runs the real loresieve binary and reads what the
sysop and the caller saw through pyte, an independent terminal emulator."""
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

import pyte

BUILD = os.environ.get("GANTRY_BUILD", os.path.join(os.path.dirname(__file__), "../../build"))
SOURCE = os.environ.get("GANTRY_SOURCE", os.path.join(os.path.dirname(__file__), "../.."))
LORESIEVE = os.path.join(BUILD, "check", "loresieve")
BOARD_TOOL = os.path.join(BUILD, "tools", "gantry-board")
# The demo board's screens, as the door's directory reaches them.
DISPLAY_PATH = "..\\BBS\\DISPLAY\\"


class Screen:
    """A pyte screen fed with bytes; `cp437` for the caller's line. `reply`
    gets what the terminal answers (cursor position reports) as bytes."""

    def __init__(self, cols=80, rows=25, cp437=False, reply=None):
        self.screen = pyte.Screen(cols, rows)
        if reply:
            self.screen.write_process_input = lambda text: reply(text.encode())
        self.stream = pyte.Stream(self.screen)
        self.cp437 = cp437
        self.raw = bytearray()
        self._pending = b""

    def feed(self, data):
        self.raw += data
        if self.cp437:
            self.stream.feed(data.decode("cp437"))
        else:
            data = self._pending + data
            try:
                text = data.decode("utf-8")
                self._pending = b""
            except UnicodeDecodeError as e:
                text = data[: e.start].decode("utf-8")
                self._pending = data[e.start:]
            self.stream.feed(text)

    def row(self, r):
        """Row r counted from 1, as text."""
        return self.screen.display[r - 1]

    def at(self, col, row, n):
        return self.row(row)[col - 1: col - 1 + n]

    def text(self):
        return "\n".join(self.screen.display)

    def cursor(self):
        return self.screen.cursor.x + 1, self.screen.cursor.y + 1


# The form's six fields (column, row), the answers the tests give, and the
# last question's field.
FIELDS = [(15, 11), (15, 12), (53, 9), (53, 10), (53, 11), (53, 12)]
ANSWERS = ["nuance", "second reality", "fasttracker", "hugi", "acid", "mentor"]
LAST_FIELD = (4, 16)
# Text the form shows once it is drawn (column, row, text), and the rows that
# are the form: the boxes and the help below them. Above them the opening
# line is drawn from wherever a client's own messages left the cursor.
FORM_SEEN = (5, 11, "GRP ")
FORM_ROWS = slice(4, 25)


def form_shown(screen):
    col, row, text = FORM_SEEN
    return screen.at(col, row, len(text)) == text


def answer_fields(wait_for, screen, send, indices=range(len(FIELDS)), enter="\r"):
    """Answers the form's fields `indices` on `screen`: waits for the cursor
    at each, sends its answer with `enter` and waits for the echo in capitals."""
    for i in indices:
        (col, row), text = FIELDS[i], ANSWERS[i]
        wait_for(lambda: screen.cursor() == (col, row), what="cursor at field %d" % i)
        send(text + enter)
        wait_for(lambda: screen.at(col, row, len(text)) == text.upper(), what="echo of field %d" % i)


def read_ready(fds, timeout):
    """(fd, bytes) for each of `fds` (descriptors or sockets) that has
    something within `timeout` seconds; b"" at its end or on an error."""
    r, _, _ = select.select(fds, [], [], timeout)
    got = []
    for fd in r:
        try:
            data = fd.recv(65536) if isinstance(fd, socket.socket) else os.read(fd, 65536)
        except OSError:
            data = b""
        got.append((fd, data))
    return got


def pump_while_running(predicate, pump, proc, timeout):
    """Pumps until `predicate` holds, for at most `timeout` seconds; once
    `proc` has ended, reads what it left and looks a last time. Whether the
    predicate held."""
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        pump(0.05)
        if proc.poll() is not None:
            while pump(0.05):
                pass
            return predicate()
    return False


class Board:
    """A board directory and a door directory made from the demo board."""

    def __init__(self, **settings):
        self.root = tempfile.mkdtemp(prefix="loresieve-e2e-")
        shutil.copytree(os.path.join(SOURCE, "examples", "board"), self.root, dirs_exist_ok=True)
        self.bbs = os.path.join(self.root, "bbs")
        self.door = os.path.join(self.root, "door")
        if settings:
            self.create(**settings)

    def create(self, **settings):
        args = [BOARD_TOOL, "create", self.bbs]
        for k, v in settings.items():
            flag = "--" + k.replace("_", "-")
            if v is True:
                args.append(flag)
            elif v is not False:
                args += [flag, str(v)]
        subprocess.run(args, check=True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def read(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def dump(self, name):
        out = subprocess.run([BOARD_TOOL, "dump", os.path.join(self.bbs, name)],
                             check=True, capture_output=True, text=True).stdout
        fields = {}
        for line in out.splitlines():
            k, _, v = line.partition(": ")
            fields[k] = v
        return fields

    def dos_path(self, host):
        return "C:" + os.path.realpath(host).replace("/", "\\")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Door:
    """loresieve on a pseudo-terminal (the sysop's console), optionally with a
    caller on a socketpair handed over as COM1."""

    def __init__(self, board, args=(), env=None, caller=False, telnet=False, rows=25, cols=80,
                 cwd=None, stdin_null=False, charset=None):
        self.board = board
        e = dict(os.environ)
        e["PCEXPRESS"] = board.dos_path(board.bbs)
        e.setdefault("TERM", "xterm")
        for k in list(e):
            if k.startswith("PC_"):
                del e[k]
        if env:
            e.update(env)
        self.caller_sock = None
        pass_fds = ()
        if caller:
            a, b = socket.socketpair()
            self.caller_sock = a
            self._door_end = b
            e["PC_COM1"] = "fd:%d%s%s" % (b.fileno(), ",telnet" if telnet else "",
                                          "," + charset if charset else "")
            pass_fds = (b.fileno(),)
        self.local = Screen(cols, rows)
        self.remote = Screen(80, 25, cp437=charset != "utf8")
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.master = master
        stdin = subprocess.DEVNULL if stdin_null else slave
        self.proc = subprocess.Popen([LORESIEVE, *args], stdin=stdin, stdout=slave, stderr=slave,
                                     cwd=cwd or board.door, env=e, pass_fds=pass_fds,
                                     start_new_session=True)
        os.close(slave)
        # The harness keeps its copy of the door's end, as a board does, so
        # the line stays up after the door ends unless the door drops DTR.
        self.exit_code = None

    # -- reading -----------------------------------------------------------
    def pump(self, timeout=0.05):
        fds = [self.master] + ([self.caller_sock] if self.caller_sock else [])
        got = False
        for fd, data in read_ready(fds, timeout):
            if data:
                got = True
                (self.local if fd == self.master else self.remote).feed(data)
        return got

    def wait_for(self, predicate, timeout=10, what="condition"):
        if pump_while_running(predicate, self.pump, self.proc, timeout):
            return
        raise AssertionError("timed out waiting for %s\n--- local screen ---\n%s\n"
                             "--- caller screen ---\n%s" % (what, self.local.text(),
                                                            self.remote.text()))

    def wait_local(self, text, timeout=10):
        self.wait_for(lambda: text in self.local.text(), timeout, repr(text) + " locally")

    def wait_remote(self, text, timeout=10):
        self.wait_for(lambda: text in self.remote.text(), timeout, repr(text) + " at the caller")

    # -- typing ------------------------------------------------------------
    def type_local(self, keys, pace=0.03):
        """Types at the local keyboard one key at a time: the door throws away
        local typeahead after every key it reads, as a sysop's fast fingers
        would find on the real machine. An escape sequence is one key and goes
        in one write, as a terminal sends it: written byte by byte, a loaded
        machine could stretch it past the door's wait for a lone ESC."""
        data = keys.encode() if isinstance(keys, str) else keys
        for key in split_keys(data):
            os.write(self.master, key)
            end = time.time() + pace
            while time.time() < end:
                self.pump(0.01)

    def type_remote(self, keys):
        self.caller_sock.sendall(keys.encode("cp437") if isinstance(keys, str) else keys)

    def finish(self, timeout=15):
        end = time.time() + timeout
        while self.proc.poll() is None and time.time() < end:
            self.pump(0.05)
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            raise AssertionError("door did not end\n" + self.local.text())
        while self.pump(0.02):
            pass
        self.exit_code = self.proc.returncode
        return self.exit_code

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        os.close(self.master)
        if self.caller_sock:
            self.caller_sock.close()
            self._door_end.close()

    def caller_line_dropped(self, timeout=0.5):
        """True when the caller's side sees the line go down (EOF)."""
        end = time.time() + timeout
        while time.time() < end:
            r, _, _ = select.select([self.caller_sock], [], [], 0.05)
            if r:
                try:
                    data = self.caller_sock.recv(65536, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    continue
                except OSError:
                    return True
                if not data:
                    return True
                self.remote.feed(data)
        return False


def split_keys(data):
    """The keys in typed bytes: ESC [ parameters final, ESC O x, ESC x, or one
    byte. A sequence cut short by a further ESC goes with what follows, so the
    door reads the whole run at once whatever the load."""
    keys, i = [], 0
    while i < len(data):
        j = i + 1
        while data[j - 1] == 0x1B and j < len(data):
            introducer = data[j]
            j += 1
            if introducer in b"[O":
                while j < len(data) and 0x20 <= data[j] <= 0x3F:
                    j += 1
                if j < len(data):
                    j += 1  # the final byte, or the ESC that cut the sequence short
        keys.append(data[i:j])
        i = j
    return keys


def host_env():
    """This environment without the stand-in PC's settings (PC_*): what a
    test starts takes its line and console from the test alone."""
    return {k: v for k, v in os.environ.items() if not k.startswith("PC_")}


def run_headless(args, cwd=None, env=None, timeout=20):
    """loresieve with no terminal: what it printed and its exit code."""
    e = host_env()
    if env:
        e.update(env)
    p = subprocess.run([LORESIEVE, *args], cwd=cwd, env=e, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=timeout)
    return p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"), p.returncode
