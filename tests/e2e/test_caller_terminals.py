"""Callers on the terminals most of them have today: Linux telnet in a
pseudo-terminal (xterm-like: DEL for Backspace, VT sequences for Home, End,
Delete, a clear screen that does not home) and socat as a raw line whose
Enter is CR LF. What the caller saw is read through pyte."""
import unittest

from callers import Listener, PtyClient, free_port
from harness import DISPLAY_PATH, FIELDS, LAST_FIELD, Board, Door, answer_fields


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
        self.listener = Listener(self.board, name="TODAYS CALLER", display_path=DISPLAY_PATH)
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
        answer_fields(c.wait_for, c.screen, c.send, range(1, len(FIELDS)))
        c.wait_for(lambda: c.screen.cursor() == LAST_FIELD, what="last field")
        c.keys("telnet\r")
        c.wait_for(lambda: "Press A Key" in c.screen.text(), what="key prompt")
        c.keys(" ")
        self.assertIn("door ended with exit code 0", self.listener.finish())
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
            answer_fields(c.wait_for, c.screen, c.send, enter="\r\n")
            c.wait_for(lambda: c.screen.cursor() == LAST_FIELD, what="last field")
            c.send("a raw line\r\n")
            # The fade's five steps, then the key wait.
            c.wait_for(lambda: c.screen.raw.count(b"Press A Key") == 5, what="the whole fade")
            # The LF of the last Enter is no key: the door still waits.
            c.settle(0.5)
            self.assertIsNone(door.proc.poll(), "the LF was taken for the key")
            c.send("k")
            self.assertEqual(door.finish(), 0)
        finally:
            c.close()
            door.close()
        self.assertIn(b"=> Got the number from....A RAW LINE\r\n", self.board.read("door", "ANSWERS.TXT"))


if __name__ == "__main__":
    unittest.main()
