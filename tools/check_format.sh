#!/usr/bin/env bash
# Format check: clang-format 14 in dry-run mode over every tracked C++ file. Prints each
# difference and exits non-zero when any file is not formatted as .clang-format says.
# Fix with: clang-format -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."
format="$(command -v clang-format-14 || command -v clang-format || true)"
if [ -z "$format" ]; then
  echo "tools/check_format.sh: clang-format (14) is required" >&2
  exit 2
fi
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
"$format" --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files as .clang-format says"
