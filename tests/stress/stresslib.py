"""Shared parts of the stress commands: boards with node files full of bytes
the door must not touch, callers on real sockets that answer the knowledge
check by what they read, and the checks every run ends with.

Run the commands with /usr/bin/python3 from any directory; they find the
build through GANTRY_BUILD (default: build/ beside the sources)."""
import os
import resource
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("GANTRY_SOURCE", os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("GANTRY_BUILD", os.path.join(SOURCE, "build"))
LORESIEVE = os.path.join(BUILD, "check", "loresieve")
BOARD_TOOL = os.path.join(BUILD, "tools", "gantry-board")

USER_SIZE = 0x6A8
CONFIG_SIZE = 0x3B6B
# Fields of the caller's record a knowledge check may change, with their
# offsets and struct formats; every other byte must come back as written.
USER_FIELDS = {
    "securityLevel": (0x477, "<H"),
    "uploads": (0x47D, "<H"),
    "uploadBytes": (0x495, "<i"),
    "timeLeft": (0x525, "<h"),
}
# Ranges the door never interprets: filled with random bytes so a write-back
# that loses or shifts anything shows.
USER_RESERVED = [(0x03E, 16), (0x48B, 2), (0x491, 4), (0x49D, 3), (0x4A1, 8), (0x4AA, 11),
                 (0x4EB, 1), (0x4F6, 2), (0x500, 5), (0x506, 20), (0x528, 63), (0x569, 319)]
CONFIG_RESERVED = [(0x0000, 0x1F5), (0x07AC, 1698), (0x0E64, 1369), (0x13C0, 215)]
TRAILER = 97  # bytes after the first record, which must survive the write-back
OLD_STAMP = 946684800  # 2000-01-01: node files are stamped so before a run

UPLOADS_BONUS, UPLOAD_BYTES_BONUS = 10, 500  # examples/board/door/QUIZGATE.CF2
LABELS = ["GRP ", "DEMO", "TRKR", "MAG ", "ART ", "CODR"]
FIELD_AT = [(15, 11), (15, 12), (53, 9), (53, 10), (53, 11), (53, 12)]
LAST_AT = (4, 16)
PRESS_A_KEY = b"Press A Key To Join The Board!"
NO_CARRIER = 99


def dos_path(host):
    return "C:" + os.path.realpath(host).replace("/", "\\")


def cursor_to(col, row):
    return b"\x1b[%d;%dH" % (row, col)


# ---------------------------------------------------------------------------
# Boards


class StressBoard:
    """A board directory (bbs/) and a door directory (door/) copied from the
    demo board; node files made by gantry-board and then salted."""

    def __init__(self, root=None, door_dir=None):
        self.root = root or tempfile.mkdtemp(prefix="loresieve-stress-")
        if not os.path.exists(os.path.join(self.root, "bbs")):
            shutil.copytree(os.path.join(SOURCE, "examples", "board"), self.root,
                            dirs_exist_ok=True)
        self.bbs = os.path.join(self.root, "bbs")
        self.door = door_dir or os.path.join(self.root, "door")
        self.before = {}

    def add_node(self, node, rng, name="JANE DOE", location="OSLO", minutes=60, level=50,
                 extra=()):
        subprocess.run([BOARD_TOOL, "create", self.bbs, "--node", str(node), "--remote",
                        "--name", name, "--location", location, "--minutes", str(minutes),
                        "--level", str(level), "--first-call", "12-22-26",
                        "--display-path", dos_path(os.path.join(self.bbs, "display")) + "\\",
                        *extra], check=True, stdout=subprocess.DEVNULL)
        for base, size, reserved in (("PCEDOOR.DA", USER_SIZE, USER_RESERVED),
                                     ("EXPRESS.CF", CONFIG_SIZE, CONFIG_RESERVED)):
            path = os.path.join(self.bbs, base + str(node))
            data = bytearray(open(path, "rb").read())
            assert len(data) == size, path
            for off, n in reserved:
                data[off:off + n] = rng.randbytes(n)
            data += rng.randbytes(TRAILER)
            with open(path, "wb") as f:
                f.write(data)
            # An old time stamp, so the write-back at exit shows.
            os.utime(path, (OLD_STAMP, OLD_STAMP))
            self.before[base + str(node)] = bytes(data)

    def node_file(self, name):
        with open(os.path.join(self.bbs, name), "rb") as f:
            return f.read()

    def answers(self):
        path = os.path.join(self.door, "ANSWERS.TXT")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def user_field(data, name):
    off, fmt = USER_FIELDS[name]
    return struct.unpack_from(fmt, data, off)[0]


def node_file_problems(board, node, allowed=("uploads", "uploadBytes", "timeLeft"),
                       written=True):
    """What is wrong with the node's files after a run: not written back (when
    `written`), bytes changed outside the fields the session may change, or a
    file of another length."""
    problems = []
    for base, size in (("PCEDOOR.DA", USER_SIZE), ("EXPRESS.CF", CONFIG_SIZE)):
        name = base + str(node)
        before, after = board.before[name], board.node_file(name)
        if written and os.stat(os.path.join(board.bbs, name)).st_mtime == OLD_STAMP:
            problems.append("%s was not written back" % name)
        if len(after) != len(before):
            problems.append("%s is %d bytes, was %d" % (name, len(after), len(before)))
            continue
        masked = set()
        if base == "PCEDOOR.DA":
            for field in allowed:
                off, fmt = USER_FIELDS[field]
                masked.update(range(off, off + struct.calcsize(fmt)))
        changed = [i for i in range(len(after)) if after[i] != before[i] and i not in masked]
        if changed:
            problems.append("%s changed at %d bytes outside the session's fields, first at 0x%X"
                            % (name, len(changed), changed[0]))
    return problems


# ---------------------------------------------------------------------------
# ANSWERS.TXT

RULE = b"=" * 61


def answer_record(name, location, answers, last, first_call=b"12-22-26"):
    lines = [RULE, b"USER......: " + name, b"LOCATiON..: " + location,
             b"LOGONDATE.: " + first_call, RULE]
    lines += [LABELS[i].encode() + b"...: " + answers[i].upper() for i in range(6)]
    lines += [b"=> Got the number from...." + last.upper(), b" "]
    return b"".join(line + b"\r\n" for line in lines)


RECORD_RE = re.compile(
    rb"={61}\r\nUSER\.{6}: ([^\r\n]*)\r\nLOCATiON\.\.: ([^\r\n]*)\r\nLOGONDATE\.: ([^\r\n]*)\r\n"
    rb"={61}\r\n((?:[^\r\n]{4}\.\.\.: [^\r\n]*\r\n){6})=> Got the number from\.{4}([^\r\n]*)\r\n \r\n")


def parse_answers(data):
    """The records of a log as tuples; raises ValueError at the first byte
    that is not part of a whole record."""
    records, at = [], 0
    while at < len(data):
        m = RECORD_RE.match(data, at)
        if not m:
            raise ValueError("no whole record at byte %d of %d: %r" % (at, len(data),
                                                                    data[at:at + 80]))
        records.append(m.group(0))
        at = m.end()
    return records


# ---------------------------------------------------------------------------
# Lines and doors


def line_pair(kind, rcvbuf=None, backlog=None):
    """(caller's end, door's end) of a new line: a unix socketpair, or a real
    TCP connection on loopback. `rcvbuf` shrinks the caller's receive buffer
    (and so the window the door may fill); `backlog` the buffers that hold
    what the caller sent and the door has not read yet."""
    if kind == "unix":
        return socket.socketpair()
    lsock = socket.socket()
    if backlog:
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, backlog)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    caller = socket.socket()
    if rcvbuf:
        caller.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if backlog:
        caller.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, backlog)
    caller.connect(lsock.getsockname())
    door, _ = lsock.accept()
    lsock.close()
    caller.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return caller, door


def door_env(board, extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PC_")}
    env["PCEXPRESS"] = dos_path(board.bbs)
    env.setdefault("TERM", "xterm")
    if extra:
        env.update(extra)
    return env


def start_door(board, node, line_fd=None, telnet=False, env=None, log=None, stdin=None,
               stdout=None, cwd=None, args=()):
    """loresieve for one node, headless unless a console fd is given; the
    door's end of the line (if any) becomes COM1. Its own session, so the
    check for leftovers can ask for the whole process group."""
    e = door_env(board, env)
    pass_fds = ()
    if line_fd is not None:
        e["PC_COM1"] = "fd:%d%s" % (line_fd, ",telnet" if telnet else "")
        pass_fds = (line_fd,)
    if stdout is None:
        e.setdefault("PC_CONSOLE", "headless")
    out = stdout if stdout is not None else (log if log is not None else subprocess.DEVNULL)
    return subprocess.Popen([LORESIEVE, "-N%d" % node, *args], cwd=cwd or board.door, env=e,
                            pass_fds=pass_fds, stdin=stdin if stdin is not None else
                            subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                            start_new_session=True, preexec_fn=allow_core_dump)


def allow_core_dump():
    """With STRESS_CORES=1 a door that dies of a signal leaves a core file in
    its directory (kernel.core_pattern permitting) for gdb."""
    if os.environ.get("STRESS_CORES") == "1":
        resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def wait_door(proc, deadline):
    """The exit code, or None when the door outlived the deadline (it is then
    killed, with its whole group; with STRESS_GDB=1 its stack is printed
    first)."""
    try:
        return proc.wait(timeout=max(0.0, deadline - time.time()))
    except subprocess.TimeoutExpired:
        if os.environ.get("STRESS_GDB") == "1":
            subprocess.run(["gdb", "-p", str(proc.pid), "-batch", "-ex", "bt"],
                           stdin=subprocess.DEVNULL)
        kill_group(proc)
        return None


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


# ---------------------------------------------------------------------------
# The caller


class Dialogue:
    """What a caller types in the knowledge check, step by step: each step
    waits for a sequence the door sends, then types its text."""

    def __init__(self, answers, last, final_key=b"x", hold_last_enter=False):
        self.steps = [(cursor_to(*FIELD_AT[i]), answers[i] + b"\r") for i in range(6)]
        if hold_last_enter:
            # The last Enter waits for Caller.release(): callers can finish together.
            self.steps += [(cursor_to(*LAST_AT), last), (None, b"\r")]
        else:
            self.steps.append((cursor_to(*LAST_AT), last + b"\r"))
        self.steps.append((PRESS_A_KEY, final_key))
        self.answers, self.last = answers, last


def exit_with(problems):
    """Prints every violation and their count; exits 1 when there is any."""
    for problem in problems:
        print("VIOLATION: " + problem)
    print("violations: %d" % len(problems))
    sys.exit(1 if problems else 0)


def random_answers(rng):
    words = [b"nuance", b"second reality", b"fasttracker", b"hugi", b"acid", b"mentor",
             b"future crew", b"scene.org", b"impulse tracker", b"ansi love", b"a friend"]
    answers = [rng.choice(words)[:22] for _ in range(6)]
    return answers, rng.choice(words) + b" " + rng.choice(words)


class Caller:
    """A caller on its end of the line who answers the dialogue by what it
    reads and drops the line after `drop_at` bytes of dialogue (both ways
    counted in the order they pass), or never when `drop_at` is None.

    `how` is "close", "shutdown" or "reset" (TCP only: an RST)."""

    def __init__(self, sock, dialogue, drop_at=None, how="close"):
        self.sock = sock
        self.dialogue = dialogue
        self.drop_at = drop_at
        self.how = how
        self.seen = bytearray()
        self.scan_from = 0
        self.step = 0            # index of the next step to wait for
        self.sent_steps = 0      # steps whose text went out whole
        self.bytes = 0           # dialogue bytes so far, both ways
        self.dropped = False
        self.door_closed = False
        self.released = False
        sock.setblocking(False)

    def budget(self):
        return None if self.drop_at is None else self.drop_at - self.bytes

    def drop(self):
        if self.dropped:
            return
        self.dropped = True
        try:
            if self.how == "reset":
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif self.how == "shutdown":
                self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def _send(self, data):
        left = self.budget()
        cut = data if left is None or left >= len(data) else data[:left]
        if cut:
            self.sock.setblocking(True)
            try:
                self.sock.sendall(cut)
            except OSError:
                self.door_closed = True
            self.sock.setblocking(False)
            self.bytes += len(cut)
        return len(cut) == len(data)

    def release(self):
        """Lets a step that waits for a release (trigger None) go."""
        self.released = True
        self._advance()

    def waiting_for_release(self):
        return self.step < len(self.dialogue.steps) and \
            self.dialogue.steps[self.step][0] is None and not self.released

    def _advance(self):
        while self.step < len(self.dialogue.steps) and not self.dropped:
            trigger, text = self.dialogue.steps[self.step]
            if trigger is None:
                if not self.released:
                    return
                self.released = False
            else:
                at = self.seen.find(trigger, self.scan_from)
                if at < 0:
                    return
                self.scan_from = at + len(trigger)
            self.step += 1
            whole = self._send(text)
            if whole:
                self.sent_steps += 1
            if self.budget() is not None and self.budget() <= 0:
                self.drop()

    def pump(self, timeout):
        """Reads what the door sent and answers it; False once nothing more
        can happen on this line."""
        if self.dropped or self.door_closed:
            return False
        if self.budget() is not None and self.budget() <= 0:
            self.drop()
            return False
        r, _, _ = select.select([self.sock], [], [], timeout)
        if not r:
            return True
        want = 65536 if self.budget() is None else max(1, min(65536, self.budget()))
        try:
            data = self.sock.recv(want)
        except BlockingIOError:
            return True
        except OSError:
            data = b""
        if not data:
            self.door_closed = True
            return False
        self.seen += data
        self.bytes += len(data)
        self._advance()
        if self.budget() is not None and self.budget() <= 0:
            self.drop()
        return not self.dropped

    def close(self):
        if not self.dropped:
            self.sock.close()
            self.dropped = True
