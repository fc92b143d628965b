#!/usr/bin/env python3
"""Benchmarks of the door with a caller on a loopback socket, each printed
beside a reference measured in the same run. Not a test: it prints figures.

  1 MiB ANSI screen to the caller   vs  cat of the same file into the same kind of socket
                                    (timed from the screen's first byte: the opening line's
                                    fade before it is 1.8 s of deliberate delays)
  key echo round trip p50/p99       vs  a bare echo through a socketpair
  CPU of a door idle at a prompt    (over 10 s)
  start-up to the first byte        (median of 20 starts)
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import BOARD_TOOL, LORESIEVE, SOURCE  # noqa: E402

MIB = 1 << 20


def make_board(screen_bytes=None):
    root = tempfile.mkdtemp(prefix="loresieve-bench-")
    shutil.copytree(os.path.join(SOURCE, "examples", "board"), root, dirs_exist_ok=True)
    subprocess.run([BOARD_TOOL, "create", os.path.join(root, "bbs"), "--node", "1", "--remote",
                    "--display-path", "..\\BBS\\DISPLAY\\"], check=True)
    if screen_bytes is not None:
        with open(os.path.join(root, "door", "QUIZGATE.ANS"), "wb") as f:
            f.write(screen_bytes)
    return root


def start_door(root, extra_env=None, prefix=()):
    """Starts the door on node 1 with a caller on a socketpair; `prefix` runs
    it under another program (valgrind)."""
    a, b = socket.socketpair()
    env = {k: v for k, v in os.environ.items() if not k.startswith("PC_")}
    env.update({"PCEXPRESS": "C:" + os.path.realpath(os.path.join(root, "bbs")).replace("/", "\\"),
                "PC_COM1": "fd:%d" % b.fileno(), "PC_CONSOLE": "headless"})
    env.update(extra_env or {})
    t0 = time.perf_counter()
    p = subprocess.Popen([*prefix, LORESIEVE, "-N1"], cwd=os.path.join(root, "door"), env=env,
                         pass_fds=(b.fileno(),), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return p, a, b, t0


def ansi_screen(size):
    line = b"\x1b[0;1;3%dm" % 4 + b"\xdb\xb2\xb1\xb0" * 4 + b"\x1b[0;37m LORESIEVE \x1b[44m" \
        + b"\xc4" * 40 + b"\x1b[0m\r\n"
    out = bytearray()
    while len(out) < size:
        out += line
    return bytes(out[:size])


def read_until(sock, total, limit=60, start=None):
    """Reads until `total` bytes have come. With `start` (bytes), counting and
    timing begin where `start` first appears; returns (bytes, seconds from the
    first counted byte's arrival, or from the call)."""
    got = 0
    t0 = time.perf_counter()
    end = time.time() + limit
    head = b"" if start is not None else None
    sock.settimeout(1)
    while got < total and time.time() < end:
        try:
            data = sock.recv(1 << 16)
        except socket.timeout:
            continue
        if not data:
            break
        if head is not None:
            head += data
            at = head.find(start)
            if at < 0:
                head = head[-len(start):]
                continue
            t0 = time.perf_counter()
            data, head = head[at:], None
        got += len(data)
    return got, time.perf_counter() - t0


def bench_screen():
    screen = ansi_screen(MIB)
    root = make_board(screen)
    try:
        p, a, b, _ = start_door(root)
        got, door_s = read_until(a, MIB, start=screen[:64])
        p.kill()
        p.wait()
        a.close()
        b.close()
        path = os.path.join(root, "door", "QUIZGATE.ANS")
        a, b = socket.socketpair()
        t0 = time.perf_counter()
        c = subprocess.Popen(["cat", path], stdout=b.fileno())
        cat_got, _ = read_until(a, MIB)
        cat_s = time.perf_counter() - t0
        c.wait()
        a.close()
        b.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return got / door_s / 1e6, cat_got / cat_s / 1e6


def wait_for_form(a):
    """Reads until the door waits at the first field (cursor sent to 11;15)."""
    buf = b""
    a.settimeout(5)
    while b"\x1b[11;15H" not in buf:
        data = a.recv(65536)
        if not data:
            raise RuntimeError("door hung up")
        buf += data
    # Let the fill characters and cursor moves of the field go out.
    time.sleep(0.2)
    a.setblocking(False)
    try:
        while a.recv(65536):
            pass
    except BlockingIOError:
        pass
    a.setblocking(True)


def bench_echo(n=400):
    root = make_board()
    try:
        p, a, b, _ = start_door(root)
        wait_for_form(a)
        times = []
        a.settimeout(2)
        for i in range(n):
            key = b"a" if i % 2 == 0 else b"\x08"
            t0 = time.perf_counter()
            a.sendall(key)
            a.recv(64)
            times.append((time.perf_counter() - t0) * 1e6)
            time.sleep(0.002)
            a.setblocking(False)
            try:
                while a.recv(64):
                    pass
            except BlockingIOError:
                pass
            a.setblocking(True)
            a.settimeout(2)
        idle = cpu_while_idle(p, 10)
        p.kill()
        p.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    x, y = socket.socketpair()
    ref = []
    for _ in range(n):
        t0 = time.perf_counter()
        x.sendall(b"a")
        y.recv(64)
        y.sendall(b"a")
        x.recv(64)
        ref.append((time.perf_counter() - t0) * 1e6)
    q = lambda v, f: sorted(v)[int(len(v) * f) - 1]
    return (statistics.median(times), q(times, 0.99), statistics.median(ref), q(ref, 0.99), idle)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    hz = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / hz


def cpu_while_idle(p, seconds):
    c0 = cpu_seconds(p.pid)
    time.sleep(seconds)
    return (cpu_seconds(p.pid) - c0) / seconds * 100


def bench_startup(n=20):
    root = make_board()
    try:
        times = []
        for _ in range(n):
            p, a, b, t0 = start_door(root)
            a.settimeout(5)
            a.recv(1)
            times.append((time.perf_counter() - t0) * 1e3)
            p.kill()
            p.wait()
            a.close()
            b.close()
        ref = []
        for _ in range(n):
            t0 = time.perf_counter()
            subprocess.run(["true"])
            ref.append((time.perf_counter() - t0) * 1e3)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return statistics.median(times), statistics.median(ref)


def main():
    door_mb, cat_mb = bench_screen()
    e50, e99, r50, r99, idle = bench_echo()
    s, s_ref = bench_startup()
    print("%-40s %14s %14s" % ("benchmark", "loresieve", "reference"))
    print("%-40s %11.1f MB/s %9.1f MB/s (cat)" % ("1 MiB ANSI screen to a loopback caller", door_mb, cat_mb))
    print("%-40s %11.0f us %11.0f us (socketpair echo)" % ("key echo round trip p50", e50, r50))
    print("%-40s %11.0f us %11.0f us" % ("key echo round trip p99", e99, r99))
    print("%-40s %12.2f %% %14s" % ("CPU of a door idle at a prompt (10 s)", idle, "-"))
    print("%-40s %11.1f ms %11.1f ms (exec true)" % ("start-up to the first byte, median", s, s_ref))


if __name__ == "__main__":
    main()
