"""gantry-board listen on the sysop's terminal: each door on a console of its
own, a live node list, and the node spy: watch a node's console, type on it
(hot keys included) and come back with Ctrl-]. The board's terminal is a pty
read through pyte; the callers are telnet clients."""
import fcntl
import os
import pty
import select
import signal
import socket
import struct
import subprocess
import termios
import time
import unittest

from callers import Listener, TelnetCaller, free_port
from harness import BOARD_TOOL, FIELDS, LORESIEVE, Board, Screen, host_env

DETACH = b"\x1d"  # Ctrl-]


class BoardTerminal:
    def __init__(self, args, cwd):
        self.screen = Screen(100, 30)
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
        env = host_env()
        env["TERM"] = "xterm"
        self.proc = subprocess.Popen([BOARD_TOOL, *args], cwd=cwd, env=env, stdin=slave,
                                     stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        self.master = master

    def pump(self, timeout=0.05):
        r, _, _ = select.select([self.master], [], [], timeout)
        if r:
            try:
                self.screen.feed(os.read(self.master, 65536))
            except OSError:
                return False
        return True

    def wait_for(self, pred, what, timeout=15, callers=()):
        end = time.time() + timeout
        while time.time() < end:
            if pred():
                return
            self.pump()
            for c in callers:
                c.pump(0)
        raise AssertionError("timed out waiting for %s\n%s" % (what, self.screen.text()))

    def press(self, data):
        os.write(self.master, data)

    def row_of_node(self, n):
        for line in self.screen.screen.display:
            if line.startswith("%4d  " % n):
                return line
        return ""

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        os.close(self.master)


class NodeSpy(unittest.TestCase):
    def test_consoles_node_list_watch_type_and_detach(self):
        board = Board()
        self.addCleanup(board.cleanup)
        port = free_port()
        term = BoardTerminal(["listen", str(port), board.bbs, "--bind", "127.0.0.1", "--nodes", "3",
                              "--name", "SPY CALLER", "--minutes", "45", "--", LORESIEVE],
                             board.door)
        self.addCleanup(term.close)
        term.wait_for(lambda: "answering telnet callers on 127.0.0.1:%d" % port in term.screen.text()
                      and "(waiting for a caller)" in term.row_of_node(3), "the node list")
        first, second = TelnetCaller(port), TelnetCaller(port)
        self.addCleanup(first.sock.close)
        self.addCleanup(second.sock.close)
        for c in (first, second):
            c.wait_for(lambda: c.screen.cursor() == FIELDS[0], what="the first field")
        callers = (first, second)
        term.wait_for(lambda: "SPY CALLER" in term.row_of_node(1) and "SPY CALLER" in term.row_of_node(2),
                      "both nodes busy in the list", callers=callers)
        row = term.row_of_node(1)
        self.assertRegex(row, r"^   1  SPY CALLER +4[45]  ")
        self.assertIn("(waiting for a caller)", term.row_of_node(3))
        # Only the list: the form's frame and text (rows the list does not
        # quote) never reach the board's terminal.
        for text in ("Who are you?", "Seven questions stand"):
            self.assertNotIn(text, term.screen.text(), "no door draws on the board's terminal")

        # Watch node 1: its local screen, the form, comes up; the sysop types an
        # answer that the caller sees, then Alt-S (a hot key) clears the caller's screen.
        term.press(b"1")
        term.wait_for(lambda: term.screen.at(5, 11, 4) == "GRP ", "node 1's console", callers=callers)
        term.press(b"nuance")
        time.sleep(0.3)
        term.press(b"\r")
        first.wait_for(lambda: first.screen.at(15, 11, 6) == "NUANCE", what="the sysop's answer")
        term.wait_for(lambda: term.screen.at(15, 11, 6) == "NUANCE", "the echo on the console")
        self.assertNotEqual(second.screen.at(15, 11, 6), "NUANCE", "node 2 did not get the keys")

        # Back to the list; node 2's caller hangs up; node 1's screen is untouched.
        term.press(DETACH)
        term.wait_for(lambda: "(waiting for a caller)" in term.row_of_node(3), "the list again",
                      callers=callers)
        second.sock.close()
        term.wait_for(lambda: "node 2: door ended with exit code 99" in term.screen.text(),
                      "node 2's end", callers=(first,))
        first.pump(0.5)
        self.assertEqual(first.screen.at(15, 11, 6), "NUANCE")
        self.assertEqual(first.screen.at(5, 11, 4), "GRP ")
        self.assertNotIn("SPY CALLER", term.row_of_node(2))

        # The sysop's hot key on the watched console: Alt-H hangs node 1 up.
        term.press(b"1")
        term.wait_for(lambda: term.screen.at(5, 11, 4) == "GRP ", "node 1's console again",
                      callers=(first,))
        term.press(b"\x1bh")
        term.wait_for(lambda: "node 1: door ended with exit code 0" in term.screen.text(),
                      "node 1 hung up by the sysop's Alt-H", callers=(first,))
        term.press(b"q")
        self.assertEqual(term.proc.wait(timeout=15), 0)


class BindAddress(unittest.TestCase):
    def test_bind_chooses_the_address_ipv6_too(self):
        try:
            probe = socket.socket(socket.AF_INET6)
            probe.bind(("::1", 0))
            probe.close()
        except OSError:
            self.skipTest("no IPv6 loopback")
        board = Board()
        self.addCleanup(board.cleanup)
        listener = Listener(board, bind="::1")
        try:
            self.assertEqual(listener.greeting, b"gantry-board: answering telnet callers on ::1:%d, nodes 1-4\n"
                             % listener.port)
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", listener.port), timeout=2).close()
            c = socket.create_connection(("::1", listener.port), timeout=5)
            self.assertEqual(c.recv(1)[:1], b"\xff", "the door's telnet negotiation")
            c.close()
            listener.finish(timeout=20)
        finally:
            listener.close()


if __name__ == "__main__":
    unittest.main()
