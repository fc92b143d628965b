#!/usr/bin/python3
"""Faults of the machine under a whole knowledge check: the door directory
(ANSWERS.TXT) and the board directory (node files) on small tmpfs mounts
that are full or read-only, so the host's own file system says no (root is
not stopped by file modes, but is by a read-only mount and a full one).

Cases:
  log, disk full        the record cannot be written: the error screen on both
                        sides, exit 0, ANSWERS.TXT exactly as before, no credits
  log, no log yet, full the same; at most an empty ANSWERS.TXT is left
  log, read-only        the same with the DOS error for a write-protected disk
  node files, full      the write-back needs no new space: written back whole
  node files, read-only the board's directory remounted read-only during the
  during the call       call: one line for the sysop, exit 0, files untouched
  node files, read-only the record cannot be opened as the door opens it: the
  at start              no-door-file banner, nothing sent, files untouched
  swap file, full /     the sysop's Alt-J with TMP on a full or nearly full
  nearly full           tmpfs and no EMS or XMS: no shell runs, the caller is
                        told "Thnx for waiting.", the check goes on whole,
                        exit 0, no swap file is left behind
  swap file, read-only  TMP refuses new files: it is passed over, the swap
                        file goes to the door's directory, the shell runs and
                        the rest is as above

Needs permission to mount tmpfs (root); prints "skipped" and exits 0 without.

  /usr/bin/python3 tests/stress/machine_faults.py

Prints one line per case; exits 1 on any violation."""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import stresslib as sl  # noqa: E402
from harness import FIELDS, Board, Door  # noqa: E402

TMPFS_SIZE = "256k"
PAGE = 4096
ERROR_LINE = re.compile(rb"  (DOS|I/O|CRITICAL) ERROR: ([^\r\n]*) at [0-9A-F]{4}:[0-9A-F]{4}")


def mount_tmpfs(path, size=TMPFS_SIZE):
    os.makedirs(path, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=755" % size, "tmpfs", path],
                       capture_output=True)
    return r.returncode == 0


def remount(path, mode):
    subprocess.run(["mount", "-o", "remount,%s" % mode, path], check=True)


def unmount(path):
    subprocess.run(["umount", "-l", path], capture_output=True)


def fill(path, leave=0):
    """Fills the file system under `path` to the last byte, or to `leave`
    bytes (whole pages) short of it."""
    filler = os.path.join(path, "FILLER.BIN")
    with open(filler, "wb", buffering=0) as f:
        chunk = b"\0" * PAGE
        try:
            while True:
                f.write(chunk)
        except OSError:
            pass
        try:
            while True:
                f.write(b"\0")
        except OSError:
            pass
    if leave:
        os.truncate(filler, max(0, os.path.getsize(filler) - leave))


class Case:
    """One check on a board whose bbs/ or door/ directory is a tmpfs."""

    def __init__(self, name, mounted):
        self.name = name
        self.rng = random.Random(name)
        self.root = tempfile.mkdtemp(prefix="loresieve-faults-")
        self.mount = os.path.join(self.root, mounted)
        if not mount_tmpfs(self.mount):
            shutil.rmtree(self.root)
            raise PermissionError("cannot mount tmpfs")
        shutil.copytree(os.path.join(sl.SOURCE, "examples", "board"), self.root,
                        dirs_exist_ok=True)
        self.board = sl.StressBoard(self.root)
        self.board.add_node(1, self.rng, name="FAULT CALLER", minutes=60)
        self.answers, self.last = sl.random_answers(self.rng)
        self.problems = []

    def log_path(self):
        return os.path.join(self.board.door, "ANSWERS.TXT")

    def run(self, before_last_enter=None, timeout=60):
        """The whole dialogue; `before_last_enter` runs once the door waits
        for the last Enter. The exit code, what the caller got, the console."""
        caller_sock, door_sock = sl.line_pair("unix")
        log = open(os.path.join(self.root, "console.log"), "wb")
        proc = sl.start_door(self.board, 1, door_sock.fileno(), log=log)
        door_sock.close()
        log.close()
        caller = sl.Caller(caller_sock, sl.Dialogue(self.answers, self.last,
                                                    hold_last_enter=True))
        deadline = time.time() + timeout
        while time.time() < deadline and proc.poll() is None and caller.pump(0.05):
            if caller.waiting_for_release():
                if before_last_enter:
                    before_last_enter()
                caller.release()
        code = sl.wait_door(proc, deadline)
        while caller.pump(0.02):
            pass
        caller.close()
        if sl.group_alive(proc.pid):
            self.problems.append("a process of the door is still running")
        with open(os.path.join(self.root, "console.log"), "rb") as f:
            console = f.read()
        return code, bytes(caller.seen), console

    def expect(self, what, ok):
        if not ok:
            self.problems.append(what)

    def finish(self):
        unmount(self.mount)
        shutil.rmtree(self.root, ignore_errors=True)
        print("%-40s %s" % (self.name + ":", "ok" if not self.problems else
                            "VIOLATION: " + "; ".join(self.problems)))
        return self.problems


def error_reported(case, seen, kind, message):
    m = ERROR_LINE.search(seen)
    case.expect("the caller saw no error line (wanted %s ERROR: %s)" % (kind, message),
                m is not None and m.group(1) == kind.encode() and m.group(2) == message.encode())
    case.expect("no error screen at the caller", b"GANTRY has trapped a runtime error." in seen)


def no_credits(case):
    user = case.board.node_file("PCEDOOR.DA1")
    before = case.board.before["PCEDOOR.DA1"]
    case.expect("credits given although the record was lost",
                sl.user_field(user, "uploads") == sl.user_field(before, "uploads"))


def record_lost(case, code, seen, kind, message, log_ok):
    """The record could not be written: the error screen, exit 0, the log as
    `log_ok` wants it, the node files as the board wrote them, no credits."""
    case.expect("exit code %s, not 0" % code, code == 0)
    error_reported(case, seen, kind, message)
    left = open(case.log_path(), "rb").read() if os.path.exists(case.log_path()) else b""
    case.expect("ANSWERS.TXT holds %d bytes it should not" % len(left), log_ok(left))
    case.problems += sl.node_file_problems(case.board, 1)
    no_credits(case)
    return case.finish()


def log_full():
    case = Case("log, disk full", "door")
    earlier = b"The sysop's notes, one page of them.\r\n".ljust(PAGE - 2, b".") + b"\r\n"
    with open(case.log_path(), "wb") as f:
        f.write(earlier)  # a whole page: the next byte needs space the disk lacks
    fill(case.board.door)
    code, seen, _ = case.run()
    return record_lost(case, code, seen, "I/O", "Disk write error", lambda log: log == earlier)


def log_full_new():
    case = Case("log, no log yet, disk full", "door")
    fill(case.board.door)
    code, seen, _ = case.run()
    return record_lost(case, code, seen, "I/O", "Disk write error", lambda log: log == b"")


def log_read_only():
    case = Case("log, read-only", "door")
    earlier = sl.answer_record(b"EARLIER", b"TOWN", [b"A"] * 6, b"B")
    with open(case.log_path(), "wb") as f:
        f.write(earlier)
    remount(case.board.door, "ro")
    code, seen, _ = case.run()
    return record_lost(case, code, seen, "DOS", "File access denied", lambda log: log == earlier)


def nodes_full():
    case = Case("node files, disk full", "bbs")
    fill(case.board.bbs)
    code, seen, _ = case.run()
    case.expect("exit code %s, not 0" % code, code == 0)
    case.problems += sl.node_file_problems(case.board, 1)
    user = case.board.node_file("PCEDOOR.DA1")
    before = case.board.before["PCEDOOR.DA1"]
    case.expect("credits not written back",
                sl.user_field(user, "uploads") - sl.user_field(before, "uploads")
                == sl.UPLOADS_BONUS)
    case.expect("no record in ANSWERS.TXT", sl.parse_answers(
        open(case.log_path(), "rb").read()) != [])
    return case.finish()


def nodes_read_only_during():
    case = Case("node files, read-only during the call", "bbs")
    code, seen, console = case.run(before_last_enter=lambda: remount(case.board.bbs, "ro"))
    case.expect("exit code %s, not 0" % code, code == 0)
    case.problems += sl.node_file_problems(case.board, 1, allowed=(), written=False)
    for name in ("PCEDOOR.DA1", "EXPRESS.CF1"):
        case.expect("the sysop was not told about %s" % name,
                    re.search(rb"GANTRY: could not open \S*%s to write it back; the board keeps"
                              rb" its previous copy\." % name.encode(), console) is not None)
    case.expect("no record in ANSWERS.TXT",
                len(sl.parse_answers(open(case.log_path(), "rb").read())) == 1)
    return case.finish()


def nodes_read_only_at_start():
    case = Case("node files, read-only at start", "bbs")
    remount(case.board.bbs, "ro")
    code, seen, console = case.run(timeout=20)
    case.expect("exit code %s, not 0" % code, code == 0)
    case.expect("no banner for the sysop", b"ERROR - DROPFiLE NOT FOUND!" in console)
    case.expect("%d bytes sent to the caller" % len(seen), seen == b"")
    case.problems += sl.node_file_problems(case.board, 1, allowed=(), written=False)
    return case.finish()


SHELL_PROMPT = b'Type "EXIT" to return to GANTRY Version 2.67'


def swap_fault(name, prepare, shell_runs=False):
    """Alt-J after the first answer, with the swap file as the only place the
    door's memory can go, on a tmpfs that `prepare` makes unusable. With
    `shell_runs` the door finds another place and the shell runs."""
    root = tempfile.mkdtemp(prefix="loresieve-faults-")
    swap_dir = os.path.join(root, "swap")
    if not mount_tmpfs(swap_dir, "1m"):
        shutil.rmtree(root)
        raise PermissionError("cannot mount tmpfs")
    problems = []
    board = Board()
    try:
        prepare(swap_dir)
        before = set(os.listdir(swap_dir))
        before_door = set(os.listdir(board.door))
        board.create(node=1, remote=True, name="FAULT CALLER", location="TMPFS",
                     display_path="..\\BBS\\DISPLAY\\")
        door = Door(board, args=["-N1"], caller=True,
                    env={"PC_EMS_KB": "0", "PC_XMS_KB": "0", "TMP": swap_dir, "SHELL": "/bin/sh"})
        try:
            answers = ["A%d" % i for i in range(len(FIELDS))]
            for i, (col, row) in enumerate(FIELDS):
                door.wait_for(lambda: door.remote.cursor() == (col, row), what="field %d" % i)
                if i == 1:
                    door.pump(0.3)  # typeahead is thrown away after each key taken
                    os.write(door.master, b"\x1bj")  # Alt-J
                    if shell_runs:
                        door.wait_for(lambda: SHELL_PROMPT in door.local.raw, 10, "the shell's prompt")
                        os.write(door.master, b"exit\n")
                    door.wait_remote("Thnx for waiting.")
                    if not shell_runs and SHELL_PROMPT in door.local.raw:
                        problems.append("a shell ran without swap space")
                door.type_remote(answers[i] + "\r")
            door.wait_remote("Okay, last question.")
            door.wait_for(lambda: door.remote.cursor() == (4, 16), what="the last field")
            door.type_remote("LAST\r")
            door.wait_remote("And Now Press A Key To Join The Board!")
            door.type_remote("x")
            code = door.finish()
            if code != 0:
                problems.append("exit code %s, not 0" % code)
        finally:
            door.close()
        records = sl.parse_answers(board.read("door", "ANSWERS.TXT"))
        if len(records) != 1:
            problems.append("%d records in ANSWERS.TXT" % len(records))
        left = (set(os.listdir(swap_dir)) - before) | (set(os.listdir(board.door)) - before_door - {"ANSWERS.TXT"})
        if left:
            problems.append("left in TMP: %s" % ", ".join(sorted(left)))
    except (AssertionError, ValueError) as e:
        problems.append(str(e).splitlines()[0])
    finally:
        board.cleanup()
        unmount(swap_dir)
        shutil.rmtree(root, ignore_errors=True)
    print("%-40s %s" % (name + ":", "ok" if not problems else "VIOLATION: " + "; ".join(problems)))
    return problems


def swap_full():
    return swap_fault("swap file, disk full", fill)


def swap_nearly_full():
    # Room for the file's start only: the write fails part of the way.
    return swap_fault("swap file, disk nearly full", lambda path: fill(path, leave=16 * PAGE))


def swap_read_only():
    return swap_fault("swap file, read-only", lambda path: remount(path, "ro"), shell_runs=True)


def main():
    cases = [log_full, log_full_new, log_read_only, nodes_full, nodes_read_only_during,
             nodes_read_only_at_start, swap_full, swap_nearly_full, swap_read_only]
    problems = []
    for run in cases:
        try:
            problems += run()
        except PermissionError:
            print("skipped: this user cannot mount tmpfs (run as root for these cases)")
            sys.exit(0)
    print("violations: %d" % len(problems))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
