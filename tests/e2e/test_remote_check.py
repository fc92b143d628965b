"""A caller on the line: a socket handed to the door as COM1, read through pyte."""
import os
import unittest

from harness import Board, Door, answer_fields, run_headless



class RemoteCaller(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        self.board.create(node=1, remote=True, name="JANE DOE", location="OSLO",
                          first_call="12-22-26", display_path="..\\BBS\\DISPLAY\\")

    def tearDown(self):
        self.board.cleanup()

    def answer(self, door, upto=6):
        r = door.remote
        door.wait_for(lambda: r.at(5, 11, 4) == "GRP " and r.at(43, 12, 4) == "CODR",
                      what="the form at the caller")
        answer_fields(door.wait_for, r, door.type_remote, range(upto))

    def test_caller_takes_the_whole_check_and_the_line_stays_up(self):
        door = Door(self.board, args=["-N1"], caller=True)
        try:
            self.answer(door)
            door.wait_remote("Okay, last question.")
            door.wait_for(lambda: door.remote.cursor() == (4, 16), what="last field")
            door.type_remote("from a friend\r")
            door.wait_remote("And Now Press A Key To Join The Board!")
            door.wait_local("And Now Press A Key To Join The Board!")
            # The caller saw what the sysop saw.
            door.wait_for(lambda: door.remote.text() == door.local.text(),
                          what="the same screen on both sides")
            door.type_remote("x")
            self.assertEqual(door.finish(), 0)
            self.assertFalse(door.caller_line_dropped(), "a normal end keeps DTR up")
        finally:
            door.close()
        log = self.board.read("door", "ANSWERS.TXT")
        self.assertIn(b"USER......: JANE DOE\r\n", log)
        self.assertIn(b"=> Got the number from....FROM A FRIEND\r\n", log)
        self.assertEqual(self.board.dump("PCEDOOR.DA1")["uploads"], "10")

    def test_carrier_lost_mid_answer_ends_with_99_and_no_log(self):
        before = self.board.dump("PCEDOOR.DA1")
        door = Door(self.board, args=["-N1"], caller=True)
        try:
            self.answer(door, upto=2)
            door.type_remote("half an ans")
            door.wait_for(lambda: "HALF AN ANS" in door.remote.text(), what="partial answer")
            door.caller_sock.shutdown(2)
            self.assertEqual(door.finish(), 99)
            door.wait_local("No carrier..., Exiting with error level 99.")
        finally:
            door.close()
        self.assertFalse(os.path.exists(self.board.path("door", "ANSWERS.TXT")))
        after = self.board.dump("PCEDOOR.DA1")
        self.assertEqual(after["uploads"], before["uploads"])
        self.assertEqual(after["userName"], before["userName"])

    def test_fossil_caller_takes_the_check(self):
        self.board.create(node=1, remote=True, name="FOSSIL USER", driver="fossil",
                          first_call="12-22-26")
        door = Door(self.board, args=["-N1"], caller=True, env={"PC_FOSSIL": "1"})
        try:
            self.answer(door)
            door.wait_for(lambda: door.remote.cursor() == (4, 16), what="last field")
            door.type_remote("bbs list\r")
            door.wait_remote("And Now Press A Key To Join The Board!")
            door.type_remote("x")
            self.assertEqual(door.finish(), 0)
        finally:
            door.close()
        self.assertIn(b"USER......: FOSSIL USER\r\n", self.board.read("door", "ANSWERS.TXT"))

    def test_fossil_record_without_a_fossil_cannot_open_the_port(self):
        self.board.create(node=1, remote=True, driver="fossil")
        door = Door(self.board, args=["-N1"], caller=True)
        try:
            code = door.finish()
            door.wait_local("Failed to open port...")
        finally:
            door.close()
        self.assertEqual(code, 2950 % 256)

    def test_missing_question_file_shows_the_error_screen_on_both_sides(self):
        os.remove(self.board.path("door", "QUIZGATE.CF1"))
        door = Door(self.board, args=["-N1"], caller=True)
        try:
            self.assertEqual(door.finish(), 0)
            for screen in (door.local, door.remote):
                door.wait_for(lambda: "GANTRY has trapped a runtime error." in screen.text(),
                              what="error screen")
                text = screen.text()
                self.assertRegex(text, r"  DOS ERROR: File not found at [0-9A-F]{4}:[0-9A-F]{4}")
                self.assertIn("[ ERROR INFORMATION ]", text)
        finally:
            door.close()

    def test_carrier_lost_while_a_long_screen_goes_out(self):
        with open(self.board.path("door", "QUIZGATE.ANS"), "wb") as f:
            f.write(b"\x1b[0;36m" + b"line of the opening screen\r\n" * 40000)
        door = Door(self.board, args=["-N1"], caller=True)
        try:
            door.wait_for(lambda: len(door.remote.raw) > 100000, what="the screen under way")
            door.caller_sock.shutdown(2)
            self.assertEqual(door.finish(), 99)
        finally:
            door.close()
        self.assertFalse(os.path.exists(self.board.path("door", "ANSWERS.TXT")))

    def test_no_carrier_at_start(self):
        out, _, code = run_headless(["-N1"], cwd=self.board.door,
                                    env={"PCEXPRESS": self.board.dos_path(self.board.bbs)})
        self.assertEqual(code, 99)
        self.assertIn("No carrier...", out)
        self.assertIn("Error code: 99", out)


if __name__ == "__main__":
    unittest.main()
