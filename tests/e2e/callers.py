"""Callers that reach a board over a line: gantry-board listening on a free
loopback port, a minimal telnet client of our own, and real client programs
(Linux telnet, socat) in a pseudo-terminal. Each reads what arrived through
pyte."""
import fcntl
import os
import pty
import signal
import socket
import struct
import subprocess
import termios
import time

from harness import BOARD_TOOL, LORESIEVE, Screen, host_env, read_ready

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Listener:
    """gantry-board answering telnet callers on loopback at `port` (and with
    `web`, browsers at `url`), a door per call, until `calls` calls have
    ended. `settings` are its options as Board.create takes them
    (name="X" is --name X); `greeting` is the line it answers with."""

    def __init__(self, board, calls=1, bind="127.0.0.1", web=False, tool=BOARD_TOOL, door=LORESIEVE,
                 **settings):
        self.port = free_port()
        args = [tool, "listen", str(self.port), board.bbs, "--bind", bind, "--calls", str(calls)]
        for k, v in settings.items():
            args += ["--" + k.replace("_", "-"), str(v)]
        if web:
            self.web_port = free_port()
            self.url = "http://127.0.0.1:%d/" % self.web_port
            args += ["--web", str(self.web_port)]
        self.proc = subprocess.Popen([*args, "--", door], cwd=board.door, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=host_env())
        try:
            if web:
                line = self.proc.stdout.readline()
                assert b"callers in a browser: " + self.url.encode() in line, line
            self.greeting = self.proc.stdout.readline()
            assert b"answering telnet callers" in self.greeting, self.greeting
        except BaseException:
            self.close()
            raise

    def finish(self, timeout=30):
        """What the board printed, once its calls have ended."""
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        finally:
            self.close()
        return out.decode()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class Caller:
    """What every caller here shares: `pump` feeds `screen` what arrived and
    says False once the line is gone."""

    def wait_for(self, pred, timeout=10, what=""):
        end = time.time() + timeout
        while time.time() < end:
            if pred():
                return
            if not self.pump():
                break
        if not pred():
            raise AssertionError("timed out: %s\n%s" % (what, self.screen.text()))

    def settle(self, seconds=0.3):
        end = time.time() + seconds
        while time.time() < end:
            self.pump(0.02)


class TelnetCaller(Caller):
    """A minimal telnet client: strips option negotiation, agrees to what the
    door offers, and feeds the rest to pyte."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.screen = Screen(cp437=True)
        self.negotiated = []
        self._state = 0

    def _filter(self, data):
        out = bytearray()
        for b in data:
            if self._state == 0:
                if b == IAC:
                    self._state = IAC
                else:
                    out.append(b)
            elif self._state == IAC:
                if b in (DO, DONT, WILL, WONT):
                    self._state = b
                elif b == SB:
                    self._state = SB
                else:
                    if b == IAC:
                        out.append(IAC)
                    self._state = 0
            elif self._state == SB:
                if b == SE:
                    self._state = 0
            else:
                self.negotiated.append((self._state, b))
                reply = {DO: WILL, WILL: DO}.get(self._state)
                if reply and b in (0, 1, 3):  # BINARY, ECHO, SGA
                    self.sock.sendall(bytes([IAC, reply, b]))
                self._state = 0
        return bytes(out)

    def pump(self, timeout=0.05):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, BlockingIOError):
            return True
        if not data:
            return False
        self.screen.feed(self._filter(data))
        return True

    def type(self, text):
        data = text.encode("cp437").replace(b"\xff", b"\xff\xff")
        self.sock.sendall(data.replace(b"\r", b"\r\n"))


class PtyClient(Caller):
    """A real client program in an 80x25 pseudo-terminal of an xterm: the
    keys are what its terminal would send, the screen what it shows, read by
    pyte. The terminal shows and sends CP437, or with `cp437=False` UTF-8;
    with `answers` it answers cursor position requests, as a UTF-8 terminal
    does."""

    def __init__(self, argv, cp437=True, answers=False):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        self.master = master
        self.encoding = "cp437" if cp437 else "utf-8"
        self.screen = Screen(80, 25, cp437=cp437,
                             reply=(lambda data: os.write(self.master, data)) if answers else None)
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave,
                                     env=dict(os.environ, TERM="xterm"), start_new_session=True)
        os.close(slave)

    def pump(self, timeout=0.05):
        for _, data in read_ready([self.master], timeout):
            self.screen.feed(data)
            return bool(data)
        return True

    def send(self, data):
        os.write(self.master, data.encode(self.encoding) if isinstance(data, str) else data)

    def keys(self, data, settle=0.15):
        """One key's bytes in one write, as a terminal sends a key, and what
        came back in the next moment."""
        self.send(data)
        self.settle(settle)

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        os.close(self.master)
