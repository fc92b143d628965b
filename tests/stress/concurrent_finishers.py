#!/usr/bin/python3
"""Many doors finishing the knowledge check at the same moment.

Each round starts DOORS doors (default 50) that share one door directory and
so one ANSWERS.TXT, spread over board directories of ten nodes each (the
node switch takes 0..9). Every caller answers all questions and types the
last answer; once every door waits for the last Enter, all callers press it
together, so all doors append their record at once, then write their node
files back.

Every round must give exactly one whole record per door in ANSWERS.TXT, none
interleaved, none lost, none twice; every door exit 0; every node file written
back with only the credits and the minutes changed.

  /usr/bin/python3 tests/stress/concurrent_finishers.py [--doors 50] [--rounds 3]

Prints the counts it saw; exits 1 on any violation."""
import argparse
import collections
import os
import random
import re
import select
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stresslib as sl  # noqa: E402

NODES_PER_BOARD = 10
ERROR_LINE = re.compile(rb"  [A-Z/]+ ERROR: [^\r\n]*")
MINUTES = 60


class Node:
    def __init__(self, board, number, index, rng):
        self.board, self.number, self.index = board, number, index
        self.name = b"FINISHER %03d" % index
        self.location = b"NODE %d OF %s" % (number, os.path.basename(board.bbs).encode())
        board.add_node(number, rng, name=self.name.decode(), location=self.location.decode(),
                       minutes=MINUTES)
        self.answers, self.last = sl.random_answers(rng)
        self.last += b" %03d" % index
        self.want = sl.answer_record(self.name, self.location, self.answers, self.last)


def run_round(round_no, args, rng):
    root = tempfile.mkdtemp(prefix="loresieve-finish-")
    door_dir = os.path.join(root, "door")
    shutil.copytree(os.path.join(sl.SOURCE, "examples", "board", "door"), door_dir)
    problems, nodes, boards = [], [], []
    for b in range((args.doors + NODES_PER_BOARD - 1) // NODES_PER_BOARD):
        board_root = os.path.join(root, "board%d" % b)
        os.makedirs(board_root)
        shutil.copytree(os.path.join(sl.SOURCE, "examples", "board", "bbs"),
                        os.path.join(board_root, "bbs"))
        board = sl.StressBoard(board_root, door_dir=door_dir)
        boards.append(board)
        for n in range(min(NODES_PER_BOARD, args.doors - len(nodes))):
            nodes.append(Node(board, n, len(nodes), rng))

    env = {"PC_CLOCK": "start=2026-12-22T10:00:00,rate=%g" % args.rate}
    doors, callers = [], []
    for node in nodes:
        caller_sock, door_sock = sl.line_pair("unix")
        doors.append(sl.start_door(node.board, node.number, door_sock.fileno(), env=env,
                                   cwd=door_dir))
        door_sock.close()
        callers.append(sl.Caller(caller_sock, sl.Dialogue(node.answers, node.last,
                                                          hold_last_enter=True)))
    started = time.time()
    deadline = started + args.timeout
    released_at = None
    live = list(callers)
    while live and time.time() < deadline:
        socks = [c.sock for c in live]
        r, _, _ = select.select(socks, [], [], 0.05)
        for c in live:
            if c.sock in r:
                c.pump(0)
        live = [c for c in live if not (c.dropped or c.door_closed)]
        if released_at is None and all(c.waiting_for_release() for c in callers):
            released_at = time.time()
            for c in callers:  # as close together as one loop can send them
                c.release()
    codes = [sl.wait_door(p, deadline + 5) for p in doors]
    for c in callers:
        c.close()
    if released_at is None:
        problems.append("not every door reached the last question in time")

    for node, code, p in zip(nodes, codes, doors):
        where = "node %d of %s" % (node.number, os.path.basename(node.board.root))
        if code != 0:
            problems.append("%s: exit code %s" % (where, code))
        if sl.group_alive(p.pid):
            problems.append("%s: a process is still running" % where)
        for problem in sl.node_file_problems(node.board, node.number):
            problems.append("%s: %s" % (where, problem))
        user = node.board.node_file("PCEDOOR.DA%d" % node.number)
        before = node.board.before["PCEDOOR.DA%d" % node.number]
        if (sl.user_field(user, "uploads") - sl.user_field(before, "uploads"),
                sl.user_field(user, "uploadBytes") - sl.user_field(before, "uploadBytes")) != \
                (sl.UPLOADS_BONUS, sl.UPLOAD_BYTES_BONUS):
            problems.append("%s: credits not given once" % where)

    log = boards[0].answers() or b""
    try:
        records = sl.parse_answers(log)
    except ValueError as e:
        records = []
        problems.append("ANSWERS.TXT: %s" % e)
    counts = collections.Counter(records)
    wanted = {n.want for n in nodes}
    lost = [n.index for n in nodes if counts[n.want] == 0]
    twice = [n.index for n in nodes if counts[n.want] > 1]
    strangers = [r for r in records if r not in wanted]
    if lost:
        problems.append("records lost: callers %s" % lost)
        for i in lost:  # what those callers were told
            m = ERROR_LINE.search(bytes(callers[i].seen))
            problems.append("caller %d saw: %s" % (i, m.group(0).decode("cp437").strip()
                                                   if m else "no error line"))
    if twice:
        problems.append("records written twice: callers %s" % twice)
    if strangers:
        problems.append("%d records that are no caller's" % len(strangers))
    finished = time.time() - (released_at or started)
    print("round %d: %d doors on %d boards, %d records of %d bytes, %d lost, %d twice, %d foreign,"
          " all ended %.1fs after the last Enter" % (round_no, len(nodes), len(boards),
                                                    len(records), len(log), len(lost),
                                                    len(twice), len(strangers), finished))
    for problem in problems:
        print("  " + problem)
    if problems and args.keep:
        print("  kept " + root)
    else:
        shutil.rmtree(root, ignore_errors=True)
    return problems


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--doors", type=int, default=50)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seed", type=int, default=int(time.time()))
    p.add_argument("--rate", type=float, default=1.0,
                   help="emulated clock rate (1: the log's two seconds of patience are real)")
    p.add_argument("--timeout", type=float, default=120.0, help="seconds a round may take")
    p.add_argument("--keep", action="store_true", help="keep the directories of failed rounds")
    args = p.parse_args()
    rng = random.Random(args.seed)
    print("seed %d: %d rounds of %d doors" % (args.seed, args.rounds, args.doors))
    bad = 0
    for r in range(args.rounds):
        bad += len(run_round(r + 1, args, rng))
    print("violations: %d" % bad)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
