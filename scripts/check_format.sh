#!/usr/bin/env bash
# Checks (or, with --fix, rewrites) our C++ sources against .clang-format.
# Only tracked files are looked at: build folders and fetched packages are
# never ours to format.
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null; then
  echo "clang-format is missing: scripts/install-deps.sh installs it" >&2
  exit 1
fi

mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h' '*.hpp' ':!:web-interface/**')
if [[ ${1:-} == --fix ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$formatter" -i
  exit 0
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$formatter" --dry-run --Werror 2>"$report"; then
  grep -m 20 'error:' "$report" >&2 || true
  echo "Some files differ from .clang-format: run \`make format\`" >&2
  exit 1
fi
