#!/usr/bin/env bash
# clang-tidy 14 with the project's checks (.clang-tidy, tests/.clang-tidy) over every file of
# a build's compilation database: the libraries, the programs, the tests and the benchmark.
# Needs a configured and built tree (the default preset's, unless one is named):
#
#   tools/check_tidy.sh [build dir (default build/default)] [--no-tests]
#
# --no-tests leaves out the tests' own files (tests/), as CI does to keep its time on a small
# machine; run it without before a commit.
#
# Exits non-zero on any finding; about 2.5 CPU-minutes, spread over every core.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
only=()
code_dirs="$(pwd)/(support|transport|messages|reliable|chat|hub|term|bench|fuzz)/"
if [ "${2:-}" = "--no-tests" ]; then
  # run-clang-tidy takes regular expressions of the files to check.
  only=("^$code_dirs")
fi
tidy="$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)"
if [ -z "$tidy" ]; then
  echo "tools/check_tidy.sh: run-clang-tidy (clang-tidy 14) is required" >&2
  exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tools/check_tidy.sh: no $build/compile_commands.json; configure and build first" >&2
  exit 2
fi
log="$(mktemp "${TMPDIR:-/tmp}/vostrel-tidy.XXXXXX")"
trap 'rm -f "$log"' EXIT
status=0
"$tidy" -p "$build" -j "$(nproc 2>/dev/null || echo 2)" -quiet "${only[@]}" >"$log" 2>&1 ||
  status=$?
if [ "$status" -ne 0 ]; then
  grep -E -A3 '(warning|error):' "$log" || tail -n 40 "$log"
  echo "tidy: findings above (exit status $status)"
  exit 1
fi
if [ ${#only[@]} -gt 0 ]; then
  echo "tidy: $(grep -c -E "\"file\": \"$code_dirs" "$build/compile_commands.json") files (tests left out), no finding"
else
  echo "tidy: $(grep -c '"file"' "$build/compile_commands.json") files, no finding"
fi
