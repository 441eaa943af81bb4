#!/usr/bin/env bash
# clang-tidy 14 with the project's checks (.clang-tidy, tests/.clang-tidy) over every file of
# a build's compilation database: the libraries, the programs, the tests and the benchmark.
# Needs a configured and built tree (the default preset's, unless one is named):
#
#   tools/check_tidy.sh [build dir (default build/default)]
#
# Exits non-zero on any finding; about 2.5 CPU-minutes, spread over every core.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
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
"$tidy" -p "$build" -j "$(nproc 2>/dev/null || echo 2)" -quiet >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  grep -E -A3 '(warning|error):' "$log" || tail -n 40 "$log"
  echo "tidy: findings above (exit status $status)"
  exit 1
fi
echo "tidy: $(grep -c '"file"' "$build/compile_commands.json") files, no finding"
