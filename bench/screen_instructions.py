#!/usr/bin/env python3
"""Instructions per byte of a long ANSI screen to a loopback caller, counted
by callgrind (valgrind from Debian): the door shows an A MiB and a 2A MiB
screen (remote_bench.py's ANSI art as QUIZGATE.ANS), and the difference of
the two totals over A MiB is what one more byte costs, start-up and the
opening fade cancelled out. Not a test: it prints figures.

  bench/screen_instructions.py [A]      (A MiB, default 4)
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import remote_bench as rb  # noqa: E402

MIB = 1 << 20


def instructions(size, outdir):
    """Callgrind's total for a door that shows a `size`-byte screen to a
    caller who reads it all and then hangs up."""
    screen = rb.ansi_screen(size)
    root = rb.make_board(screen)
    out = os.path.join(outdir, "callgrind.%d" % size)
    try:
        a, b = socket.socketpair()
        env = {k: v for k, v in os.environ.items() if not k.startswith("PC_")}
        env.update({"PCEXPRESS": "C:" + os.path.realpath(os.path.join(root, "bbs")).replace("/", "\\"),
                    "PC_COM1": "fd:%d" % b.fileno(), "PC_CONSOLE": "headless"})
        p = subprocess.Popen(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                              rb.LORESIEVE, "-N1"],
                             cwd=os.path.join(root, "door"), env=env, pass_fds=(b.fileno(),),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        got, _ = rb.read_until(a, size, limit=1200, start=screen[:64])
        a.close()  # the caller hangs up: the door ends with no carrier
        b.close()
        p.wait(timeout=300)
        if got < size:
            raise RuntimeError("the caller got %d of %d bytes" % (got, size))
        with open(out) as f:
            for line in f:
                if line.startswith("totals:"):
                    return int(line.split()[1])
        raise RuntimeError("no totals in " + out)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    a = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    outdir = tempfile.mkdtemp(prefix="loresieve-callgrind-")
    try:
        small = instructions(a * MIB, outdir)
        large = instructions(2 * a * MIB, outdir)
    finally:
        shutil.rmtree(outdir, ignore_errors=True)
    print("%-40s %14.1f instructions/byte  (%d MiB: %d, %d MiB: %d)"
          % ("ANSI screen to a loopback caller", (large - small) / (a * MIB), a, small, 2 * a, large))


if __name__ == "__main__":
    main()
