#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)
# in build/fuzz and runs each one for a bounded time, starting from its seed corpus in
# fuzz/corpus/<target>/. The corpus is copied to a scratch directory first, so the
# repository stays untouched; the inputs of earlier failures in fuzz/regressions/<target>/ are
# replayed before fuzzing.
#
#   fuzz/run.sh [seconds per target (default 60)] [target ...]
#
# Exits non-zero on any crash, leak, time-out, sanitizer report or oracle failure; the input
# that caused it is kept in build/fuzz/artifacts/<target>/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: fuzz/run.sh [seconds per target] [target ...]" >&2
  exit 2
fi
build="${VOSTREL_FUZZ_BUILD_DIR:-$root/build/fuzz}"
jobs="$(nproc 2>/dev/null || echo 4)"

command -v clang++ >/dev/null || { echo "fuzz/run.sh: clang++ is required" >&2; exit 2; }

echo "== configuring the fuzz build in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DVOSTREL_BUILD_FUZZ=ON -DBUILD_TESTING=OFF -DVOSTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target vostrel_fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for candidate in fuzz_stream_readers fuzz_server_handler fuzz_client_handler; do
    [ -x "$build/fuzz/$candidate" ] && targets+=("$candidate")
  done
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/vostrel-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

failed=0
summary=()
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  if [ ! -x "$binary" ]; then
    echo "fuzz/run.sh: no target $target" >&2
    exit 2
  fi
  artifacts="$build/artifacts/$target"
  mkdir -p "$artifacts"
  flags=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256 -max_len=4096
         -print_final_stats=1 -artifact_prefix="$artifacts/")

  # Earlier failures first: each must now pass.
  regressions="$root/fuzz/regressions/$target"
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    echo "== $target: replaying $(ls "$regressions" | wc -l) regression input(s)"
    if ! timeout 300 "$binary" "${flags[@]}" "$regressions"/* >"$scratch/$target-regressions.log" 2>&1; then
      tail -n 60 "$scratch/$target-regressions.log"
      echo "== $target: a regression input fails"
      failed=1
      summary+=("$target: regression FAILED")
      continue
    fi
  fi

  corpus="$scratch/corpus-$target"
  mkdir -p "$corpus"
  if [ -d "$root/fuzz/corpus/$target" ]; then
    cp -r "$root/fuzz/corpus/$target/." "$corpus/"
  fi
  log="$scratch/$target.log"
  echo "== $target: fuzzing for $seconds s from $(ls "$corpus" | wc -l) seed(s)"
  status=0
  # The outer limit only catches a fuzzer that does not stop by itself.
  timeout "$((seconds + 120))" "$binary" "${flags[@]}" -max_total_time="$seconds" "$corpus" \
    >"$log" 2>&1 || status=$?
  executed="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  if [ "$status" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log"; then
    tail -n 80 "$log"
    echo "== $target: FAILED (status $status); inputs kept in $artifacts"
    failed=1
    summary+=("$target: FAILED after ${executed:-?} executions")
  else
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units)' "$log" || true
    summary+=("$target: ${executed:-?} executions, corpus $(ls "$corpus" | wc -l) inputs, no failure")
  fi
done

echo "== fuzzing summary"
printf '  %s\n' "${summary[@]}"
exit "$failed"
