"""The sysop sends a file by ZMODEM with Alt-Z while a caller is half way
through an answer: the prompt on the local bar rows, lrzsz's rz on the
caller's side of the socket, the transfer window on the local screen only,
and afterwards the door exactly where it was (the answer typed so far, the
cursor, the colours) on both screens."""
import hashlib
import os
import select
import subprocess
import time
import unittest

from harness import Board, Door

ALT_Z = "\x1bz"
F1 = "\x1bOP"
ESC = "\x1b"
FIELDS = [(15, 11), (15, 12), (53, 9), (53, 10), (53, 11), (53, 12)]
ANSWERS = ["nuance", "second reality", "fasttracker", "hugi", "acid", "mentor"]
CLOCK = "start=2026-12-22T10:00:00,rate=1"


# The status bar's rows above the local window while it is up.
BAR_ROWS = 2

class ZmodemSend(unittest.TestCase):
    def start(self, fossil=False, charset=None):
        self.board = Board()
        settings = dict(remote=True, com=1, minutes=30, name="JANE DOE")
        env = {"PC_CLOCK": CLOCK}
        if fossil:
            settings["driver"] = "fossil"
            env["PC_FOSSIL"] = "1"
        self.board.create(**settings)
        self.files = self.board.path("files")
        self.rx = self.board.path("rx")
        os.makedirs(self.files)
        os.makedirs(self.rx)
        self.door = Door(self.board, caller=True, env=env, charset=charset)
        self.rz = None
        r = self.door.remote
        self.door.wait_for(lambda: r.cursor() == FIELDS[0], what="the first field at the caller")

    def tearDown(self):
        if getattr(self, "rz", None) and self.rz.poll() is None:
            self.rz.kill()
            self.rz.wait()
        if hasattr(self, "door"):
            self.door.close()
            self.board.cleanup()

    # -- helpers -------------------------------------------------------------
    def make_file(self, name, size):
        data = os.urandom(size)
        with open(os.path.join(self.files, name), "wb") as f:
            f.write(data)
        return data

    def press(self, keys, settle=0.3):
        os.write(self.door.master, keys.encode())
        self.settle(settle)

    def settle(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            self.door.pump(0.02)

    def local_only(self, until, timeout, what):
        """Reads only the sysop's console while rz owns the caller's socket."""
        end = time.time() + timeout
        while time.time() < end:
            if until():
                return
            r, _, _ = select.select([self.door.master], [], [], 0.05)
            if r:
                try:
                    self.door.local.feed(os.read(self.door.master, 65536))
                except OSError:
                    pass
        raise AssertionError("timed out waiting for %s\n%s" % (what, self.door.local.text()))

    def start_rz(self, *args):
        """rz on the caller's end of the line, started before the send as a
        caller's terminal program would."""
        log = open(os.path.join(self.board.root, "rz.log"), "wb")
        sock = self.door.caller_sock.fileno()
        self.rz = subprocess.Popen(["/usr/bin/rz", *args], stdin=sock, stdout=sock, stderr=log,
                                   cwd=self.rx)
        log.close()

    def remote_state(self):
        scr = self.door.remote.screen
        return scr.display, (scr.cursor.x, scr.cursor.y)

    def local_rows(self, first, last):
        return [self.door.local.row(r) for r in range(first, last + 1)]

    def type_half_an_answer(self):
        door = self.door
        door.type_remote("nua")
        door.wait_for(lambda: door.remote.at(15, 11, 3) == "NUA", what="the caller's echo")
        door.wait_for(lambda: door.local.at(15, 11, 3) == "NUA", what="the echo on the local screen")
        self.press(F1)
        door.wait_for(lambda: door.local.row(1).startswith(" User ["), what="bar page 1")
        # The bar moved the window two rows down under the form; the check
        # drew its form again there, the half answer and the cursor with it.
        door.wait_for(lambda: door.local.at(15, 11 + BAR_ROWS, 3) == "NUA" and
                      door.local.cursor() == (18, 11 + BAR_ROWS), what="the form under the bar")

    def send_with_alt_z(self, name, rz_args=("-y",), window_seen=True):
        door = self.door
        before_local = self.local_rows(1, 25)
        before_remote = self.remote_state()
        self.press(ALT_Z)
        door.wait_local("Enter path & filename of the file to send, Esc=Quit")
        path = self.board.dos_path(os.path.join(self.files, name))
        self.assertLessEqual(len(path), 76)
        door.type_local(path)
        self.assertIn(path, door.local.row(2))
        self.start_rz(*rz_args)
        os.write(door.master, b"\r")
        if window_seen:
            # The frame is drawn before its fields are filled in: wait for
            # the file's name too, a loaded machine may show the one alone.
            self.local_only(lambda: "Internal Z-Modem Transfer Window" in door.local.text() and
                            name in door.local.text(), 20, "the transfer window naming the file")
            self.assertIn("[DownLoading]-", door.local.text())
        self.local_only(lambda: self.rz.poll() is not None, 120, "rz to finish")
        self.settle(1.0)
        return before_local, before_remote

    def complete_the_answer(self):
        """The caller types the rest of the first answer; it joins what was
        typed before the send, at the cursor, in the same colour."""
        door = self.door
        r = door.remote
        door.type_remote("nce")
        door.wait_for(lambda: r.at(15, 11, 6) == "NUANCE", what="the first answer completed")
        door.wait_for(lambda: door.local.at(15, 11 + BAR_ROWS, 6) == "NUANCE",
                      what="the same on the local screen")
        first, later = r.screen.buffer[10][14], r.screen.buffer[10][17]
        self.assertEqual((later.fg, later.bg, later.bold), (first.fg, first.bg, first.bold))
        self.assertEqual(r.cursor(), (21, 11))
        self.assertEqual(door.local.cursor(), (21, 11 + BAR_ROWS))

    def finish_the_check(self):
        door = self.door
        r = door.remote
        self.complete_the_answer()
        door.type_remote("\r")
        for (col, row), text in list(zip(FIELDS, ANSWERS))[1:]:
            door.wait_for(lambda: r.cursor() == (col, row), what="caller cursor at field")
            door.type_remote(text + "\r")
            door.wait_for(lambda: r.at(col, row, len(text)) == text.upper(), what="echo")
        door.wait_for(lambda: r.cursor() == (4, 16), what="the last field")
        door.type_remote("a friend\r")
        door.wait_remote("And Now Press A Key To Join The Board!")
        door.type_remote("x")
        self.assertEqual(door.finish(), 0)
        log = self.board.read("door", "ANSWERS.TXT")
        self.assertIn(b"NUANCE", log)
        self.assertIn(b"SECOND REALITY", log)

    # -- tests ---------------------------------------------------------------
    def check_send(self, fossil, charset=None):
        self.start(fossil, charset)
        data = self.make_file("SEND.BIN", 6 << 20)
        self.type_half_an_answer()
        before_local, before_remote = self.send_with_alt_z("SEND.BIN")
        self.assertEqual(self.rz.returncode, 0)
        with open(os.path.join(self.rx, "send.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())
        # The window says how the send ended, then the sysop's screen is back
        # as it was, bar and all, once the door has heard rz's last words out
        # (a second of quiet) and the result was up for a moment; the caller's
        # screen never saw anything but the protocol, which rz took.
        self.door.wait_for(lambda: "[ Sent ]" in self.door.local.text(), 10, "the window's result")
        self.door.wait_for(lambda: self.local_rows(1, 25) == before_local, 10, "the screen as before")
        self.assertEqual(self.remote_state(), before_remote)
        self.finish_the_check()

    def test_alt_z_sends_the_file_and_the_door_carries_on(self):
        self.check_send(fossil=False)

    def test_alt_z_through_the_fossil(self):
        self.check_send(fossil=True)

    def test_alt_z_on_a_utf8_line_arrives_byte_for_byte(self):
        # The line translates the form's glyphs for the caller but stands
        # aside (the UART's OUT1) while the protocol runs.
        self.check_send(fossil=False, charset="utf8")
        self.assertIn("\u2554", self.door.remote.text(), "the form's corner, drawn from UTF-8")

    def test_alt_z_finds_a_host_name_that_is_not_ascii(self):
        # The sysop types the name as the listing shows it; the door finds
        # the UTF-8 name on disk and sends its DOS name (CP437) on the line.
        self.start()
        data = self.make_file("\u00fcber.bin", 256 << 10)
        self.type_half_an_answer()
        before_local, _ = self.send_with_alt_z("\u00fcber.bin", window_seen=False)
        self.assertEqual(self.rz.returncode, 0)
        self.assertEqual(os.listdir(os.fsencode(self.rx)), [b"\x81ber.bin"])
        with open(os.path.join(os.fsencode(self.rx), b"\x81ber.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())
        self.door.wait_for(lambda: self.local_rows(1, 25) == before_local, 10, "the screen as before")
        self.finish_the_check()

    def test_esc_during_the_send_cancels_it_and_the_door_carries_on(self):
        self.start()
        self.make_file("HUGE.BIN", 48 << 20)
        self.type_half_an_answer()
        door = self.door
        before_local = self.local_rows(1, 25)
        self.press(ALT_Z)
        door.wait_local("Enter path & filename of the file to send, Esc=Quit")
        door.type_local(self.board.dos_path(os.path.join(self.files, "HUGE.BIN")))
        self.start_rz("-y")
        os.write(door.master, b"\r")
        self.local_only(lambda: "Internal Z-Modem Transfer Window" in door.local.text(), 20,
                        "the transfer window")
        os.write(door.master, ESC.encode())
        self.local_only(lambda: self.rz.poll() is not None, 60, "rz to give up")
        self.assertNotEqual(self.rz.returncode, 0)
        # The door hears rz's own cancel out (a second of quiet) and says the
        # send was cancelled before the window closes; what rz said never
        # reaches the answer.
        door.wait_for(lambda: "[ Cancelled ]" in door.local.text(), 10, "the window's result")
        door.wait_for(lambda: self.local_rows(1, 25) == before_local, 10, "the screen as before")
        self.finish_the_check()

    def test_caller_hanging_up_mid_send_ends_the_door_with_99(self):
        self.start()
        self.make_file("LOST.BIN", 1 << 20)
        self.type_half_an_answer()
        door = self.door
        self.press(ALT_Z)
        door.wait_local("Enter path & filename of the file to send, Esc=Quit")
        door.type_local(self.board.dos_path(os.path.join(self.files, "LOST.BIN")))
        # Nobody answers the send; the caller drops the line instead.
        os.write(door.master, b"\r")
        self.local_only(lambda: "Internal Z-Modem Transfer Window" in door.local.text(), 20,
                        "the transfer window")
        door.caller_sock.shutdown(2)
        self.assertEqual(door.finish(timeout=20), 99)
        self.assertFalse(os.path.exists(self.board.path("door", "ANSWERS.TXT")))

    def test_esc_at_the_prompt_sends_nothing(self):
        self.start()
        self.type_half_an_answer()
        door = self.door
        before_local = self.local_rows(1, 25)
        before_remote = self.remote_state()
        self.press(ALT_Z)
        door.wait_local("Enter path & filename of the file to send, Esc=Quit")
        self.press(ESC, settle=1.0)
        self.assertEqual(self.local_rows(1, 25), before_local)
        self.assertEqual(self.remote_state(), before_remote)
        self.assertEqual(door.remote.raw.count(b"rz\r"), 0)
        self.finish_the_check()


if __name__ == "__main__":
    unittest.main()
