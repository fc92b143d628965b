"""Callers on the terminals most of them have today: Linux telnet in a
pseudo-terminal (xterm-like: DEL for Backspace, VT sequences for Home, End,
Delete, a clear screen that does not home) and socat as a raw line whose
Enter is CR LF. What the caller saw is read through pyte."""
import os
import pty
import select
import signal
import socket
import subprocess
import time
import unittest

from harness import ANSWERS, BOARD_TOOL, FIELDS, LAST_FIELD, LORESIEVE, Board, Door, Screen


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def board_env():
    return {k: v for k, v in os.environ.items() if not k.startswith("PC_")}


class Listener:
    """gantry-board answering one telnet call on a free port."""

    def __init__(self, board):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [BOARD_TOOL, "listen", str(self.port), board.bbs, "--bind", "127.0.0.1", "--calls", "1",
             "--name", "TODAYS CALLER", "--display-path", "..\\BBS\\DISPLAY\\",
             "--", LORESIEVE],
            cwd=board.door, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=board_env())
        line = self.proc.stdout.readline()
        assert b"answering" in line, line

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class PtyClient:
    """A real client program in a pseudo-terminal: the keys are what its
    terminal would send, the screen what it shows, read by pyte."""

    def __init__(self, argv):
        self.screen = Screen(cp437=True)
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            os.execvp(argv[0], argv)

    def pump(self, timeout=0.05):
        r, _, _ = select.select([self.master], [], [], timeout)
        if not r:
            return True
        try:
            data = os.read(self.master, 65536)
        except OSError:
            return False
        if not data:
            return False
        self.screen.feed(data)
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

    def settle(self, seconds=0.3):
        end = time.time() + seconds
        while time.time() < end:
            self.pump(0.02)

    def keys(self, data, settle=0.15):
        """One key's bytes in one write, as a terminal sends a key."""
        os.write(self.master, data.encode("cp437") if isinstance(data, str) else data)
        self.settle(settle)

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.master)


class TodaysTerminals(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        self.board.create(node=1, remote=True)
        self.listener = None
        self.client = None

    def tearDown(self):
        if self.client:
            self.client.close()
        if self.listener:
            self.listener.close()
        self.board.cleanup()

    def telnet(self):
        self.listener = Listener(self.board)
        self.client = PtyClient(["telnet", "127.0.0.1", str(self.listener.port)])
        return self.client

    def wait_form(self, c):
        c.wait_for(lambda: c.screen.at(5, 11, 4) == "GRP " and c.screen.at(43, 12, 4) == "CODR",
                   what="the form")

    def test_opening_line_starts_at_the_top_though_telnet_left_the_cursor_below(self):
        c = self.telnet()
        # telnet's own "Trying ..." lines leave the cursor a few rows down;
        # an xterm-like terminal does not home on a clear screen alone.
        c.wait_for(lambda: "We Will Now Check" in c.screen.text(), what="opening line")
        self.assertTrue(c.screen.row(1).startswith("We Will Now Check Your Scene-Knowledge"),
                        c.screen.text())
        self.wait_form(c)

    def answer_from(self, c, first, enter):
        for (col, row), text in list(zip(FIELDS, ANSWERS))[first:]:
            c.wait_for(lambda: c.screen.cursor() == (col, row), what="cursor at %d,%d" % (col, row))
            c.keys(text + enter, settle=0)
            c.wait_for(lambda: c.screen.at(col, row, len(text)) == text.upper(), what=text)

    def test_backspace_home_end_delete_of_an_xterm_edit_the_field(self):
        c = self.telnet()
        self.wait_form(c)
        c.wait_for(lambda: c.screen.cursor() == FIELDS[0], what="first field")
        # What xterm, tmux and PuTTY send for Backspace (DEL), Home, Delete,
        # End, Insert, PgUp and PgDn, and Home and End in application mode.
        for key in ["a", "b", "c", "d", "\x7f", "\x7f", "x", "\x1b[1~", "\x1b[3~", "z",
                    "\x1b[4~", "\x1b[2~", "\x1b[5~", "\x1b[6~", "\x1bOH", "y", "\x1bOF", "q"]:
            c.keys(key)
        col, row = FIELDS[0]
        c.wait_for(lambda: c.screen.at(col, row, 4) == "YXQ ", what="the edited field")
        self.assertEqual(c.screen.cursor(), (col + 3, row))
        c.keys("\r")
        self.answer_from(c, 1, "\r")
        c.wait_for(lambda: c.screen.cursor() == LAST_FIELD, what="last field")
        c.keys("telnet\r")
        c.wait_for(lambda: "Press A Key" in c.screen.text(), what="key prompt")
        c.keys(" ")
        out, _ = self.listener.proc.communicate(timeout=30)
        self.assertIn(b"door ended with exit code 0", out)
        log = self.board.read("door", "ANSWERS.TXT")
        self.assertIn(b"YXQ\r\n", log)
        self.assertNotIn(b"\x7f", log)

    def test_raw_line_whose_enter_is_cr_lf_still_waits_for_the_last_key(self):
        port = free_port()
        door = Door(self.board, args=["-N1"], env={"PC_COM1": "tcp-listen:127.0.0.1:%d" % port})
        c = PtyClient(["socat", "-,raw,echo=0",
                       "TCP:127.0.0.1:%d,retry=100,interval=0.05" % port])
        try:
            self.wait_form(c)
            self.answer_from(c, 0, "\r\n")
            c.wait_for(lambda: c.screen.cursor() == LAST_FIELD, what="last field")
            c.keys("a raw line\r\n", settle=0)
            # The fade's five steps, then the key wait.
            c.wait_for(lambda: c.screen.raw.count(b"Press A Key") == 5, what="the whole fade")
            # The LF of the last Enter is no key: the door still waits.
            c.settle(0.5)
            self.assertIsNone(door.proc.poll(), "the LF was taken for the key")
            c.keys("k", settle=0)
            self.assertEqual(door.finish(), 0)
        finally:
            c.close()
            door.close()
        self.assertIn(b"=> Got the number from....A RAW LINE\r\n", self.board.read("door", "ANSWERS.TXT"))


if __name__ == "__main__":
    unittest.main()
