"""Callers over telnet: gantry-board answers on a TCP port and runs one door
per caller on the next free node, with the NVT work done by the stand-in PC."""
import subprocess
import time
import unittest

from callers import WILL, Listener, TelnetCaller, free_port
from harness import DISPLAY_PATH, FIELDS, LAST_FIELD, LORESIEVE, Board, host_env


class TelnetListen(unittest.TestCase):
    def test_two_callers_get_nodes_one_and_two(self):
        board = Board()
        listener = Listener(board, calls=2, nodes=2, name="TELNET GUEST", display_path=DISPLAY_PATH)
        try:
            first, second = TelnetCaller(listener.port), TelnetCaller(listener.port)
            for caller in (first, second):
                caller.wait_for(lambda: caller.screen.at(5, 11, 4) == "GRP ", what="form")
            self.assertIn((WILL, 1), first.negotiated)  # the door echoes
            for (col, row) in FIELDS:
                first.wait_for(lambda: first.screen.cursor() == (col, row), what="field")
                first.type("x\xa0\r")  # 0xFF is doubled on the line and arrives as one byte
                first.wait_for(lambda: first.screen.at(col, row, 2) == "X\xa0", what="echo")
            first.wait_for(lambda: first.screen.cursor() == LAST_FIELD, what="last field")
            first.type("telnet\r")
            first.wait_for(lambda: "Press A Key" in first.screen.text(), what="key prompt")
            first.type(" ")
            first.wait_for(lambda: not first.pump(), timeout=10, what="hang-up by the board")
            second.sock.close()  # carrier lost on node 2
            text = listener.finish()
        finally:
            listener.close()
            board.cleanup()
        self.assertIn("node 1: door ended with exit code 0", text)
        self.assertIn("node 2: door ended with exit code 99", text)


class DoorListensItself(unittest.TestCase):
    """PC_COM1=tcp-listen:PORT,telnet: the stand-in PC's own modem line waits
    for one caller and hands the call to the door."""

    def test_caller_on_the_doors_own_listening_line(self):
        board = Board()
        board.create(node=1, remote=True, name="LISTEN CALLER", first_call="12-22-26")
        port = free_port()
        env = host_env()
        env.update({"PC_COM1": "tcp-listen:127.0.0.1:%d,telnet" % port, "PC_CONSOLE": "headless",
                    "PCEXPRESS": board.dos_path(board.bbs)})
        door = subprocess.Popen([LORESIEVE, "-N1"], cwd=board.door, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        try:
            caller = None
            for _ in range(100):
                try:
                    caller = TelnetCaller(port)
                    break
                except OSError:
                    time.sleep(0.05)
            self.assertIsNotNone(caller, "the door never answered")
            caller.wait_for(lambda: caller.screen.at(5, 11, 4) == "GRP ", what="form")
            for (col, row) in FIELDS:
                caller.wait_for(lambda: caller.screen.cursor() == (col, row), what="field")
                caller.type("ok\r")
            caller.wait_for(lambda: caller.screen.cursor() == LAST_FIELD, what="last field")
            caller.type("listening\r")
            caller.wait_for(lambda: "Press A Key" in caller.screen.text(), what="key prompt")
            caller.type(" ")
            self.assertEqual(door.wait(timeout=20), 0)
        finally:
            if door.poll() is None:
                door.kill()
                door.wait()
        self.assertIn(b"=> Got the number from....LISTENING\r\n",
                      board.read("door", "ANSWERS.TXT"))
        board.cleanup()


if __name__ == "__main__":
    unittest.main()
