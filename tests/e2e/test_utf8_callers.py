"""Callers on UTF-8 terminals: `gantry-board listen --charset utf8|auto`.
Linux telnet runs in a pty whose screen is pyte decoding UTF-8 (and
answering cursor position requests, as a terminal does); the form it shows
must be the form a CP437 caller sees, cell for cell, and what the caller
types in UTF-8 must land in ANSWERS.TXT in CP437."""
import os
import pty
import fcntl
import select
import signal
import struct
import subprocess
import termios
import time
import unittest

from harness import ANSWERS, BOARD_TOOL, FIELDS, LAST_FIELD, LORESIEVE, Board, Screen, answer_fields
from test_telnet_listen import TelnetCaller, free_port

FORM_SEEN = (5, 11, "GRP ")
# The rows compared: the boxes and the help below them. Above them the
# opening line is drawn from wherever telnet's own messages left the cursor.
FORM_ROWS = slice(4, 25)
CORNER = "\u2554"  # the form's double-line corner, CP437 C9h


def form_shown(screen):
    col, row, text = FORM_SEEN
    return screen.at(col, row, len(text)) == text


class Listener:
    def __init__(self, board, charset):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [BOARD_TOOL, "listen", str(self.port), board.bbs, "--bind", "127.0.0.1", "--nodes", "1",
             "--calls", "1", "--charset", charset, "--name", "UTF GUEST",
             "--display-path", "..\\BBS\\DISPLAY\\", "--", LORESIEVE],
            cwd=board.door, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env={k: v for k, v in os.environ.items() if not k.startswith("PC_")})
        assert b"answering telnet callers" in self.proc.stdout.readline()

    def finish(self):
        try:
            out, _ = self.proc.communicate(timeout=30)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        return out.decode()


class PtyTelnet:
    """Linux telnet in a pseudo-terminal of 80x25 whose screen is pyte."""

    def __init__(self, port):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        self.master = master
        self.screen = Screen(80, 25, reply=lambda data: os.write(self.master, data))
        env = dict(os.environ, TERM="xterm")
        self.proc = subprocess.Popen(["telnet", "127.0.0.1", str(port)], stdin=slave, stdout=slave,
                                     stderr=slave, env=env, start_new_session=True)
        os.close(slave)

    def pump(self, timeout=0.05):
        r, _, _ = select.select([self.master], [], [], timeout)
        if not r:
            return True
        try:
            data = os.read(self.master, 65536)
        except OSError:
            return False
        self.screen.feed(data)
        return bool(data)

    def wait_for(self, pred, timeout=10, what=""):
        end = time.time() + timeout
        while time.time() < end and not pred():
            if not self.pump():
                break
        if not pred():
            raise AssertionError("timed out: %s\n%s" % (what, self.screen.text()))

    def type(self, text):
        os.write(self.master, text.encode("utf-8"))

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        os.close(self.master)


class Utf8Callers(unittest.TestCase):
    def setUp(self):
        self.board = Board()

    def tearDown(self):
        self.board.cleanup()

    def reference_form(self):
        """The form as a CP437 caller sees it."""
        listener = Listener(self.board, "cp437")
        caller = TelnetCaller(listener.port)
        caller.wait_for(lambda: form_shown(caller.screen), what="form (cp437)")
        caller.wait_for(lambda: caller.screen.cursor() == FIELDS[0], what="first field")
        display = caller.screen.screen.display[FORM_ROWS]
        self.assertIn(b"\xc9", bytes(caller.screen.raw), "CP437 bytes on a cp437 line")
        caller.sock.close()
        listener.finish()
        return display

    def call_with_telnet(self, charset):
        """One whole call through Linux telnet; the form it showed."""
        listener = Listener(self.board, charset)
        telnet = PtyTelnet(listener.port)
        try:
            s = telnet.screen
            telnet.wait_for(lambda: form_shown(s), what="form (%s)" % charset)
            telnet.wait_for(lambda: s.cursor() == FIELDS[0], what="first field")
            form = s.screen.display[FORM_ROWS]
            answer_fields(telnet.wait_for, s, telnet.type)
            telnet.wait_for(lambda: s.cursor() == LAST_FIELD, what="last field")
            telnet.type("m\u00fcller\r")  # u-umlaut typed as UTF-8
            telnet.wait_for(lambda: "Press A Key" in s.text(), what="key prompt")
            telnet.type(" ")
            out = listener.finish()
        finally:
            telnet.close()
        self.assertIn("node 1: door ended with exit code 0", out)
        self.assertNotIn(b"\xc9", bytes(s.raw), "no CP437 box bytes reach a UTF-8 terminal")
        return form

    def check_answers(self):
        log = self.board.read("door", "ANSWERS.TXT")
        self.assertIn(ANSWERS[0].upper().encode(), log)
        # CP437 u-umlaut (81h), or its capital (9Ah) if the field shouts.
        self.assertTrue(b"M\x81LLER" in log.upper() or b"M\x9aLLER" in log, log)

    def test_utf8_line_shows_the_cp437_form_and_takes_utf8_keys(self):
        reference = self.reference_form()
        self.assertIn(CORNER, "".join(reference))
        self.assertEqual(self.call_with_telnet("utf8"), reference)
        self.check_answers()

    def test_auto_finds_a_utf8_terminal_by_its_cursor(self):
        reference = self.reference_form()
        self.assertEqual(self.call_with_telnet("auto"), reference)
        self.check_answers()

    def test_auto_keeps_cp437_for_a_cp437_terminal_and_one_that_does_not_answer(self):
        reference = self.reference_form()
        for answers in (True, False):
            listener = Listener(self.board, "auto")
            caller = TelnetCaller(listener.port)
            if answers:  # a CP437 terminal draws the probe's two bytes as two cells
                caller.screen = Screen(cp437=True, reply=caller.sock.sendall)
            start = time.time()
            caller.wait_for(lambda: form_shown(caller.screen), what="form (auto, cp437)")
            caller.wait_for(lambda: caller.screen.cursor() == FIELDS[0], what="first field")
            self.assertEqual(caller.screen.screen.display[FORM_ROWS], reference)
            if not answers:
                self.assertGreaterEqual(time.time() - start, 1.0, "the probe is waited for")
            caller.sock.close()
            listener.finish()


if __name__ == "__main__":
    unittest.main()
