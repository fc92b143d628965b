#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs every test; this
# is what CI runs (.ci/run). The builds made here treat warnings as errors.
#   scripts/test.sh            optimised build and tests, a few seconds of
#                              every fuzz target, then the ASan+UBSan build's
#                              unit and end-to-end tests
#   scripts/test.sh --no-asan  the same without the sanitizer build
#   scripts/test.sh --help     this text
set -euo pipefail
cd "$(dirname "$0")/.."

asan=1
while (($#)); do
  case "$1" in
    --no-asan) asan=0; shift ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown argument $1 (see scripts/test.sh --help)" >&2; exit 2 ;;
  esac
done

as_root() {
  if ((EUID == 0)); then "$@"; else sudo "$@"; fi
}
updated=0
install_missing() {
  local need=() pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  done
  ((${#need[@]})) || return 0
  if ((!updated)); then
    as_root apt-get update -qq
    updated=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
}

install_missing build-essential cmake libgtest-dev libgmock-dev python3 python3-pyte lrzsz socat telnet clang \
  libboost-dev chromium chromium-driver python3-selenium fonts-dejavu-core
# The fuzzers link clang's own runtime, packaged per clang release.
clang_major=$(clang -dumpversion | cut -d. -f1)
install_missing "libclang-rt-$clang_major-dev"

# Warnings fail the build here, where the compiler is the one this tree is
# kept clean with; a hand build with another compiler reports them and goes on.
werror=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
started=$SECONDS
stage() { printf '== %s (%d s so far)\n' "$1" $((SECONDS - started)); }

stage "optimised build"
cmake --preset default "${werror[@]}" >/dev/null
cmake --build --preset default -j"$(nproc)"
stage "fuzz targets, a few seconds each (scripts/fuzz.sh alone runs them long)"
cmake --preset fuzz "${werror[@]}" >/dev/null
scripts/fuzz.sh --seconds 3
stage "unit and end-to-end tests"
ctest --preset default -j"$(nproc)"
if ((asan)); then
  stage "ASan+UBSan build"
  cmake --preset asan "${werror[@]}" >/dev/null
  cmake --build --preset asan -j"$(nproc)"
  stage "unit and end-to-end tests under ASan+UBSan"
  ctest --preset asan -j"$(nproc)"
fi
stage "done"
