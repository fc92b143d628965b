"""The install: `cmake --install` into a temporary root (DESTDIR) and the
Debian package CPack makes, unpacked with dpkg-deb; from each, the files in
their places and a whole remote check through the installed gantry-board and
door, with the lockout screen found where it was installed."""
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

from callers import Listener, TelnetCaller
from harness import BUILD, SOURCE, Board
from test_dropfiles import FIELDS, Session, door32

PREFIX = "/usr"
DOOR_FILES = ["JOINED.ANS", "JOINED.ASC", "QUIZGATE.ANS", "QUIZGATE.ASC", "QUIZGATE.CF1",
              "QUIZGATE.CF2"]
SCREENS = [n + e for n in ("CHATEND", "CHATSTART", "LOCKOUT", "TIMEOUT") for e in (".ANS", ".ASC")]
WEB_FILES = ["index.html", "xterm/xterm.js", "xterm/xterm.css", "xterm/LICENSE"]
EXPECTED = sorted(["usr/bin/gantry-board", "usr/bin/loresieve", "usr/share/doc/loresieve/README.md"]
                  + ["usr/share/loresieve/door/" + n for n in DOOR_FILES]
                  + ["usr/share/loresieve/display/" + n for n in SCREENS]
                  + ["usr/share/loresieve/web/" + n for n in WEB_FILES])


def files_under(root):
    out = []
    for d, _, names in os.walk(root):
        out += [os.path.relpath(os.path.join(d, n), root) for n in names]
    return sorted(out)


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Short: the door cuts a screen's DOS name at 79 characters.
        cls.tmp = tempfile.mkdtemp(prefix="li-", dir="/tmp")
        cls.destdir = os.path.join(cls.tmp, "destdir")
        env = dict(os.environ, DESTDIR=cls.destdir)
        subprocess.run(["cmake", "--install", BUILD, "--prefix", PREFIX], env=env, check=True,
                       capture_output=True, timeout=120)
        pkg = os.path.join(cls.tmp, "pkg")
        subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", pkg],
                       check=True, capture_output=True, timeout=300)
        debs = glob.glob(os.path.join(pkg, "*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.unpacked = os.path.join(cls.tmp, "deb")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.unpacked], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def roots(self):
        return {"DESTDIR": self.destdir, "the .deb": self.unpacked}

    def test_every_file_in_its_place(self):
        for what, root in self.roots().items():
            with self.subTest(what):
                self.assertEqual(files_under(root), EXPECTED)
                for name in DOOR_FILES:
                    with open(os.path.join(root, "usr/share/loresieve/door", name), "rb") as f, \
                            open(os.path.join(SOURCE, "examples/board/door", name), "rb") as g:
                        self.assertEqual(f.read(), g.read(), name)
                for name in WEB_FILES:
                    with open(os.path.join(root, "usr/share/loresieve/web", name), "rb") as f, \
                            open(os.path.join(SOURCE, "tools/web", name), "rb") as g:
                        self.assertEqual(f.read(), g.read(), name)
                for tool in ("loresieve", "gantry-board"):
                    self.assertTrue(os.access(os.path.join(root, "usr/bin", tool), os.X_OK))

    def test_the_package_says_what_it_is(self):
        out = subprocess.run(["dpkg-deb", "-f", self.deb, "Package", "Version", "Architecture"],
                             check=True, capture_output=True, text=True).stdout
        self.assertIn("Package: loresieve\n", out)
        self.assertIn("Version: 2.67\n", out)

    def session(self, root, **kw):
        s = Session("door32", door32("{handle}"), board_tool=os.path.join(root, "usr/bin/gantry-board"),
                    command=[os.path.join(root, "usr/bin/loresieve")],
                    door_files=os.path.join(root, "usr/share/loresieve/door"), **kw)
        self.addCleanup(s.close)
        return s

    def test_a_whole_remote_check_from_each_install(self):
        for what, root in self.roots().items():
            with self.subTest(what):
                s = self.session(root)
                s.take_check()
                self.assertEqual(s.finish(), 0, s.stderr())
                self.assertIn(b"=> Got the number from....FROM A FRIEND\r\n", s.answers())
                self.assertIn("And Now Press A Key To Join The Board!", s.remote.text())

    def test_the_lockout_shows_the_installed_screen_without_a_display_path(self):
        for what, root in self.roots().items():
            with self.subTest(what):
                s = self.session(root, console=True, clock="start=2026-12-22T10:00:00,rate=1")
                s.wait_for(lambda: s.remote.cursor() == FIELDS[0], what="the first field")
                os.write(s.master, b"\x1bl")  # Alt-L: lockout
                s.wait_for(lambda: "You have been locked out" in s.remote.text(),
                           what="the installed LOCKOUT screen")
                self.assertEqual(s.finish(), 0)

    def test_listen_points_its_nodes_at_the_installed_screens(self):
        for what, root in self.roots().items():
            with self.subTest(what):
                board = Board()
                self.addCleanup(board.cleanup)
                listener = Listener(board, tool=os.path.join(root, "usr/bin/gantry-board"),
                                    door=os.path.join(root, "usr/bin/loresieve"))
                try:
                    caller = TelnetCaller(listener.port)
                    caller.wait_for(lambda: caller.screen.cursor() == FIELDS[0], what="the form")
                    caller.sock.close()
                    listener.finish(timeout=20)
                finally:
                    listener.close()
                display = "C:" + os.path.join(root, "usr/share/loresieve/display/").replace("/", "\\")
                self.assertEqual(board.dump("EXPRESS.CF1")["displayPath"], '"%s"' % display)


if __name__ == "__main__":
    unittest.main()
