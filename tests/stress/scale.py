#!/usr/bin/python3
"""Many doors at once on one machine, all idle at the first question.

Starts DOORS doors (default 200), each on its own node (board directories of
ten nodes, one shared door directory) with a caller on a socketpair, waits
until every door waits in the first field, lets them settle, then measures
over --window seconds: each door's resident memory (VmRSS, and Pss, its
proportional share of the pages the doors share), the CPU all of them use
together (from /proc/PID/schedstat, nanoseconds), and their wake-ups
(context switches). Then every caller hangs up and every door must
end with 99.

Limits: every door below 8 MB resident; all idle doors together below 1% of
one core.

  /usr/bin/python3 tests/stress/scale.py [--doors 200] [--window 61]

Prints the figures; exits 1 when a limit is broken or a door misbehaves."""
import argparse
import os
import random
import select
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stresslib as sl  # noqa: E402

NODES_PER_BOARD = 10
RSS_LIMIT_KB = 8 * 1024
CPU_LIMIT_PERCENT = 1.0


def cpu_ns(pid):
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0])
    except OSError:
        return None


def status_fields(pid, names, table="status"):
    found = {}
    try:
        with open("/proc/%d/%s" % (pid, table)) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in names:
                    found[key] = int(value.split()[0])
    except OSError:
        pass
    return found


def switches(pid):
    f = status_fields(pid, ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"))
    return sum(f.values()) if f else None


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--doors", type=int, default=200)
    p.add_argument("--window", type=float, default=61.0,
                   help="seconds of idle measured (over a minute, so the watchdog's look at\n"
                        "each new minute is in it)")
    p.add_argument("--settle", type=float, default=3.0, help="seconds idle before measuring")
    p.add_argument("--timeout", type=float, default=120.0, help="seconds to get all doors up")
    args = p.parse_args()
    rng = random.Random(1)
    root = tempfile.mkdtemp(prefix="loresieve-scale-")
    door_dir = os.path.join(root, "door")
    shutil.copytree(os.path.join(sl.SOURCE, "examples", "board", "door"), door_dir)
    problems, doors, callers = [], [], []
    try:
        for i in range(args.doors):
            if i % NODES_PER_BOARD == 0:
                board_root = os.path.join(root, "board%d" % (i // NODES_PER_BOARD))
                os.makedirs(board_root)
                shutil.copytree(os.path.join(sl.SOURCE, "examples", "board", "bbs"),
                                os.path.join(board_root, "bbs"))
                board = sl.StressBoard(board_root, door_dir=door_dir)
            node = i % NODES_PER_BOARD
            board.add_node(node, rng, name="SCALE CALLER %d" % i)
            caller_sock, door_sock = sl.line_pair("unix")
            doors.append(sl.start_door(board, node, door_sock.fileno(), cwd=door_dir))
            door_sock.close()
            answers, last = sl.random_answers(rng)
            callers.append(sl.Caller(caller_sock, sl.Dialogue(answers, last)))
        started = time.time()
        first_field = sl.cursor_to(*sl.FIELD_AT[0])
        # Callers type nothing: the dialogue's first step is cut off here.
        for c in callers:
            c.dialogue.steps = []
        waiting = list(callers)
        while waiting and time.time() - started < args.timeout:
            r, _, _ = select.select([c.sock for c in waiting], [], [], 0.1)
            for c in waiting:
                if c.sock in r:
                    c.pump(0)
            waiting = [c for c in waiting if first_field not in c.seen and not c.door_closed]
        up = sum(1 for c in callers if first_field in c.seen)
        print("%d doors started, %d at the first question after %.1fs" %
              (len(doors), up, time.time() - started))
        if up != len(doors):
            problems.append("%d doors never reached the first question" % (len(doors) - up))
        time.sleep(args.settle)
        for c in callers:  # whatever the fields' drawing left in the sockets
            c.pump(0)

        pids = [d.pid for d in doors]
        cpu0 = {pid: cpu_ns(pid) for pid in pids}
        sw0 = {pid: switches(pid) for pid in pids}
        t0 = time.time()
        time.sleep(args.window)
        t1 = time.time()
        cpu1 = {pid: cpu_ns(pid) for pid in pids}
        sw1 = {pid: switches(pid) for pid in pids}
        rss = [status_fields(pid, ("VmRSS",)).get("VmRSS", 0) for pid in pids]
        # The doors share their code pages; the proportional share is what
        # one more door costs the machine.
        pss = [status_fields(pid, ("Pss",), "smaps_rollup").get("Pss", 0) for pid in pids]
        used = sum(cpu1[pid] - cpu0[pid] for pid in pids
                   if cpu0[pid] is not None and cpu1[pid] is not None)
        percent = 100.0 * used / 1e9 / (t1 - t0)
        wakeups = sum(sw1[pid] - sw0[pid] for pid in pids
                      if sw0[pid] is not None and sw1[pid] is not None)
        print("resident memory per door: min %d kB, median %d kB, max %d kB (limit %d kB)" %
              (min(rss), statistics.median(rss), max(rss), RSS_LIMIT_KB))
        print("proportional share per door (Pss): median %d kB" % statistics.median(pss))
        print("all %d idle doors together: %.3f%% of one core over %.1fs (limit %.1f%%), "
              "%.1f wake-ups a second per door" %
              (len(pids), percent, t1 - t0, CPU_LIMIT_PERCENT,
               wakeups / (t1 - t0) / max(1, len(pids))))
        over = [i for i, kb in enumerate(rss) if kb >= RSS_LIMIT_KB or kb == 0]
        if over:
            problems.append("%d doors at or above %d kB (or gone)" % (len(over), RSS_LIMIT_KB))
        if percent >= CPU_LIMIT_PERCENT:
            problems.append("idle doors use %.3f%% of one core" % percent)

        for c in callers:
            c.drop()
        deadline = time.time() + 30
        codes = [sl.wait_door(d, deadline) for d in doors]
        wrong = [c for c in codes if c != sl.NO_CARRIER]
        print("callers hung up: %d doors ended with 99, %d otherwise" %
              (len(codes) - len(wrong), len(wrong)))
        if wrong:
            problems.append("exit codes after hang-up: %s" % sorted(set(map(str, wrong))))
        if any(sl.group_alive(d.pid) for d in doors):
            problems.append("door processes left running")
    finally:
        for d in doors:
            if d.poll() is None:
                sl.kill_group(d)
        shutil.rmtree(root, ignore_errors=True)
    sl.exit_with(problems)


if __name__ == "__main__":
    main()
