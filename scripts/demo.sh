#!/usr/bin/env bash
# Runs the door on the bundled demo board in this terminal, as the local
# caller of node 0. Works on a copy, so examples/board stays as it is.
#   scripts/demo.sh               a local session in this terminal
#   scripts/demo.sh --telnet PORT answer telnet callers on PORT (nodes 1-4)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
if [[ ! -x "$build/check/loresieve" || ! -x "$build/tools/gantry-board" ]]; then
  echo "building loresieve (once)..."
  (cd "$root" && cmake --preset default >/dev/null)
  if ! cmake --build "$build" -j"$(nproc)" --target loresieve gantry-board >/dev/null 2>&1; then
    cmake --build "$build" --target loresieve gantry-board  # show what failed
    exit 1
  fi
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$root/examples/board/." "$work/"
cd "$work/door"   # the door's own files: question files, screens, ANSWERS.TXT

if [[ "${1:-}" == "--telnet" ]]; then
  port="${2:?usage: scripts/demo.sh --telnet PORT}"
  "$build/tools/gantry-board" listen "$port" "$work/bbs" -- "$build/check/loresieve"
else
  "$build/tools/gantry-board" run "$work/bbs" -- "$build/check/loresieve" "$@"
  if [[ -f ANSWERS.TXT ]]; then
    echo "--- ANSWERS.TXT ---"
    cat ANSWERS.TXT
  fi
fi
