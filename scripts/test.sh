#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for pkg in build-essential cmake libgtest-dev libgmock-dev python3 python3-pyte lrzsz socat telnet clang libclang-rt-14-dev \
           libboost-dev chromium chromium-driver python3-selenium fonts-dejavu-core; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}"
fi

cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"
# A few seconds of every fuzz target; scripts/fuzz.sh alone runs them long.
scripts/fuzz.sh --seconds 3
# A test that fails is run once more before it counts: the interop tests
# race a real rz and real sockets against a fully loaded machine.
ctest --preset default -j"$(nproc)" --repeat until-pass:2
