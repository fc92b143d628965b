#!/usr/bin/env bash
# Runs the door on the bundled demo board, on a copy, so examples/board stays
# as it is.
set -euo pipefail

usage() {
  cat <<'TEXT'
usage: scripts/demo.sh [--telnet PORT] [--web PORT] [DOOR SWITCHES]
  (nothing)        take the check on the demo board in this terminal, as the
                   local caller of node 0; ANSWERS.TXT is shown afterwards
  --telnet PORT    answer telnet callers on PORT (nodes 1-4) until Ctrl-C
  --web PORT       also serve callers in a browser: open http://localhost:PORT
                   (telnet callers then on 2323 unless --telnet says otherwise)
  DOOR SWITCHES    passed to the door in a local session (-Q, -T, -A, ...)
  --help, -h       this text
TEXT
}

telnet_port=""
web_port=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --telnet|--web)
      if [[ ! "${2:-}" =~ ^[0-9]+$ ]] || (( 10#$2 < 1 || 10#$2 > 65535 )); then
        echo "scripts/demo.sh: $1 wants one port number from 1 to 65535" >&2
        usage >&2
        exit 2
      fi
      if [[ "$1" == --telnet ]]; then telnet_port="$2"; else web_port="$2"; fi
      shift 2 ;;
    --*) echo "scripts/demo.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) break ;;
  esac
done
if [[ ( -n "$telnet_port" || -n "$web_port" ) && $# -gt 0 ]]; then
  echo "scripts/demo.sh: door switches are for a local session only" >&2
  usage >&2
  exit 2
fi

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

if [[ -n "$web_port" ]]; then
  "$build/tools/gantry-board" listen "${telnet_port:-2323}" "$work/bbs" --web "$web_port" \
    -- "$build/check/loresieve"
elif [[ -n "$telnet_port" ]]; then
  # The demo board's chat, lockout and time-out screens, seen from the door's directory.
  "$build/tools/gantry-board" listen "$telnet_port" "$work/bbs" --display-path '..\BBS\DISPLAY\' \
    -- "$build/check/loresieve"
else
  "$build/tools/gantry-board" run "$work/bbs" -- "$build/check/loresieve" "$@"
  if [[ -f ANSWERS.TXT ]]; then
    echo "--- ANSWERS.TXT ---"
    cat ANSWERS.TXT
  fi
fi
