#!/usr/bin/env python3
"""Instructions per payload byte of each output path, counted by callgrind
(figures, not a test). Each path runs twice, with 4 MiB and with 8 MiB of
payload; the difference of the two counts divided by 4 MiB is what one more
byte costs, with start-up, set-up and shut-down cancelled out. Wall-clock
figures on a shared machine move by 2x between runs; these move by about 1%.

  ZMODEM to rz, FOSSIL          bench/zmodem_bench, counted in sendThroughGantry
  ZMODEM to rz, UART FIFO on    the same, the port set up as the door sets it
  screen to a loopback caller   the whole door process, an ANSI screen file
  local ANSI emulation          bench/ansi_bench, counted in emulateAll

Under callgrind a program runs some fifty times slower, and the stand-in PC
paces its work by the host clock; so the programs run with the monotonic
clock dilated by GANTRY_CLOCK_DILATION (default 50; see clock_dilation.cpp).

  bench/callgrind.py [path...]     paths: fossil uart screen ansi (default all)
"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from remote_bench import MIB, ansi_screen, make_board, read_until, start_door  # noqa: E402
from harness import BUILD  # noqa: E402

SIZES_MIB = (4, 8)
DILATION = os.environ.get("GANTRY_CLOCK_DILATION", "50")
PRELOAD = os.path.join(BUILD, "bench", "libclock_dilation.so")
RUN_LIMIT_S = 3600


def valgrind(out, collect=None):
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
    if collect:
        cmd.append("--toggle-collect=" + collect)
    return cmd


def dilated_env():
    env = dict(os.environ)
    env["LD_PRELOAD"] = PRELOAD
    env["GANTRY_CLOCK_DILATION"] = DILATION
    return env


def instructions(out):
    """The instructions a callgrind output file counted."""
    with open(out) as f:
        for line in f:
            m = re.match(r"(?:summary|totals): (\d+)", line)
            if m:
                return int(m.group(1))
    raise RuntimeError("no instruction count in " + out)


def run_program(out, collect, args):
    subprocess.run(valgrind(out, collect) + args, env=dilated_env(), check=True, timeout=RUN_LIMIT_S,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return instructions(out)


def zmodem(row):
    program = os.path.join(BUILD, "bench", "zmodem_bench")
    return lambda out, mib: run_program(out, "*sendThroughGantry*", [program, str(mib), row])


def ansi(out, mib):
    program = os.path.join(BUILD, "bench", "ansi_bench")
    return run_program(out, "*emulateAll*", [program, str(mib), "1", "art"])


def screen(out, mib):
    """The door shows a screen file of `mib` MiB to a caller who reads it all
    and hangs up; the door ends on the lost carrier and callgrind writes."""
    data = ansi_screen(mib * MIB)
    root = make_board(data)
    try:
        extra = {"LD_PRELOAD": PRELOAD, "GANTRY_CLOCK_DILATION": DILATION}
        p, a, b, _ = start_door(root, extra, prefix=valgrind(out))
        got, _ = read_until(a, len(data), limit=RUN_LIMIT_S, start=data[:64])
        a.close()
        b.close()
        p.wait(timeout=RUN_LIMIT_S)
        if got < len(data):
            raise RuntimeError("the caller got %d of %d bytes" % (got, len(data)))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return instructions(out)


PATHS = {
    "fossil": ("ZMODEM to rz, FOSSIL", zmodem("fossil")),
    "uart": ("ZMODEM to rz, UART FIFO on (as the door)", zmodem("uart")),
    "screen": ("ANSI screen to a loopback caller", screen),
    "ansi": ("local ANSI emulation, headless", ansi),
}


def main():
    names = sys.argv[1:] or list(PATHS)
    unknown = [n for n in names if n not in PATHS]
    if unknown:
        sys.exit("callgrind.py: unknown path %s (paths: %s)" % (", ".join(unknown), " ".join(PATHS)))
    if not os.path.exists(PRELOAD):
        sys.exit("callgrind.py: %s is not built" % PRELOAD)
    work = tempfile.mkdtemp(prefix="gantry-callgrind-")
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(names) * len(SIZES_MIB)) as pool:
        for n in names:
            for mib in SIZES_MIB:
                out = os.path.join(work, "%s.%d.out" % (n, mib))
                jobs[n, mib] = pool.submit(PATHS[n][1], out, mib)
    print("callgrind, clock dilated %sx: instructions per payload byte, (%d MiB - %d MiB) / %d MiB"
          % (DILATION, SIZES_MIB[1], SIZES_MIB[0], SIZES_MIB[1] - SIZES_MIB[0]))
    for n in names:
        small, large = (jobs[n, mib].result() for mib in SIZES_MIB)
        per_byte = (large - small) / ((SIZES_MIB[1] - SIZES_MIB[0]) * MIB)
        print("%-44s %10.1f" % (PATHS[n][0], per_byte))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
