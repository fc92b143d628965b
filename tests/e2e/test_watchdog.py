"""The session watchdog end to end, on the stand-in PC's scaled clock (60
times real time, so a minute passes in a second): inactivity, the caller's
time limit, and a session that runs past midnight. The caller is on a socket
and its screen is read by pyte."""
import time
import unittest

from test_sysop_hotkeys import SysopSession


def clock(hhmmss):
    return "start=2026-12-22T%s,rate=60" % hhmmss


class Watchdog(unittest.TestCase):
    def session(self, **kw):
        s = SysopSession(**kw)
        self.addCleanup(s.close)
        return s

    def keep_awake_until_end(self, s, timeout):
        """The sysop pages the bar every emulated minute, which restarts the
        key wait's clock, until the door ends; its exit code."""
        end = time.time() + timeout
        while s.door.proc.poll() is None and time.time() < end:
            s.press("F1", settle=1.0)
        return s.door.finish()

    def test_no_key_for_three_minutes_warns_then_times_out(self):
        s = self.session(clock=clock("10:00:00"), minutes=30)
        door = s.door
        door.wait_remote("Warning: Inactivity timeout in 60 sec.", timeout=10)
        self.assertNotIn("Nobody home?", door.remote.text())
        self.assertEqual(door.finish(), 0)
        door.wait_remote("GANTRY: Inactivity occured at 10:0")
        text = door.remote.text()
        self.assertIn("Nobody home?", text)  # the board's TIMEOUT screen, before the notice
        self.assertLess(text.index("Nobody home?"), text.index("GANTRY: Inactivity"))
        self.assertIn(" on Tuesday December 22, 2026.", text)
        self.assertTrue(door.caller_line_dropped())
        self.assertIn(int(s.record()["timeLeft"]), (26, 27))

    def test_two_minutes_left_warns_and_none_left_ends_the_call(self):
        s = self.session(clock=clock("10:00:00"), minutes=3)
        self.assertEqual(self.keep_awake_until_end(s, 20), 0)
        text = s.door.remote.text()
        self.assertIn("Warning: Less then 2 minutes remaining for this call.", text)
        self.assertIn("Your time limit has expired, please call back tomorrow.", text)
        self.assertNotIn("Inactivity", text)
        self.assertTrue(s.door.caller_line_dropped())
        self.assertEqual(s.record()["timeLeft"], "0")

    def test_a_call_from_before_midnight_expires_after_it(self):
        s = self.session(clock=clock("23:55:00"), minutes=10)
        started = time.time()
        self.assertEqual(self.keep_awake_until_end(s, 30), 0)
        # Ten emulated minutes are ten seconds: not a day more, not the five
        # to midnight only.
        self.assertTrue(7 < time.time() - started < 15, time.time() - started)
        s.door.wait_remote("Your time limit has expired, please call back tomorrow.")
        self.assertEqual(s.record()["timeLeft"], "0")
        # The warning came at 00:03 and the end at 00:05, each once.
        self.assertEqual(s.door.remote.raw.count(b"Less then 2 minutes"), 1)


if __name__ == "__main__":
    unittest.main()
