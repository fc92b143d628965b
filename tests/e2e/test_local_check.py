"""A whole knowledge check taken at the local console, read through pyte."""
import os
import unittest

from harness import ANSWERS, FIELDS, Board, Door, run_headless

LAST = "a friend on irc"

UPLOADS, UPLOAD_BYTES, TIME_LEFT = 0x47D, 0x495, 0x525


def expected_record(name, location, date):
    labels = ["GRP ", "DEMO", "TRKR", "MAG ", "ART ", "CODR"]
    lines = ["=" * 61, "USER......: " + name, "LOCATiON..: " + location,
             "LOGONDATE.: " + date, "=" * 61]
    lines += [l + "...: " + a.upper() for l, a in zip(labels, ANSWERS)]
    lines += ["=> Got the number from...." + LAST.upper(), " "]
    return ("\r\n".join(lines) + "\r\n").encode()


class LocalCheck(unittest.TestCase):
    def setUp(self):
        self.board = Board()

    def tearDown(self):
        self.board.cleanup()

    def take_check(self, door):
        s = door.local
        door.wait_for(lambda: s.at(5, 11, 4) == "GRP " and s.at(43, 12, 4) == "CODR",
                      what="the form's labels")
        for (col, row), answer in zip(FIELDS, ANSWERS):
            door.wait_for(lambda: s.cursor() == (col, row), what="cursor at %d,%d" % (col, row))
            door.type_local("\r")  # an empty answer is refused: the field is asked again
            door.wait_for(lambda: s.cursor() == (col, row), what="field asked again")
            door.type_local(answer + "\r")
            door.wait_for(lambda: s.at(col, row, len(answer)) == answer.upper(),
                          what="answer in capitals")
        door.wait_local("Okay, last question.")
        door.wait_for(lambda: s.cursor() == (4, 16), what="last field")
        self.assertEqual(s.at(2, 16, 1), "[")
        self.assertEqual(s.at(56, 16, 1), "]")
        door.type_local(LAST + "\r")
        door.wait_local("And Now Press A Key To Join The Board!")
        door.type_local(" ")

    def test_whole_check_writes_the_log_and_credits_the_caller(self):
        user_before = self.board.read("bbs", "PCEDOOR.DA0")
        config_before = self.board.read("bbs", "EXPRESS.CF0")
        door = Door(self.board)
        try:
            self.take_check(door)
            self.assertEqual(door.finish(), 0)
        finally:
            door.close()
        self.assertEqual(self.board.read("door", "ANSWERS.TXT"),
                         expected_record("DEMO CALLER", "LINUX, EARTH", "12-22-26"))
        self.assertEqual(self.board.read("bbs", "EXPRESS.CF0"), config_before)
        user_after = self.board.read("bbs", "PCEDOOR.DA0")
        self.assertEqual(len(user_after), len(user_before))
        word = lambda b, o: b[o] | b[o + 1] << 8
        dword = lambda b, o: int.from_bytes(b[o:o + 4], "little", signed=True)
        self.assertEqual(word(user_after, UPLOADS), word(user_before, UPLOADS) + 10)
        self.assertEqual(dword(user_after, UPLOAD_BYTES), dword(user_before, UPLOAD_BYTES) + 500)
        self.assertIn(word(user_before, TIME_LEFT) - word(user_after, TIME_LEFT), (0, 1, 2))
        changed = {i for i in range(len(user_after)) if user_after[i] != user_before[i]}
        allowed = set(range(UPLOADS, UPLOADS + 2)) | set(range(UPLOAD_BYTES, UPLOAD_BYTES + 4)) \
            | set(range(TIME_LEFT, TIME_LEFT + 2))
        self.assertLessEqual(changed, allowed)

    def test_second_check_appends_a_second_record(self):
        for _ in range(2):
            door = Door(self.board)
            try:
                self.take_check(door)
                self.assertEqual(door.finish(), 0)
            finally:
                door.close()
        record = expected_record("DEMO CALLER", "LINUX, EARTH", "12-22-26")
        self.assertEqual(self.board.read("door", "ANSWERS.TXT"), record * 2)


class BadInput(unittest.TestCase):
    def setUp(self):
        self.board = Board()

    def tearDown(self):
        self.board.cleanup()

    def test_junk_escapes_and_an_over_long_answer(self):
        door = Door(self.board)
        s = door.local
        try:
            door.wait_for(lambda: s.cursor() == (15, 11), what="first field")
            door.type_local(b"\x1b[999;999~\x1b[\x1b[1;2;3;4;5;6;7;8q\x1b[200~")
            door.type_local("q" * 30 + "\r")
            door.wait_for(lambda: s.cursor() == (15, 12), what="second field")
            # The field holds 22 characters; what came after replaced the last.
            self.assertEqual(s.at(15, 11, 23), "Q" * 22 + " ")
            self.assertEqual(s.at(5, 11, 4), "GRP ")
        finally:
            door.close()

    def test_closed_keyboard_ends_by_inactivity_without_spinning(self):
        env = {"PC_CLOCK": "start=2026-12-22T10:00:00,rate=60"}
        door = Door(self.board, env=env, stdin_null=True)
        try:
            door.wait_local("GRP")
            self.assertEqual(door.finish(timeout=30), 0)
            door.wait_local("GANTRY: Inactivity occured at")
        finally:
            door.close()


class StartWithoutTheBoard(unittest.TestCase):
    def test_no_door_file_shows_the_banner_and_ends_with_0(self):
        board = Board()
        try:
            os.remove(board.path("bbs", "PCEDOOR.DA0"))
            out, _, code = run_headless([], cwd=board.door,
                                        env={"PCEXPRESS": board.dos_path(board.bbs)})
            self.assertEqual(code, 0)
            lines = out.splitlines()
            self.assertIn(" " * 28 + "ERROR - DROPFiLE NOT FOUND!" + " " * 24, lines)
            self.assertIn(" " * 37 + "______", lines)
            self.assertFalse(os.path.exists(board.path("door", "ANSWERS.TXT")))
        finally:
            board.cleanup()

    def test_help_screen(self):
        out, _, code = run_headless(["-?"])
        self.assertEqual(code, 0)
        expected = [
            "",
            " Valid command line switches for all doors written with GANTRY Version 2.67",
            "",
            " -A  Force no ANSI color switch",
            " -C  Force no carrier checking switch",
            " -D  Force no direct screen writes switch",
            " -L  Force local mode switch",
            " -I  Force internal ansi emulation switch",
            " -N  Node number switch",
            " -T  Time limit override switch",
            " -Q  Local quiet mode switch",
            " -?  This help screen switch",
            "",
            " " + "\u2500" * 78,
        ]
        self.assertEqual(out.splitlines()[:len(expected)], expected)


if __name__ == "__main__":
    unittest.main()
