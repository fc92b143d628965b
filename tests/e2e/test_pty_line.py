"""A caller on a pty line (PC_COM1=pty): the door waits for a terminal to
open the slave it names, its carrier is that terminal, and a lockout's
screen reaches a terminal that reads slowly before the line drops."""
import os
import re
import select
import time
import tty
import unittest

from harness import Board, Door

LOCKOUT = b"".join(b"You are locked out of this board, line %04d.\r\n" % i for i in range(46))
ALT_L = "\x1bl"


class PtyLine(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        display = self.board.path("bbs", "display")
        with open(os.path.join(display, "LOCKOUT.ANS"), "wb") as f:
            f.write(LOCKOUT)
        self.board.create(remote=True, com=1, minutes=30, level=50,
                          display_path=self.board.dos_path(display) + "\\")
        self.door = Door(self.board, env={"PC_COM1": "pty"})
        self.terminal = None

    def tearDown(self):
        if self.terminal is not None:
            os.close(self.terminal)
        self.door.close()
        self.board.cleanup()

    def slave_name(self):
        found = []

        def named():
            m = re.search(r"COM1: waiting for a terminal on (/dev/pts/\d+)", self.door.local.text())
            if m:
                found.append(m.group(1))
            return bool(found)

        self.door.wait_for(named, 10, "the pty's name")
        return found[0]

    def read_terminal(self, until, timeout=20, pause=0.0):
        """What the terminal reads until `until` is in it, or the line drops."""
        got = bytearray()
        end = time.time() + timeout
        while time.time() < end and until not in got:
            self.door.pump(0.01)
            r, _, _ = select.select([self.terminal], [], [], 0.05)
            if not r:
                continue
            try:
                data = os.read(self.terminal, 1024)
            except OSError:  # the master was closed: the line is down
                break
            if not data:
                break
            got += data
            time.sleep(pause)
        return bytes(got)

    def open_terminal(self, name):
        self.terminal = os.open(name, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.terminal)

    def test_the_door_waits_for_the_terminal_and_ends_when_it_closes(self):
        name = self.slave_name()
        # A terminal program started a moment later: the door is still
        # waiting, not ended on "no carrier".
        time.sleep(1.5)
        self.assertIsNone(self.door.proc.poll())
        self.open_terminal(name)
        self.assertIn(b"Seven questions", self.read_terminal(b"Seven questions"))
        os.close(self.terminal)
        self.terminal = None
        self.assertEqual(self.door.finish(), 99)

    def test_a_slow_terminal_gets_the_whole_lockout_screen_before_the_line_drops(self):
        self.open_terminal(self.slave_name())
        self.read_terminal(b"Seven questions")
        os.write(self.door.master, ALT_L.encode())
        # The terminal stops reading for a moment, then takes the rest
        # slowly; closing the pty master would have thrown it away.
        time.sleep(1.0)
        got = self.read_terminal(b"line 0045.\r\n", timeout=30, pause=0.05)
        self.assertTrue(got.endswith(LOCKOUT), got[-80:])
        self.assertEqual(self.door.finish(), 0)


if __name__ == "__main__":
    unittest.main()
