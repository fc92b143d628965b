"""The README's stand-in board example, run as it stands: one bash script of
its lines on a terminal, with only the build directory, the two scratch
directories and the port put where this test wants them."""
import os
import pty
import select
import shutil
import signal
import socket
import tempfile
import time
import unittest

from callers import TelnetCaller, free_port
from harness import BUILD, SOURCE, Screen

README = os.path.join(SOURCE, "README.md")
MARK = "<!-- tests/e2e/test_readme.py runs these lines as they stand -->"


def example_lines():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    block = text[text.index(MARK):]
    block = block[block.index("```sh\n") + len("```sh\n"):]
    return block[:block.index("```")].splitlines()


class ReadmeBoardExample(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="loresieve-readme-")
        self.port = free_port()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def script(self):
        subs = [("$PWD/build", os.path.realpath(BUILD)),
                ("/tmp/myboard", os.path.join(self.tmp, "bbs")),
                ("/tmp/mydoor", os.path.join(self.tmp, "door")),
                (" 2323 ", " %d " % self.port)]
        lines = []
        for line in example_lines():
            for a, b in subs:
                line = line.replace(a, b)
            lines.append(line)
        return "set -e\n" + "\n".join(lines) + "\n"

    def test_example_runs_as_written(self):
        pid, master = pty.fork()
        if pid == 0:
            os.chdir(SOURCE)
            os.environ["TERM"] = "xterm"
            for k in [k for k in os.environ if k.startswith("PC_")]:
                del os.environ[k]
            os.execv("/bin/bash", ["bash", "-c", self.script()])
        screen = Screen()
        caller = None
        try:
            def pump_until(pred, what, timeout=15):
                end = time.time() + timeout
                while time.time() < end:
                    if pred():
                        return
                    try:
                        r, _, _ = select.select([master], [], [], 0.05)
                        if r:
                            screen.feed(os.read(master, 65536))
                    except OSError:
                        break
                self.fail("timed out waiting for %s\n%s" % (what, screen.text()))

            raw = lambda: bytes(screen.raw).decode("utf-8", "replace")
            pump_until(lambda: 'userName: "JANE DOE"' in raw() and "localSession: 1" in raw(),
                       "the dump of a local caller's record")
            # run: the local check starts on this terminal, no "No carrier".
            pump_until(lambda: "GRP" in screen.text() and "CODR" in screen.text(),
                       "the form of the local check")
            self.assertNotIn("No carrier", raw())
            os.write(master, b"\x1bh")  # the sysop's Alt-H ends the local call
            pump_until(lambda: "answering telnet callers on" in raw(), "listen")
            caller = TelnetCaller(self.port)
            caller.wait_for(lambda: "GRP" in caller.screen.text(), what="a caller's form")
        finally:
            if caller:
                caller.sock.close()
            os.killpg(pid, signal.SIGKILL)  # bash, the board and its doors
            os.waitpid(pid, 0)
            os.close(master)


if __name__ == "__main__":
    unittest.main()
