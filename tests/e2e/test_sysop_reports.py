"""What the sysop is told: the help switches, the banner's board line, the
one-line fault report on stderr and the error screen left readable on the
terminal, a full environment, and the demo script's own options."""
import os
import signal
import subprocess
import unittest

from harness import BOARD_TOOL, BUILD, LORESIEVE, SOURCE, Board, Door, Screen, host_env, run_headless

ERROR_HEAD = "  * GANTRY has trapped a runtime error."
LEAVE_SCREEN = b"\x1b[?1049l"


class HelpSwitches(unittest.TestCase):
    def test_linux_spellings_show_the_help_screen(self):
        dos, _, code = run_headless(["-?"])
        self.assertEqual(code, 0)
        for switch in ("--help", "-h"):
            out, _, code = run_headless([switch])
            self.assertEqual((out, code), (dos, 0), switch)


class BannerBoardLine(unittest.TestCase):
    def banner_line5(self, board):
        os.remove(board.path("bbs", "PCEDOOR.DA0"))
        out, _, code = run_headless([], cwd=board.door, env={"PCEXPRESS": board.dos_path(board.bbs)})
        self.assertEqual(code, 0)
        lines = out.splitlines()
        at = lines.index(" " * 28 + "ERROR - DROPFiLE NOT FOUND!" + " " * 24)
        return lines[at - 1]

    def test_board_name_from_the_node_configuration_else_the_demo_text(self):
        cases = [
            ("Night Owl BBS", "Night Owl BBS".center(79)),
            (None, "The Loresieve Demo Board  -  Telnet: bbs.invalid:2323".center(79)),
        ]
        for name, expected in cases:
            board = Board()
            try:
                board.create(node=0, board_name=name or "x")
                if name is None:
                    os.remove(board.path("bbs", "EXPRESS.CF0"))
                line = self.banner_line5(board)
                # centreText puts the odd fill on the right, as str.center does
                # for odd widths: compare without relying on that detail.
                self.assertEqual(line.strip(), expected.strip())
                self.assertEqual(len(line), 79)
            finally:
                board.cleanup()


class FaultReport(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        self.env = {"PCEXPRESS": self.board.dos_path(self.board.bbs)}

    def tearDown(self):
        self.board.cleanup()

    def test_each_question_file_is_named_with_its_directory_and_its_own_address(self):
        addresses = set()
        for name in ("QUIZGATE.CF1", "QUIZGATE.CF2"):
            path = self.board.path("door", name)
            saved = self.board.read("door", name)
            os.remove(path)
            try:
                _, err, code = run_headless([], cwd=self.board.door, env=self.env)
            finally:
                with open(path, "wb") as f:
                    f.write(saved)
            self.assertEqual(code, 0)
            lines = err.splitlines()
            self.assertEqual(len(lines), 1, err)
            self.assertRegex(lines[0], r"^loresieve: DOS ERROR 2 \(File not found\) opening "
                             r"\.\\%s in %s, at [0-9A-F]{4}:[0-9A-F]{4}$"
                             % (name.replace(".", r"\."), os.path.realpath(self.board.door)))
            addresses.add(lines[0][-9:])
        self.assertEqual(len(addresses), 2, "both files report the same address")

    def test_started_elsewhere_names_the_directory_searched(self):
        _, err, code = run_headless([], cwd="/", env=self.env)
        self.assertEqual(code, 0)
        self.assertIn(r"opening .\QUIZGATE.CF1 in /, at ", err)

    def test_error_screen_stays_on_the_terminal_after_exit(self):
        os.remove(self.board.path("door", "QUIZGATE.CF1"))
        door = Door(self.board)
        try:
            door.wait_local(ERROR_HEAD.strip())
            self.assertEqual(door.finish(), 0)
        finally:
            door.close()
        raw = bytes(door.local.raw)
        self.assertIn(LEAVE_SCREEN, raw)
        after = Screen()
        after.feed(raw[raw.rindex(LEAVE_SCREEN) + len(LEAVE_SCREEN):])
        text = after.text()
        self.assertIn(ERROR_HEAD, text)
        self.assertIn("  DOS ERROR: File not found at ", text)
        self.assertIn(r"loresieve: DOS ERROR 2 (File not found) opening .\QUIZGATE.CF1 in ", text)


class FullEnvironment(unittest.TestCase):
    def test_the_door_keeps_its_variables_and_says_what_was_left_out(self):
        board = Board()
        try:
            # Filler first, so that PCEXPRESS comes last in the host's
            # environment: 40 strings of 1 KiB cannot all fit in 32 KiB.
            filler = {"FILLER%02d" % i: "x" * 1024 for i in range(40)}
            e = host_env()
            e.update(filler)
            e["PC_CONSOLE"] = "headless"
            e["PCEXPRESS"] = board.dos_path(board.bbs)
            p = subprocess.Popen([LORESIEVE], cwd=board.door, env=e, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                out, err = p.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                # The check is waiting for its first answer: PCEXPRESS was read.
                p.kill()
                out, err = p.communicate()
            err = err.decode()
            self.assertNotIn(b"DROPFiLE NOT FOUND", out)
            reports = [l for l in err.splitlines() if "environment is full" in l]
            self.assertEqual(len(reports), 1, err)
            left_out = reports[0].split("left out: ")[1].split(", ")
            self.assertTrue(left_out and all(n.startswith("FILLER") for n in left_out), reports[0])
        finally:
            board.cleanup()


class BoardDirectory(unittest.TestCase):
    def test_run_and_listen_refuse_a_missing_board_directory(self):
        for args in (["run", "/nonexistent/bbs", "--", "true"],
                     ["listen", "2323", "/nonexistent/bbs", "--", "true"]):
            p = subprocess.run([BOARD_TOOL, *args], capture_output=True, text=True, timeout=10)
            self.assertEqual(p.returncode, 1, args)
            self.assertEqual(p.stderr, "gantry-board: board directory /nonexistent/bbs: "
                             "No such file or directory\n")


class DemoScript(unittest.TestCase):
    DEMO = os.path.join(SOURCE, "scripts", "demo.sh")

    def run_demo(self, *args):
        return subprocess.run(["bash", self.DEMO, *args], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=20)

    def test_help_and_refusals(self):
        p = self.run_demo("--help")
        self.assertEqual(p.returncode, 0)
        self.assertTrue(p.stdout.startswith("usage: scripts/demo.sh"), p.stdout)
        cases = [
            (("--telnet",), "scripts/demo.sh: --telnet wants one port number from 1 to 65535"),
            (("--telnet", "http"), "scripts/demo.sh: --telnet wants one port number from 1 to 65535"),
            (("--bogus",), "scripts/demo.sh: unknown option --bogus"),
            (("--web", "0"), "scripts/demo.sh: --web wants one port number from 1 to 65535"),
            (("--web", "8080", "-Q"), "scripts/demo.sh: door switches are for a local session only"),
        ]
        for args, first in cases:
            p = self.run_demo(*args)
            self.assertEqual(p.returncode, 2, args)
            self.assertEqual(p.stderr.splitlines()[0], first)
            self.assertNotIn("line ", p.stderr)

    @unittest.skipUnless(os.path.realpath(os.path.join(SOURCE, "build")) ==
                         os.path.realpath(BUILD), "demo.sh runs the build in the tree")
    def test_telnet_demo_answers_a_caller(self):
        from callers import TelnetCaller, free_port
        port = free_port()
        p = subprocess.Popen(["bash", self.DEMO, "--telnet", str(port)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             start_new_session=True)
        try:
            self.assertIn(b"answering telnet callers on 0.0.0.0:%d" % port, p.stdout.readline())
            caller = TelnetCaller(port)
            caller.wait_for(lambda: caller.screen.at(5, 11, 4) == "GRP ", what="the form")
            caller.sock.close()
        finally:
            os.killpg(p.pid, signal.SIGTERM)
            p.wait(timeout=20)
            p.stdout.close()


if __name__ == "__main__":
    unittest.main()
