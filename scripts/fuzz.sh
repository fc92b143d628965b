#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs them over the
# corpora kept in fuzz/corpus/, which grow as the fuzzer finds new paths.
#   scripts/fuzz.sh                      every target, 10 million runs each
#   scripts/fuzz.sh --seconds 3          every target, a few seconds each
#   scripts/fuzz.sh --seconds 60 ansi_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
limit=(-runs=10000000)
if [[ "${1:-}" == "--seconds" ]]; then
  limit=(-max_total_time="$2")
  shift 2
fi
cmake --preset fuzz >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
  for t in build-fuzz/fuzz/*_fuzz; do targets+=("$(basename "$t")"); done
fi
for t in "${targets[@]}"; do
  mkdir -p "fuzz/corpus/$t"
  echo "== $t"
  "build-fuzz/fuzz/$t" "${limit[@]}" -max_len=4096 -print_final_stats=0 "fuzz/corpus/$t" 2>&1 \
    | grep -E '^(Done|==[0-9]+==ERROR|SUMMARY)' || true
  # A crash leaves crash-* or leak-* files; fail loudly so CI sees it.
  if compgen -G "crash-*" >/dev/null || compgen -G "leak-*" >/dev/null || compgen -G "timeout-*" >/dev/null; then
    echo "fuzz target $t found a fault: see the crash-/leak-/timeout- files" >&2
    exit 1
  fi
done
