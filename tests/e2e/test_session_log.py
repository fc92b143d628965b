"""gantry-board's log of calls: one tab-separated line per call, in the door's
directory for drop-file runs and in the board directory for listen, placed
elsewhere with --log and left out with --no-log."""
import os
import re
import time
import unittest

from callers import Listener, TelnetCaller
from harness import Board
from test_dropfiles import FIELDS, LINGER, Session, door32

LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\t(\d+)\t([^\t]*)\t(\d+)\t(\d+)\t([^\t]+)$")


def log_lines(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    assert text.endswith("\n"), repr(text)
    out = []
    for line in text.splitlines():
        m = LINE.match(line)
        assert m, repr(line)
        out.append(m.groups())
    return out


class DropFileLog(unittest.TestCase):
    def session(self, *args, **kw):
        s = Session(*args, **kw)
        self.addCleanup(s.close)
        return s

    def log_of(self, s):
        return log_lines(os.path.join(s.door_dir, "SESSIONS.LOG"))

    def test_each_way_a_call_ends_is_one_line(self):
        s = self.session("door32", door32("{handle}", node="3"))
        s.take_check()
        self.assertEqual(s.finish(), 0, s.stderr())
        lost = self.session("door32", door32("{handle}", name="Bob Lost"))
        lost.wait_for(lambda: lost.remote.cursor() == FIELDS[0], what="the first field")
        lost.hang_up()
        self.assertEqual(lost.finish(), 99)
        locked = self.session("door32", door32("{handle}", name="Eve Locked"), console=True,
                              clock="start=2026-12-22T10:00:00,rate=1")
        locked.wait_for(lambda: locked.remote.cursor() == FIELDS[0], what="the first field")
        os.write(locked.master, b"\x1bl")  # Alt-L: lockout
        self.assertEqual(locked.finish(), 0)
        cases = [(s, "Jane Doe", "0", "normal end"),
                 (lost, "Bob Lost", "99", "caller lost (no carrier)"),
                 (locked, "Eve Locked", "0", "locked out")]
        for session, name, code, words in cases:
            (when, node, caller, minutes, exit_code, ended), = self.log_of(session)
            self.assertEqual((node, caller, exit_code, ended), ("3", name, code, words))
            self.assertLessEqual(int(minutes), 1)
            t = time.mktime(time.strptime(when, "%Y-%m-%dT%H:%M:%SZ")) - time.timezone
            self.assertLess(abs(t - time.time()), 120)

    def test_log_placed_elsewhere_or_left_out(self):
        placed = self.session("door32", door32("{handle}"), options=["--log", "../calls.log"])
        placed.hang_up()
        self.assertEqual(placed.finish(), 99)
        self.assertEqual(len(log_lines(os.path.join(placed.root, "calls.log"))), 1)
        self.assertFalse(os.path.exists(os.path.join(placed.door_dir, "SESSIONS.LOG")))
        none = self.session("door32", door32("{handle}"), options=["--no-log"])
        none.hang_up()
        self.assertEqual(none.finish(), 99)
        self.assertFalse(os.path.exists(os.path.join(none.door_dir, "SESSIONS.LOG")))

    def test_a_log_that_cannot_be_written_is_told_and_changes_nothing(self):
        s = self.session("door32", door32("{handle}"), options=["--log", "/nonexistent/calls.log"])
        s.hang_up()
        self.assertEqual(s.finish(), 99)
        self.assertIn("gantry-board: cannot write the log /nonexistent/calls.log: No such file or "
                      "directory", s.stderr())


class ListenLog(unittest.TestCase):
    def test_calls_on_several_nodes_are_logged_in_the_board_directory(self):
        board = Board()
        self.addCleanup(board.cleanup)
        listener = Listener(board, calls=2, nodes=2, name="TELNET CALLER")
        try:
            callers = [TelnetCaller(listener.port), TelnetCaller(listener.port)]
            for c in callers:
                c.wait_for(lambda: c.screen.cursor() == FIELDS[0], what="the first field")
            for c in callers:
                c.sock.close()
            listener.finish(timeout=20)
        finally:
            listener.close()
        lines = log_lines(os.path.join(board.bbs, "SESSIONS.LOG"))
        self.assertEqual(sorted((l[1], l[2], l[4], l[5]) for l in lines),
                         [("1", "TELNET CALLER", "99", "caller lost (no carrier)"),
                          ("2", "TELNET CALLER", "99", "caller lost (no carrier)")])


if __name__ == "__main__":
    unittest.main()
