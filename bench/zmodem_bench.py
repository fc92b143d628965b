"""ZMODEM send benchmark (figures, not a test): runs build/bench/zmodem_bench,
which sends the same file to lrzsz's rz over a socketpair with lrzsz's sz as
the reference and with the door's sender through the UART and the FOSSIL
driver, and prints throughput and processor time per byte side by side."""
import os
import subprocess
import sys

BUILD = os.environ.get("GANTRY_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
PROGRAM = os.path.join(BUILD, "bench", "zmodem_bench")

if __name__ == "__main__":
    mib = sys.argv[1] if len(sys.argv) > 1 else "64"
    sys.exit(subprocess.call([PROGRAM, mib], timeout=600))
