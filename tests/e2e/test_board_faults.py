"""gantry-board against broken boards: a drop file that is not a file, a full
disk at write-back, a board killed outright, and door switches that do not
fit DOS's command tail."""
import os
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from harness import BOARD_TOOL, LORESIEVE, host_env
from test_dropfiles import Session, door32

TIME_LEFT = 0x525  # the caller's record: minutes left, 16 bits

# A door that only changes the caller's minutes in its node file, as a
# session that was granted time does: the drop file's line 9 must follow.
FAKE_DOOR = """#!/usr/bin/python3
import os, struct
d = os.environ["PCEXPRESS"][2:].replace("\\\\", "/")
with open(os.path.join(d, "PCEDOOR.DA0"), "r+b") as f:
    f.seek(%d)
    f.write(struct.pack("<h", 32000))
""" % TIME_LEFT


def fake_door(directory):
    path = os.path.join(directory, "fake-door")
    with open(path, "w") as f:
        f.write(FAKE_DOOR)
    os.chmod(path, 0o755)
    return path


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


class Runs(unittest.TestCase):
    def session(self, *args, **kw):
        s = Session(*args, **kw)
        self.addCleanup(s.close)
        return s


class DropFileKinds(Runs):
    def test_anything_but_a_small_regular_file_is_refused(self):
        root = tempfile.mkdtemp(prefix="loresieve-kinds-")
        self.addCleanup(subprocess.run, ["rm", "-rf", root])
        fifo, link, big, directory = (os.path.join(root, n) for n in ("fifo", "zero", "big", "dir"))
        os.mkfifo(fifo)
        os.symlink("/dev/zero", link)
        with open(big, "wb") as f:
            f.write(b"2\r\n" * 30000)
        os.mkdir(directory)
        cases = [(directory, "is a directory, not a drop file"),
                 (fifo, "is a FIFO, not a drop file"),
                 (link, "is a character device, not a drop file"),
                 (big, "is 90000 bytes; a drop file has at most 65536")]
        for path, message in cases:
            with self.subTest(path):
                p = subprocess.run([BOARD_TOOL, "door32", path, "--", LORESIEVE],
                                   capture_output=True, text=True, timeout=10,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stderr, "gantry-board: %s: %s\n" % (path, message))


class WriteBack(unittest.TestCase):
    """A local DOOR32.SYS and a door that grants time: line 9 is written back."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="loresieve-writeback-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.root])  # after the umount
        self.node = os.path.join(self.root, "node3")
        self.tmp = os.path.join(self.root, "tmp")
        os.mkdir(self.node)
        os.mkdir(self.tmp)
        self.drop = os.path.join(self.node, "DOOR32.SYS")
        self.door = fake_door(self.root)
        self.original = ("\r\n".join(door32("0", comm="0", minutes="9")) + "\r\n").encode()

    def write_drop(self, data):
        with open(self.drop, "wb") as f:
            f.write(data)

    def run_board(self):
        env = host_env()
        env["TMPDIR"] = self.tmp
        return subprocess.run([BOARD_TOOL, "door32", self.drop, "--", self.door], env=env,
                              cwd=self.root, capture_output=True, text=True, timeout=20,
                              stdin=subprocess.DEVNULL)

    def test_a_new_file_takes_the_old_ones_place_with_its_mode(self):
        self.write_drop(self.original)
        os.chmod(self.drop, 0o640)
        inode = os.stat(self.drop).st_ino
        p = self.run_board()
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(self.drop, "rb") as f:
            self.assertEqual(f.read(), self.original.replace(b"\r\n9\r\n", b"\r\n32000\r\n"))
        st = os.stat(self.drop)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o640)
        self.assertNotEqual(st.st_ino, inode, "renamed over, not rewritten in place")
        self.assertEqual(os.listdir(self.node), ["DOOR32.SYS"])

    def test_a_full_disk_leaves_the_drop_file_as_the_board_wrote_it(self):
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", self.node],
                          capture_output=True).returncode != 0:
            self.skipTest("needs permission to mount a tmpfs")
        self.addCleanup(subprocess.run, ["umount", "-l", self.node])
        # The file ends 4 bytes short of a page, so the longer line 9 needs a
        # new one: on a full disk a rewrite in place would be cut short.
        data = self.original + b"x" * (4092 - len(self.original) - 2) + b"\r\n"
        self.write_drop(data)
        fd = os.open(os.path.join(self.node, "filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        os.close(fd)
        p = self.run_board()
        self.assertEqual(p.returncode, 1)
        err = p.stderr.splitlines()
        self.assertEqual(len(err), 1, err)
        self.assertTrue(err[0].startswith("gantry-board: cannot write back %s (" % self.drop), err[0])
        self.assertTrue(err[0].endswith("); it is left as the board wrote it"), err[0])
        with open(self.drop, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(sorted(os.listdir(self.node)), ["DOOR32.SYS", "filler"])

    def test_the_next_run_removes_a_dead_boards_directory_but_not_a_live_ones(self):
        self.write_drop(self.original)
        dead = os.path.join(self.tmp, "gantry-node-999999999-abcdef")
        live = os.path.join(self.tmp, "gantry-node-%d-abcdef" % os.getpid())
        for d in (dead, live):
            os.mkdir(d)
        p = self.run_board()
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(os.listdir(self.tmp), [os.path.basename(live)])


class KilledBoard(Runs):
    def test_the_door_dies_with_its_board_and_clean_removes_what_it_left(self):
        s = self.session("door32", door32("{handle}"))
        s.wait_for(lambda: "GRP" in s.remote.text(), what="the form")
        doors = children(s.proc.pid)
        self.assertEqual(len(doors), 1)
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait()
        end = time.time() + 10
        while alive(doors[0]) and time.time() < end:
            time.sleep(0.05)
        self.assertFalse(alive(doors[0]), "the door outlived its board")
        left = os.listdir(s.tmp)
        self.assertEqual(len(left), 1)
        self.assertTrue(left[0].startswith("gantry-node-%d-" % s.proc.pid), left)
        env = dict(os.environ, TMPDIR=s.tmp)
        p = subprocess.run([BOARD_TOOL, "clean"], capture_output=True, text=True, env=env,
                           cwd=s.door_dir, timeout=10)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, "removed %s\n" % os.path.join(s.tmp, left[0]))
        self.assertEqual(os.listdir(s.tmp), [])

class CommandTail(Runs):
    def test_the_boards_node_switch_survives_and_a_tail_too_long_is_refused(self):
        s = self.session("door32", door32("{handle}"), door_args=["-Q"] * 41)
        self.assertEqual(s.finish(timeout=5), 1)
        self.assertEqual(s.stderr(), "gantry-board: the door's switches make a DOS command tail "
                         "of 127 characters; DOS passes at most 126\n")
        self.assertTrue(s.caller_line_untouched())


if __name__ == "__main__":
    unittest.main()
