#!/usr/bin/python3
"""A hostile caller on a real TCP line with telnet handling on, and a sysop
at the local console (a pty read through pyte) who keeps pressing keys.

Part one (--seconds, default 60): the caller floods the first field with
letters, then random bytes, then endless escape sequences, then telnet IAC
commands and subnegotiations that never end, then all of them mixed, reading
everything the door sends. Meanwhile the sysop shows bar page 2 and presses
Shift-PgUp every second; each press must show on the bar within a second.
Then the caller goes quiet, and the watchdog must end the call for
inactivity (the board's TIMEOUT screen, exit 0).

Part two: a caller who floods but never reads, on a socket with a small
receive buffer, so the TCP window fills and the door's sends block. The
door must give the line up as lost (exit 99) within its minute of patience.

In both, VmRSS is sampled from /proc and must stay bounded; the door must end
cleanly, write back its node files and leave nothing running. The emulated
clock runs --rate times as fast (default 10) so the watchdog's three minutes
and the minute of patience are 18 and 6 seconds.

  /usr/bin/python3 tests/stress/hostile_caller.py [--seconds 60] [--rate 10]

Prints what it saw; exits 1 on any violation."""
import argparse
import fcntl
import os
import pty
import random
import select
import struct
import sys
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import stresslib as sl  # noqa: E402
from harness import Screen  # noqa: E402

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
F2, SHIFT_PGUP, ALT_H = b"\x1bOQ", b"\x1b[5;2~", b"\x1bh"
LEVEL = 10
RSS_LIMIT_KB = 32 * 1024   # the door is a few MB; anything near this is growth
RSS_GROWTH_KB = 4 * 1024   # over its size once the check is on screen
INACTIVITY_SECONDS = 180   # emulated
PATIENCE_SECONDS = 60      # emulated: the door's wait for transmit room
KEEP_RECEIVED = 256 * 1024
BACKLOG = 32 * 1024
WARNING_START = b"\x1b[1A"


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Session:
    """The door on a pty, its caller on a loopback TCP connection."""

    def __init__(self, args, rcvbuf=None, rng=None):
        self.rng = rng
        self.board = sl.StressBoard()
        self.board.add_node(1, rng, name="HOSTILE CALLER", minutes=999, level=LEVEL)
        # Small buffers toward the door, as a modem's are: the flood is what
        # the door reads, not megabytes parked in the kernel.
        caller, door = sl.line_pair("tcp", rcvbuf=rcvbuf, backlog=BACKLOG)
        self.sock = caller
        self.sock.setblocking(False)
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        self.master = master
        env = {"PC_CLOCK": "start=2026-12-22T10:00:00,rate=%g" % args.rate, "TERM": "xterm",
               "PC_CONSOLE": "auto"}
        self.proc = sl.start_door(self.board, 1, door.fileno(), telnet=True, env=env,
                                  stdin=slave, stdout=slave)
        os.close(slave)
        door.close()
        self.local = Screen(80, 25)
        self.received = bytearray()
        self.rss = []
        self.last_sample = 0.0
        self.caller_eof = False
        self.bytes_sent = 0
        self.rx_total = 0

    def pump(self, timeout, read_caller=True, out=b"", render=True):
        """One round of I/O: the console always (drawn through pyte when
        `render`), the caller's line when `read_caller`; `out` is offered to
        the line without blocking. The number of bytes of `out` the line
        took."""
        rfds = [self.master] + ([self.sock] if read_caller and not self.caller_eof else [])
        wfds = [self.sock] if out and not self.caller_eof else []
        r, w, _ = select.select(rfds, wfds, [], timeout)
        took = 0
        if self.master in r:
            try:
                data = os.read(self.master, 65536)
                if render:
                    self.local.feed(data)
            except OSError:
                pass
        if self.sock in r:
            try:
                data = self.sock.recv(65536)
                if data:
                    self.rx_total += len(data)
                    self.received += data
                    if len(self.received) > KEEP_RECEIVED:
                        del self.received[:len(self.received) - KEEP_RECEIVED]
                else:
                    self.caller_eof = True
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                self.caller_eof = True
        if self.sock in w:
            try:
                took = self.sock.send(out)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                self.caller_eof = True
        self.bytes_sent += took
        now = time.time()
        if now - self.last_sample >= 0.25 and self.proc.poll() is None:
            self.last_sample = now
            kb = rss_kb(self.proc.pid)
            if kb:
                self.rss.append((now, kb))
        return took

    def press(self, keys):
        os.write(self.master, keys)

    def level_shown(self):
        row = self.local.row(1)
        return row[1:6] == "LvL [" and row[6:9].strip()

    def wait(self, predicate, timeout, **pump_args):
        end = time.time() + timeout
        while time.time() < end:
            if predicate():
                return True
            self.pump(0.02, **pump_args)
        return predicate()

    def close(self, problems):
        """Ends the door and the line; the board is kept for a look when the
        session found problems."""
        if self.proc.poll() is None:
            sl.kill_group(self.proc)
        try:
            self.sock.close()
        except OSError:
            pass
        os.close(self.master)
        if problems:
            print("  kept " + self.board.root)
        else:
            self.board.cleanup()


# ---------------------------------------------------------------------------
# What the caller sends


def flood(rng):
    return bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz ") for _ in range(4096))


def random_bytes(rng):
    return rng.randbytes(4096)


def escapes(rng):
    parts = []
    while sum(map(len, parts)) < 4096:
        kind = rng.randrange(4)
        if kind == 0:
            parts.append(b"\x1b[" + b";".join(b"%d" % rng.randrange(100000)
                                            for _ in range(rng.randrange(1, 40))))
        elif kind == 1:
            parts.append(b"\x1b" * rng.randrange(1, 50))
        elif kind == 2:
            parts.append(b"\x1b[" + b"9" * rng.randrange(100, 600))
        else:
            parts.append(b"\x1bO" + bytes([rng.randrange(32, 127)]))
    return b"".join(parts)


def telnet_junk(rng):
    parts = []
    while sum(map(len, parts)) < 4096:
        kind = rng.randrange(5)
        if kind == 0:  # a subnegotiation that never ends
            parts.append(bytes([IAC, SB, rng.randrange(256)]) +
                         bytes(b for b in rng.randbytes(rng.randrange(50, 1500)) if b != IAC))
        elif kind == 1:  # option storms
            parts.append(b"".join(bytes([IAC, rng.choice([WILL, WONT, DO, DONT]),
                                         rng.randrange(256)]) for _ in range(50)))
        elif kind == 2:  # IAC IAC: a data byte 0xFF
            parts.append(bytes([IAC, IAC]) * rng.randrange(1, 30))
        elif kind == 3:  # commands
            parts.append(b"".join(bytes([IAC, rng.randrange(240, 250)]) for _ in range(30)))
        else:
            parts.append(bytes([IAC, SB, 24, 0]) + b"x" * rng.randrange(10) +
                         bytes([IAC, SE]))
    return b"".join(parts)


def mixed(rng):
    return b"".join(rng.choice([flood, random_bytes, escapes, telnet_junk])(rng)[:1024]
                    for _ in range(4))


def without_enter(make):
    # No CR anywhere, not even inside a subnegotiation whose tail becomes data
    # again: an Enter would answer the field and move the check on, and the
    # call is to end by the watchdog.
    return lambda rng: make(rng).replace(b"\r", b"")


PHASES = [(name, without_enter(make)) for name, make in (
    ("flood", flood), ("random bytes", random_bytes), ("escape sequences", escapes),
    ("telnet junk", telnet_junk), ("all mixed", mixed))]


# ---------------------------------------------------------------------------
# The two parts


def rss_problems(s, what):
    if not s.rss:
        return ["%s: no memory samples" % what]
    base = s.rss[min(len(s.rss) - 1, 4)][1]  # once the door is up and drawing
    peak = max(kb for _, kb in s.rss)
    print("  %s: VmRSS %d kB at start, %d kB peak, %d kB last (%d samples)" %
          (what, s.rss[0][1], peak, s.rss[-1][1], len(s.rss)))
    problems = []
    if peak > RSS_LIMIT_KB or peak - base > RSS_GROWTH_KB:
        problems.append("%s: memory grew from %d kB to %d kB" % (what, base, peak))
    return problems


def end_problems(s, code, want_code, what, allowed):
    problems = []
    if code != want_code:
        problems.append("%s: exit code %s, not %d" % (what, code, want_code))
    if sl.group_alive(s.proc.pid):
        problems.append("%s: a process of the door is still running" % what)
    problems += ["%s: %s" % (what, p) for p in sl.node_file_problems(s.board, 1, allowed)]
    return problems


def part_one(args, rng):
    print("part one: a hostile caller who reads, a sysop who presses keys")
    s = Session(args, rng=rng)
    problems = []
    try:
        if not s.wait(lambda: sl.cursor_to(*sl.FIELD_AT[0]) in s.received, 20):
            return ["the door never reached the first field"]
        s.press(F2)
        if not s.wait(lambda: s.level_shown() == str(LEVEL), 5):
            return ["bar page 2 did not show the level %d: %r" % (LEVEL, s.local.row(1))]
        level, latencies, sent = LEVEL, [], {}
        per_phase = args.seconds / len(PHASES)
        for name, make in PHASES:
            phase_end = time.time() + per_phase
            sent[name] = 0
            next_press = time.time() + 0.5
            pressed_at = None
            pending = make(rng)
            while time.time() < phase_end and s.proc.poll() is None:
                took = s.pump(0.01, out=pending)
                sent[name] += took
                pending = pending[took:] or make(rng)
                if pressed_at is None and time.time() >= next_press and level + 5 <= 255:
                    s.press(SHIFT_PGUP)
                    level += 5
                    pressed_at = time.time()
                if pressed_at is not None:
                    if s.level_shown() == str(level):
                        latencies.append(time.time() - pressed_at)
                        pressed_at, next_press = None, time.time() + 1.0
                    elif time.time() - pressed_at > args.key_patience:
                        problems.append("%s: Shift-PgUp not on the bar after %gs (row 1: %r)"
                                        % (name, args.key_patience, s.local.row(1)))
                        return problems
            if s.proc.poll() is not None:
                problems.append("%s: the door ended (exit %s)" % (name, s.proc.returncode))
                return problems
            print("  %-16s %8d bytes taken by the door" % (name + ":", sent[name]))
        latencies.sort()
        print("  sysop key on the bar: %d presses, median %.0f ms, worst %.0f ms" %
              (len(latencies), 1000 * latencies[len(latencies) // 2], 1000 * latencies[-1]))
        # Quiet now. The door first works through what the line still holds
        # (its echo shows that); from its last echo the watchdog has three
        # emulated minutes to end the call.
        quiet_from = time.time()
        s.received.clear()
        last_echo = time.time()
        limit = INACTIVITY_SECONDS / args.rate + 10
        warned = False
        while s.proc.poll() is None and time.time() - last_echo < limit:
            before = s.rx_total
            s.pump(0.05, render=False)
            # The warning begins with a cursor-up, which no echo contains.
            warned = warned or WARNING_START in s.received
            if not warned and s.rx_total != before:
                last_echo = time.time()
        code = sl.wait_door(s.proc, time.time() + 5)
        end = time.time() + 5
        while not s.caller_eof and time.time() < end:
            s.pump(0.05)
        print("  quiet caller: backlog worked off in %.1fs, then the door ended after %.1fs"
              " with exit %s" % (last_echo - quiet_from, time.time() - last_echo, code))
        if time.time() - last_echo > limit:
            problems.append("inactivity: the door did not end within %.0fs of its last echo"
                            % limit)
        if b"Nobody home?" not in s.received:
            problems.append("inactivity: the board's TIMEOUT screen did not reach the caller")
        problems += end_problems(s, code, 0, "inactivity",
                                 ("timeLeft", "securityLevel"))
        if sl.user_field(s.board.node_file("PCEDOOR.DA1"), "securityLevel") != level:
            problems.append("securityLevel written back is not %d" % level)
        problems += rss_problems(s, "part one")
    finally:
        s.close(problems)
    return problems


def part_two(args, rng):
    print("part two: a caller who floods and never reads (TCP window full)")
    s = Session(args, rcvbuf=4096, rng=rng)
    problems = []
    try:
        if not s.wait(lambda: sl.cursor_to(*sl.FIELD_AT[0]) in s.received, 20):
            return ["the door never reached the first field"]
        stuck_since, started = None, time.time()
        limit = PATIENCE_SECONDS / args.rate + 10
        pressed = bar_at = None
        while s.proc.poll() is None and time.time() - started < limit + 30:
            took = s.pump(0.02, read_caller=False, out=b"a" * 4096)
            if took:
                stuck_since = None
            elif stuck_since is None:
                stuck_since = time.time()
            if stuck_since is not None and time.time() - stuck_since > limit:
                break
            if pressed is None and stuck_since is not None and time.time() - stuck_since > 1:
                s.press(F2)
                pressed = time.time()
            if pressed is not None and bar_at is None and s.level_shown():
                bar_at = time.time()
        code = sl.wait_door(s.proc, time.time() + 5)
        ended = time.time()
        print("  the line took %d bytes; the door ended %.1fs after it stopped taking any,"
              " exit %s" % (s.bytes_sent, ended - (stuck_since or ended), code))
        if stuck_since is None:
            problems.append("the line never filled")
        # Hot keys are served by the key wait; a door blocked on a full line
        # serves them only once the line takes bytes again or is given up.
        print("  F2 pressed while the line was full: %s" %
              ("bar shown after %.1fs" % (bar_at - pressed) if bar_at else
               "not served before the door gave the line up" if pressed else "not pressed"))
        problems += end_problems(s, code, sl.NO_CARRIER, "window full", ("timeLeft",))
        s.wait(lambda: "No carrier" in s.local.text(), 2)
        if "No carrier" not in s.local.text():
            problems.append("window full: no 'No carrier' line for the sysop")
        problems += rss_problems(s, "part two")
    finally:
        s.close(problems)
    return problems


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--seconds", type=float, default=60.0, help="length of the hostile part")
    p.add_argument("--rate", type=float, default=10.0, help="emulated clock rate")
    p.add_argument("--seed", type=int, default=int(time.time()))
    p.add_argument("--key-patience", type=float, default=1.0,
                   help="seconds a sysop key may take to show")
    args = p.parse_args()
    rng = random.Random(args.seed)
    print("seed %d, clock rate %g" % (args.seed, args.rate))
    problems = part_one(args, rng) + part_two(args, rng)
    sl.exit_with(problems)


if __name__ == "__main__":
    main()
