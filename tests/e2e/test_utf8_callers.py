"""Callers on UTF-8 terminals: `gantry-board listen --charset utf8|auto`.
Linux telnet runs in a pty whose screen is pyte decoding UTF-8 (and
answering cursor position requests, as a terminal does); the form it shows
must be the form a CP437 caller sees, cell for cell, and what the caller
types in UTF-8 must land in ANSWERS.TXT in CP437."""
import time
import unittest

from callers import Listener, PtyClient, TelnetCaller
from harness import (ANSWERS, DISPLAY_PATH, FIELDS, FORM_ROWS, LAST_FIELD, Board, Screen, answer_fields,
                     form_shown)

CORNER = "\u2554"  # the form's double-line corner, CP437 C9h


class Utf8Callers(unittest.TestCase):
    def setUp(self):
        self.board = Board()

    def tearDown(self):
        self.board.cleanup()

    def listen(self, charset):
        return Listener(self.board, nodes=1, charset=charset, name="UTF GUEST", display_path=DISPLAY_PATH)

    def reference_form(self):
        """The form as a CP437 caller sees it."""
        listener = self.listen("cp437")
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
        listener = self.listen(charset)
        telnet = PtyClient(["telnet", "127.0.0.1", str(listener.port)], cp437=False, answers=True)
        try:
            s = telnet.screen
            telnet.wait_for(lambda: form_shown(s), what="form (%s)" % charset)
            telnet.wait_for(lambda: s.cursor() == FIELDS[0], what="first field")
            form = s.screen.display[FORM_ROWS]
            answer_fields(telnet.wait_for, s, telnet.send)
            telnet.wait_for(lambda: s.cursor() == LAST_FIELD, what="last field")
            telnet.send("m\u00fcller\r")  # u-umlaut typed as UTF-8
            telnet.wait_for(lambda: "Press A Key" in s.text(), what="key prompt")
            telnet.send(" ")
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
            listener = self.listen("auto")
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
