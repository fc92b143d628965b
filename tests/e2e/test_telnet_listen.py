"""Callers over telnet: gantry-board answers on a TCP port and runs one door
per caller on the next free node, with the NVT work done by the stand-in PC."""
import os
import socket
import subprocess
import time
import unittest

from harness import BOARD_TOOL, LORESIEVE, Board, Screen

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
FIELDS = [(15, 11), (15, 12), (53, 9), (53, 10), (53, 11), (53, 12)]


class TelnetCaller:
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

    def wait_for(self, pred, timeout=10, what=""):
        end = time.time() + timeout
        while time.time() < end:
            if pred():
                return
            if not self.pump():
                break
        if not pred():
            raise AssertionError("timed out: %s\n%s" % (what, self.screen.text()))

    def type(self, text):
        data = text.encode("cp437").replace(b"\xff", b"\xff\xff")
        self.sock.sendall(data.replace(b"\r", b"\r\n"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class TelnetListen(unittest.TestCase):
    def test_two_callers_get_nodes_one_and_two(self):
        board = Board()
        port = free_port()
        listener = subprocess.Popen(
            [BOARD_TOOL, "listen", str(port), board.bbs, "--bind", "127.0.0.1", "--nodes", "2",
             "--calls", "2", "--name", "TELNET GUEST", "--display-path", "..\\BBS\\DISPLAY\\",
             "--", LORESIEVE],
            cwd=board.door, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env={k: v for k, v in os.environ.items() if not k.startswith("PC_")})
        try:
            self.assertIn(b"answering telnet callers", listener.stdout.readline())
            first, second = TelnetCaller(port), TelnetCaller(port)
            for caller in (first, second):
                caller.wait_for(lambda: caller.screen.at(5, 11, 4) == "GRP ", what="form")
            self.assertIn((WILL, 1), first.negotiated)  # the door echoes
            for (col, row) in FIELDS:
                first.wait_for(lambda: first.screen.cursor() == (col, row), what="field")
                first.type("x\xa0\r")  # 0xFF is doubled on the line and arrives as one byte
                first.wait_for(lambda: first.screen.at(col, row, 2) == "X\xa0", what="echo")
            first.wait_for(lambda: first.screen.cursor() == (4, 16), what="last field")
            first.type("telnet\r")
            first.wait_for(lambda: "Press A Key" in first.screen.text(), what="key prompt")
            first.type(" ")
            first.wait_for(lambda: not first.pump(), timeout=10, what="hang-up by the board")
            second.sock.close()  # carrier lost on node 2
            out, _ = listener.communicate(timeout=30)
        finally:
            if listener.poll() is None:
                listener.kill()
            board.cleanup()
        text = out.decode()
        self.assertIn("node 1: door ended with exit code 0", text)
        self.assertIn("node 2: door ended with exit code 99", text)


class DoorListensItself(unittest.TestCase):
    """PC_COM1=tcp-listen:PORT,telnet: the stand-in PC's own modem line waits
    for one caller and hands the call to the door."""

    def test_caller_on_the_doors_own_listening_line(self):
        board = Board()
        board.create(node=1, remote=True, name="LISTEN CALLER", first_call="12-22-26")
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("PC_")}
        env.update({"PC_COM1": "tcp-listen:127.0.0.1:%d,telnet" % port, "PC_CONSOLE": "headless",
                    "PCEXPRESS": board.dos_path(board.bbs)})
        door = subprocess.Popen([LORESIEVE, "-N1"], cwd=board.door, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        try:
            caller = None
            for _ in range(100):
                try:
                    caller = TelnetCaller(port)
                    break
                except OSError:
                    time.sleep(0.05)
            self.assertIsNotNone(caller, "the door never answered")
            caller.wait_for(lambda: caller.screen.at(5, 11, 4) == "GRP ", what="form")
            for (col, row) in FIELDS:
                caller.wait_for(lambda: caller.screen.cursor() == (col, row), what="field")
                caller.type("ok\r")
            caller.wait_for(lambda: caller.screen.cursor() == (4, 16), what="last field")
            caller.type("listening\r")
            caller.wait_for(lambda: "Press A Key" in caller.screen.text(), what="key prompt")
            caller.type(" ")
            self.assertEqual(door.wait(timeout=20), 0)
        finally:
            if door.poll() is None:
                door.kill()
                door.wait()
        self.assertIn(b"=> Got the number from....LISTENING\r\n",
                      board.read("door", "ANSWERS.TXT"))
        board.cleanup()


if __name__ == "__main__":
    unittest.main()
