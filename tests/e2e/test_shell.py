"""The sysop's jump to DOS with a caller on the line: Alt-J at the local
console, a real interactive shell on the sysop's terminal (driven through the
pty), EXIT, and the caller's check going on where it was. Both screens are
read through pyte."""
import os
import unittest

from harness import ANSWERS, Board, Door, FIELDS, answer_fields

PROMPT = b'Type "EXIT" to return to GANTRY Version 2.67'


class ShellToDos(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        self.board.create(node=1, remote=True, name="JANE DOE", location="OSLO",
                          first_call="12-22-26", display_path="..\\BBS\\DISPLAY\\")

    def tearDown(self):
        self.board.cleanup()

    def wait_raw(self, door, needle, timeout=10):
        door.wait_for(lambda: needle in door.local.raw, timeout, repr(needle) + " on the sysop's terminal")

    def shell_session(self, env, while_away=None, shell="/bin/sh"):
        """Answers one field, shells out with Alt-J, runs a command and EXIT
        in the shell, then finishes the check. `while_away` runs while the
        shell has the terminal."""
        door = Door(self.board, args=["-N1"], caller=True, env=dict(env, SHELL=shell))
        try:
            r = door.remote
            door.wait_for(lambda: r.at(5, 11, 4) == "GRP " and r.at(43, 12, 4) == "CODR",
                          what="the form at the caller")
            answer_fields(door.wait_for, r, door.type_remote, [0])
            door.wait_for(lambda: r.cursor() == FIELDS[1], what="the second field")
            # The door throws local typeahead away after each key it takes;
            # the hot key comes once it waits for the next one.
            door.pump(0.3)
            os.write(door.master, b"\x1bj")  # Alt-J, as a terminal sends it
            door.wait_remote("SysOp has left the building...")
            # The shell has the sysop's terminal, with the prompt that tells
            # the way back.
            self.wait_raw(door, PROMPT)
            # The caller types while the door is away: all of it is lost.
            door.type_remote("garbage typed meanwhile")
            os.write(door.master, b"echo shell-$((6*7))-ran\n")
            self.wait_raw(door, b"shell-42-ran")
            if while_away:
                while_away()
            os.write(door.master, b"exit\n")
            door.wait_for(lambda: b"Thnx for waiting." in door.remote.raw, what="the shell's end")
            # The shell wrote over both screens; the form is drawn again on
            # both, answer and all, the cursor back in the second field.
            for screen in (door.local, door.remote):
                door.wait_for(lambda: screen.at(15, 11, 6) == "NUANCE" and
                              screen.at(5, 11, 4) == "GRP " and screen.cursor() == FIELDS[1],
                              what="the form drawn again")
            self.assertNotIn("Thnx for waiting.", r.text())

            # The check goes on in the same field.
            door.type_remote(ANSWERS[1] + "\r")
            door.wait_for(lambda: ANSWERS[1].upper() in r.text(), what="the second answer's echo")
            answer_fields(door.wait_for, r, door.type_remote, range(2, 6))
            door.wait_remote("Okay, last question.")
            door.wait_for(lambda: r.cursor() == (4, 16), what="last field")
            door.type_remote("from a friend\r")
            door.wait_remote("And Now Press A Key To Join The Board!")
            door.type_remote("x")
            self.assertEqual(door.finish(), 0)
            self.assertFalse(door.caller_line_dropped(), "the line stays up for the board")
        finally:
            door.close()
        log = self.board.read("door", "ANSWERS.TXT")
        self.assertIn(b"GRP ...: NUANCE\r\n", log)
        self.assertIn(b"DEMO...: SECOND REALITY\r\n", log)
        self.assertNotIn(b"GARBAGE", log)
        self.assertEqual(self.board.dump("PCEDOOR.DA1")["uploads"], "10")

    def test_alt_j_shells_out_and_the_check_goes_on(self):
        self.shell_session({})

    def test_bash_shows_the_way_back_after_its_start_up_files(self):
        # Debian's /etc/bash.bashrc and every ~/.bashrc set PS1 again.
        home = self.board.path("home")
        os.mkdir(home)
        with open(os.path.join(home, ".bashrc"), "w") as f:
            f.write("PS1='\\u@\\h:\\w\\$ '\n")
        self.shell_session({"HOME": home}, shell="/bin/bash")

    def test_the_door_swapped_to_a_file_in_tmp_comes_back(self):
        swap_dir = self.board.path("swap")
        os.mkdir(swap_dir)
        seen = []
        self.shell_session({"PC_EMS_KB": "0", "PC_XMS_KB": "0", "TMP": swap_dir},
                           while_away=lambda: seen.extend(os.listdir(swap_dir)))
        self.assertEqual(len(seen), 1, "one swap file while the shell runs")
        self.assertEqual(os.listdir(swap_dir), [], "and none afterwards")


if __name__ == "__main__":
    unittest.main()
