"""The sysop's hot keys typed at the local console (a pty read by pyte) while
a caller on a socket watches: what each key shows on either screen and what
reaches the caller's record the board reads back."""
import os
import select
import socket
import time
import unittest

from harness import Board, Door

# What a sysop's terminal sends for each key (xterm, as tmux passes it on).
KEYS = {
    "F1": "\x1bOP", "F2": "\x1bOQ", "F6": "\x1b[17~", "F9": "\x1b[20~", "F10": "\x1b[21~",
    "Shift-PgUp": "\x1b[5;2~", "Shift-PgDn": "\x1b[6;2~",
    "Shift-Up": "\x1b[1;2A", "Shift-Down": "\x1b[1;2B",
    "Shift-Right": "\x1b[1;2C", "Shift-Left": "\x1b[1;2D",
    "Shift-Insert": "\x1b[2;2~", "Shift-Delete": "\x1b[3;2~",
    "Shift-Home": "\x1b[1;2H", "Shift-End": "\x1b[1;2F",
    "Alt-C": "\x1bc", "Alt-G": "\x1bg", "Alt-H": "\x1bh", "Alt-L": "\x1bl",
    "Alt-Q": "\x1bq", "Alt-S": "\x1bs", "Alt-T": "\x1bt", "Esc": "\x1b",
}
# Ten o'clock sharp, running at the real pace: no minute passes in a test.
CLOCK = "start=2026-12-22T10:00:00,rate=1"
DIAMOND = "\u2666"


class SysopSession:
    """A remote caller in the knowledge check, with the door waiting in the
    form's first field."""

    def __init__(self, clock=CLOCK, minutes=30, level=50, rows=25, screens=None, baud=None):
        self.board = Board()
        display = self.board.path("bbs", "display")
        for name, data in (screens or {}).items():
            with open(os.path.join(display, name), "wb") as f:
                f.write(data)
        settings = dict(remote=True, com=1, minutes=minutes, level=level,
                        display_path=self.board.dos_path(display) + "\\")
        if baud:
            settings["baud"] = baud
        self.board.create(**settings)
        self.door = Door(self.board, caller=True, rows=rows, env={"PC_CLOCK": clock})
        self.door.wait_remote("Seven questions")

    def press(self, key, settle=0.3):
        """One key, its whole sequence in one write as a terminal sends it."""
        os.write(self.door.master, KEYS.get(key, key).encode())
        end = time.time() + settle
        while time.time() < end:
            self.door.pump(0.02)

    def row(self, r):
        return self.door.local.row(r)

    def record(self):
        return self.board.dump("PCEDOOR.DA0")

    def close(self):
        self.door.close()
        self.board.cleanup()


class HotKeys(unittest.TestCase):
    def setUp(self):
        self.s = SysopSession(rows=50)
        self.door = self.s.door

    def tearDown(self):
        self.s.close()

    def bar_shows(self, row, text):
        self.door.wait_for(lambda: self.s.row(row).startswith(text), 5, "bar row %d %r" % (row, text))

    def test_each_key_shows_its_effect_and_reaches_the_record(self):
        s, door = self.s, self.door
        # key, bar row, what the row starts with afterwards
        steps = [
            # CP437 glyphs reach the sysop's terminal as their UTF-8 forms.
            ("F9", 2, " \u2500\u2500[ Using GANTRY Version 2.67 - Your Ticket To Ride! ]\u2500\u2500"),
            ("F6", 1, " Shift: [\u2191] Inc Time 1 Min    [\u2192] Inc Time 5 Min"),
            ("F2", 1, " LvL [ 50] UL(#/Mb) [    0/    0]"),
            ("F2", 2, " Min [ 30] DL(#/Mb)"),
            ("Shift-PgUp", 1, " LvL [ 55]"),
            ("Shift-PgDn", 1, " LvL [ 50]"),
            ("Shift-PgDn", 1, " LvL [ 45]"),
            ("Shift-Up", 2, " Min [ 31]"),
            ("Shift-Right", 2, " Min [ 36]"),
            ("Shift-Down", 2, " Min [ 35]"),
            ("Shift-Left", 2, " Min [ 30]"),
            ("Shift-Up", 2, " Min [ 31]"),
            ("Shift-Delete", 2, " Min [ 31] DL(#/Mb) [    0/    0] Recived [    0] Kill User [" + DIAMOND),
            ("F1", 1, " User [DEMO CALLER"),
            ("Shift-Insert", 1, " User [DEMO CALLER" + " " * 19 + "][LINUX, EARTH" + " " * 18 +
             "]  Vip [" + DIAMOND),
        ]
        for key, row, text in steps:
            pressed = time.time()
            s.press(key, settle=0.1)
            self.bar_shows(row, text)
            if key == "Shift-Delete":  # the mark follows the speaker's two-second sweep
                self.assertGreater(time.time() - pressed, 1.8)
        self.assertIn("Seven questions", door.remote.text())  # the caller never sees the bar

        bells = door.remote.raw.count(b"\x07")
        s.press("Shift-Home")
        door.wait_for(lambda: door.remote.raw.count(b"\x07") == bells + 1, 5, "the caller's bell")

        # Alt-S clears both screens, and the check draws its form again on
        # them: what the caller had garbled is gone.
        door.remote.feed(b"\x1b[20;1Hline noise")
        cleared = door.remote.raw.count(b"\x1b[2J")
        s.press("Alt-S")
        door.wait_for(lambda: door.remote.raw.count(b"\x1b[2J") > cleared, 5, "caller screen cleared")
        door.wait_for(lambda: "line noise" not in door.remote.text() and
                      door.remote.at(5, 11, 4) == "GRP " and door.remote.cursor() == (15, 11),
                      5, "the form drawn again")
        self.assertTrue(s.row(1).startswith(" User [DEMO CALLER"))  # the bar stays

        before = len(door.remote.raw)
        s.press("Alt-G", settle=0.5)
        garbage = door.remote.raw[before:]
        self.assertTrue(8 <= len(garbage) <= 22, garbage)
        self.assertTrue(all(33 <= b <= 254 for b in garbage), garbage)

        # 50 lines: the bar on top, and the mode change cleared the screen
        # under it, so the check draws its form again there, on the sysop's
        # side only, the cursor back in the field; and back to 25.
        sent = len(door.remote.raw)
        for _ in range(2):
            s.press("Shift-End")
            self.bar_shows(1, " User [DEMO CALLER")
            door.wait_for(lambda: s.row(13)[4:8] == "GRP " and door.local.cursor() == (15, 13), 5,
                          "the form under the bar")
        self.assertEqual(len(door.remote.raw), sent)

        # The bar goes and the window moves up under the form: the form is
        # drawn again from the top row.
        s.press("F10")
        door.wait_for(lambda: s.row(1).startswith("We Will Now Check") and
                      s.row(11)[4:8] == "GRP " and door.local.cursor() == (15, 11), 5,
                      "bar removed, the form in its place")

        s.press("Alt-H")
        self.assertEqual(door.finish(), 0)
        self.assertTrue(door.caller_line_dropped())
        rec = s.record()
        self.assertEqual(
            {k: rec[k] for k in ("securityLevel", "timeLeft", "vipFlag", "deleteUser")},
            {"securityLevel": "45", "timeLeft": "31", "vipFlag": "1", "deleteUser": "1"})


class TallModeOnAShortTerminal(unittest.TestCase):
    def test_a_25_row_terminal_keeps_the_bar_and_the_cursor_line_in_view(self):
        s = SysopSession(rows=25)
        door = s.door
        try:
            s.press("F2")
            s.press("Shift-End")
            # In a chat each Enter moves the cursor a line down: far below the
            # terminal's 25 rows on the 50-line screen.
            s.press("Alt-C")
            for _ in range(40):
                s.press("\r", settle=0.05)
            s.press("x")
            door.wait_for(lambda: s.row(1).startswith(" LvL [ 50]"), 5, "the bar on top")
            self.assertTrue(s.row(2).startswith(" Min [ 30]"))
            column, row = door.local.cursor()
            self.assertTrue(3 <= row <= 25, (column, row))
            self.assertEqual(s.row(row)[:column - 1].strip(), "x")
        finally:
            s.close()


class UnlimitedCaller(unittest.TestCase):
    def test_inc_time_keeps_a_grant_above_999_and_the_bar_shows_no_stale_digit(self):
        s = SysopSession(minutes=32767, level=1000)
        try:
            s.press("F2")
            s.door.wait_for(lambda: s.row(2).startswith(" Min [32767] DL(#/Mb)"), 5, "the grant")
            for key in ("Shift-Up", "Shift-Right"):
                s.press(key)
                self.assertTrue(s.row(2).startswith(" Min [32767] DL(#/Mb)"), s.row(2))
            s.press("Shift-PgDn")
            s.door.wait_for(lambda: s.row(1).startswith(" LvL [  0] UL(#/Mb)"), 5, "level 0")
            s.press("Alt-H")
            self.assertEqual(s.door.finish(), 0)
            self.assertEqual(s.record()["timeLeft"], "32767")
        finally:
            s.close()


class EndingKeys(unittest.TestCase):
    LOCKOUT = b"".join(b"You are locked out of this board, line %04d.\r\n" % i for i in range(46))

    def test_keys_that_end_the_door(self):
        # key, exit code, the line dropped, what the caller saw last, level written back
        cases = [
            ("Alt-Q", 1, False, "5 4 3 2 1 Poff!", "50"),
            ("Alt-H", 0, True, "Seven questions", "50"),
            ("Alt-L", 0, True, "line 0045.", "0"),
        ]
        for key, code, dropped, seen, level in cases:
            with self.subTest(key=key):
                s = SysopSession(screens={"LOCKOUT.ANS": self.LOCKOUT})
                try:
                    s.press(key, settle=0)
                    self.assertEqual(s.door.finish(), code)
                    self.assertEqual(s.door.caller_line_dropped(), dropped)
                    s.door.wait_remote(seen)
                    self.assertEqual(s.record()["securityLevel"], level)
                finally:
                    s.close()

    def test_a_slow_caller_gets_the_whole_lockout_screen_before_the_line_drops(self):
        s = SysopSession(screens={"LOCKOUT.ANS": self.LOCKOUT}, baud=2400)
        door = s.door
        try:
            self.assertGreaterEqual(len(self.LOCKOUT), 2048)
            # Small socket buffers and a caller who does not read for a while:
            # the screen is still queued in the door when the lockout hangs up.
            door.caller_sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            door._door_end.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1024)
            before = len(door.remote.raw)
            os.write(door.master, KEYS["Alt-L"].encode())
            time.sleep(1.5)
            got = bytearray()
            end = time.time() + 20
            while time.time() < end:
                try:
                    data = door.caller_sock.recv(65536)
                except OSError:
                    break
                if not data:
                    break
                got += data
            self.assertEqual(door.finish(), 0)
            self.assertIn(self.LOCKOUT, bytes(door.remote.raw[before:] + got))
            self.assertTrue(bytes(got).endswith(self.LOCKOUT), got[-80:])
        finally:
            s.close()


    def test_ending_keys_are_served_while_a_caller_who_reads_nothing_holds_the_output(self):
        # A caller who types and never reads: the echo fills the line and the
        # output waits for room (up to a minute before the door gives the
        # line up); the keys that end the call must not wait with it.
        for key, code in (("Alt-H", 0), ("Alt-L", 0), ("Alt-Q", 1)):
            with self.subTest(key=key):
                s = SysopSession(screens={"LOCKOUT.ANS": self.LOCKOUT})
                door = s.door
                try:
                    door.caller_sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
                    door._door_end.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1024)
                    typed = b"A\x08" * 100000  # a letter and Backspace: four bytes of echo
                    sent = 0
                    deadline = time.time() + 2
                    while sent < len(typed) and time.time() < deadline:
                        try:
                            sent += door.caller_sock.send(typed[sent:sent + 4096], socket.MSG_DONTWAIT)
                        except BlockingIOError:
                            time.sleep(0.05)
                    time.sleep(2.0)
                    self.assertIsNone(door.proc.poll(), "the door is still echoing")
                    os.write(door.master, KEYS[key].encode())
                    started = time.time()
                    end = started + 30
                    while door.proc.poll() is None and time.time() < end:
                        r, _, _ = select.select([door.master], [], [], 0.05)
                        try:
                            if r:
                                door.local.feed(os.read(door.master, 65536))
                        except OSError:  # the door has ended and its terminal closed
                            break
                    door.proc.wait(5)
                    self.assertEqual(door.proc.returncode, code)
                    self.assertLess(time.time() - started, 15)
                finally:
                    s.close()

if __name__ == "__main__":
    unittest.main()
