#!/usr/bin/env bash
# Runs every benchmark and prints its figures beside the reference measured
# in the same run. Figures, not pass/fail: nothing here is a test.
#   bench/run_all.sh               every benchmark
#   bench/run_all.sh --callgrind   then instructions per payload byte of each
#                                  output path, counted by callgrind (valgrind
#                                  from Debian; bench/callgrind.py says how)
#   bench/run_all.sh --help        this text
set -euo pipefail
cd "$(dirname "$0")/.."

callgrind=0
while (($#)); do
  case "$1" in
    --callgrind) callgrind=1; shift ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run_all.sh: unknown argument $1 (see bench/run_all.sh --help)" >&2; exit 2 ;;
  esac
done
if ((callgrind)) && ! command -v valgrind >/dev/null; then
  echo "run_all.sh: --callgrind needs valgrind (apt-get install valgrind)" >&2
  exit 2
fi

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
if ((callgrind)); then
  echo
  echo "== instructions per byte (callgrind)"
  /usr/bin/python3 bench/callgrind.py
fi
