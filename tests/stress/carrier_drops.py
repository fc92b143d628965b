#!/usr/bin/python3
"""Carrier drops at random points of the knowledge check.

Runs many checks at once, each with a caller on a real socket (a unix
socketpair or a loopback TCP connection, with or without telnet) who answers
the questions as they appear and drops the line after a random number of
dialogue bytes, counted both ways, or never. The drop is a close, a shutdown
or (TCP) a reset.

Every run must end with 99 (or 0 when the dialogue was done) before its
deadline, leave no process behind, write back the node files changed only in
uploads, uploadBytes and timeLeft (credits only after a finished check), and
leave ANSWERS.TXT absent or holding exactly the caller's whole record.

  /usr/bin/python3 tests/stress/carrier_drops.py [--runs 1000] [--jobs N] [--seed S]

Prints the counts it saw; exits 1 on any violation."""
import argparse
import collections
import concurrent.futures
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stresslib as sl  # noqa: E402

MINUTES = 60


def phase_of(caller):
    if caller.bytes == 0:
        return "before any byte"
    names = ["before answer 1"] + ["after answer %d" % (i + 1) for i in range(6)] + [
        "after the last answer", "after the final key"]
    if caller.drop_at is None:
        return "never"
    return names[min(caller.sent_steps, len(names) - 1)]


def expected_clock(rate, seconds):
    """Minutes of the emulated clock that may pass in `seconds` of real time."""
    return int(seconds * rate / 60) + 1


def one_run(index, seed, args, total_bytes):
    rng = random.Random(seed)
    board = sl.StressBoard()
    problems = []
    info = {"index": index, "seed": seed}
    try:
        name = b"CALLER %04d" % index
        location = b"TOWN %d" % rng.randrange(1000)
        board.add_node(1, rng, name=name.decode(), location=location.decode(), minutes=MINUTES)
        answers, last = sl.random_answers(rng)
        kind = rng.choice(["unix", "tcp"])
        how = rng.choice(["close", "shutdown"] + (["reset"] if kind == "tcp" else []))
        telnet = rng.random() < 0.5
        drop_at = None if total_bytes is None or rng.random() < args.never else \
            rng.randrange(0, total_bytes)
        info.update(kind=kind, how=how, telnet=telnet, drop_at=drop_at)
        caller_sock, door_sock = sl.line_pair(kind)
        log = open(os.path.join(board.root, "door.log"), "wb")
        started = time.time()
        proc = sl.start_door(board, 1, door_sock.fileno(), telnet=telnet, log=log,
                             env={"PC_CLOCK": "start=2026-12-22T10:00:00,rate=%g" % args.rate})
        door_sock.close()
        log.close()
        caller = sl.Caller(caller_sock, sl.Dialogue(answers, last), drop_at, how)
        deadline = started + args.timeout
        while time.time() < deadline and proc.poll() is None and caller.pump(0.05):
            pass
        code = sl.wait_door(proc, deadline)
        # A door that ended by itself still closes its end; read it out.
        while caller.pump(0.01):
            pass
        caller.close()
        elapsed = time.time() - started
        info.update(code=code, phase=phase_of(caller), bytes=caller.bytes,
                    dropped=caller.dropped and drop_at is not None and caller.bytes >= drop_at)
        if code is None:
            problems.append("the door did not end within %gs (killed)" % args.timeout)
        elif code not in (0, sl.NO_CARRIER):
            problems.append("exit code %d" % code)
        if sl.group_alive(proc.pid):
            problems.append("a process of the door's group is still running")
        if drop_at is None and code != 0:
            problems.append("a caller who never dropped got exit code %s" % code)
        problems += sl.node_file_problems(board, 1)
        user = board.node_file("PCEDOOR.DA1")
        before = board.before["PCEDOOR.DA1"]
        credited = (sl.user_field(user, "uploads") - sl.user_field(before, "uploads"),
                    sl.user_field(user, "uploadBytes") - sl.user_field(before, "uploadBytes"))
        if code == 0 and credited != (sl.UPLOADS_BONUS, sl.UPLOAD_BYTES_BONUS):
            problems.append("finished check credited %r" % (credited,))
        if code == sl.NO_CARRIER and credited != (0, 0):
            problems.append("lost caller credited %r" % (credited,))
        used = MINUTES - sl.user_field(user, "timeLeft")
        if not 0 <= used <= expected_clock(args.rate, elapsed):
            problems.append("timeLeft %d after %.1fs" % (MINUTES - used, elapsed))
        log_bytes = board.answers()
        info["record"] = bool(log_bytes)
        if log_bytes:
            try:
                records = sl.parse_answers(log_bytes)
            except ValueError as e:
                records = None
                problems.append("ANSWERS.TXT: %s" % e)
            want = sl.answer_record(name, location, answers, last)
            if records is not None and records != [want]:
                problems.append("ANSWERS.TXT holds %d records, not this caller's one"
                                % len(records))
            if caller.sent_steps < 7:
                problems.append("a record without the last answer sent")
        elif code == 0:
            problems.append("exit 0 but no record in ANSWERS.TXT")
        if problems and args.keep:
            info["kept"] = board.root
            with open(os.path.join(board.root, "door.log"), "rb") as f:
                info["log"] = f.read()[-600:]
    except Exception as e:  # a fault of this script is a failed run too
        problems.append("stress script: %r" % e)
    finally:
        if not (problems and args.keep):
            board.cleanup()
    info["problems"] = problems
    return info


def calibrate(args):
    """Dialogue bytes of one whole check, so drops spread over all of it."""
    info = one_run(-1, args.seed, args, None)
    if info["problems"] or info["code"] != 0:
        print("the undisturbed check failed:", info["problems"], "exit", info.get("code"))
        sys.exit(1)
    return info["bytes"]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--runs", type=int, default=1000)
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    p.add_argument("--seed", type=int, default=int(time.time()))
    p.add_argument("--rate", type=float, default=10.0,
                   help="emulated clock rate: the fades take 1/RATE of their time")
    p.add_argument("--timeout", type=float, default=60.0, help="seconds a run may take")
    p.add_argument("--never", type=float, default=0.05, help="share of callers who never drop")
    p.add_argument("--keep", action="store_true", help="keep the directories of failed runs")
    args = p.parse_args()
    total = calibrate(args)
    print("seed %d: %d runs, %d at a time; a whole dialogue is %d bytes" %
          (args.seed, args.runs, args.jobs, total))
    master = random.Random(args.seed)
    seeds = [master.randrange(1 << 30) for _ in range(args.runs)]
    results, lock, done = [], threading.Lock(), [0]
    started = time.time()

    def run(i):
        info = one_run(i, seeds[i], args, total)
        with lock:
            results.append(info)
            done[0] += 1
            if info["problems"]:
                print("run %d (seed %d): %s" % (i, seeds[i], "; ".join(info["problems"])),
                      {k: info.get(k) for k in ("kind", "how", "telnet", "drop_at", "code",
                                                 "phase", "kept")}, flush=True)
            elif done[0] % 100 == 0:
                print("  %d runs done" % done[0], flush=True)

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        list(pool.map(run, range(args.runs)))

    codes = collections.Counter(r.get("code") for r in results)
    phases = collections.Counter(r.get("phase") for r in results)
    ways = collections.Counter("%s/%s%s" % (r.get("kind"), r.get("how"),
                                            "/telnet" if r.get("telnet") else "")
                               for r in results)
    bad = [r for r in results if r["problems"]]
    print("runs: %d in %.0fs" % (len(results), time.time() - started))
    print("exit codes: " + ", ".join("%s: %d" % kv for kv in sorted(codes.items(), key=str)))
    print("dropped in: " + ", ".join("%s: %d" % kv for kv in sorted(phases.items())))
    print("lines: " + ", ".join("%s: %d" % kv for kv in sorted(ways.items())))
    print("never dropped: %d; records written: %d" %
          (sum(1 for r in results if r.get("drop_at") is None),
           sum(1 for r in results if r.get("record"))))
    print("violations: %d" % len(bad))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
