#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs them from the
# corpora kept in fuzz/corpus/. New inputs a run finds go to a scratch corpus
# in build-fuzz/, never into the repository; --merge minimises what was
# found into fuzz/corpus/<target> (libFuzzer -merge=1 into a fresh directory).
#   scripts/fuzz.sh                       every target, 10 million runs each
#   scripts/fuzz.sh --seconds 3           every target, a few seconds each
#   scripts/fuzz.sh --jobs 6 ansi_fuzz    10 million runs shared by 6 processes
#   scripts/fuzz.sh --runs 1000000 --merge nodefile_fuzz
# A crash, a leak, a sanitizer report or a run that hangs fails the script
# and leaves the input in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10000000
seconds=""
jobs=1
merge=0
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --merge) merge=1; shift ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done

cmake --preset fuzz >/dev/null
cmake --build build-fuzz -j8 >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for t in build-fuzz/fuzz/*_fuzz; do targets+=("$(basename "$t")"); done
fi

# UBSan reports are findings too: stop at the first one, as ASan does.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
artifacts=build-fuzz/artifacts
mkdir -p "$artifacts" build-fuzz/logs
status=0

if [[ -n "$seconds" ]]; then
  limit=(-max_total_time="$seconds")
else
  limit=(-runs=$(((runs + jobs - 1) / jobs)))
fi
common=(-max_len=4096 -timeout=30 -rss_limit_mb=2048 -print_final_stats=1)

for t in "${targets[@]}"; do
  bin="build-fuzz/fuzz/$t"
  seed="fuzz/corpus/$t"
  work="build-fuzz/corpus/$t"
  mkdir -p "$seed" "$work"
  start=$(date +%s)
  pids=()
  for ((j = 1; j <= jobs; ++j)); do
    "$bin" "${limit[@]}" "${common[@]}" -seed="$j" -artifact_prefix="$artifacts/$t-" \
      "$work" "$seed" >"build-fuzz/logs/$t.$j.log" 2>&1 &
    pids+=($!)
  done
  failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  elapsed=$(($(date +%s) - start))
  total=0
  for ((j = 1; j <= jobs; ++j)); do
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/logs/$t.$j.log" | tail -1)
    total=$((total + ${n:-0}))
  done
  echo "== $t: $total runs in ${elapsed} s ($jobs job(s))"
  if ((failed)) || compgen -G "$artifacts/$t-*" >/dev/null; then
    grep -hE '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' build-fuzz/logs/"$t".*.log | head -5 || true
    echo "fuzz target $t found a fault: see $artifacts/ and build-fuzz/logs/$t.*.log" >&2
    status=1
    continue
  fi
  if ((merge)); then
    fresh=$(mktemp -d build-fuzz/merge-XXXXXX)
    "$bin" -merge=1 "${common[@]}" "$fresh" "$seed" "$work" >"build-fuzz/logs/$t.merge.log" 2>&1
    chmod 755 "$fresh"
    rm -rf "$seed"
    mv "$fresh" "$seed"
    echo "   corpus: $(find "$seed" -type f | wc -l) inputs," \
      "$(find "$seed" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }') bytes"
  fi
done
exit $status
