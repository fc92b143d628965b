#!/usr/bin/env bash
# Runs every benchmark and prints its figures beside the reference measured
# in the same run. Figures, not pass/fail: nothing here is a test.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" >/dev/null
export GANTRY_BUILD="$PWD/build"

echo "== local output through the ANSI emulation (headless) vs memcpy"
build/bench/ansi_bench
echo
echo "== the door with a loopback caller"
/usr/bin/python3 bench/remote_bench.py
for extra in bench/zmodem_bench.py bench/scale.py tests/stress/scale.py; do
  if [[ -f "$extra" ]]; then
    echo
    echo "== $(basename "$extra" .py)"
    /usr/bin/python3 "$extra"
  fi
done
