#!/usr/bin/env bash
# Format and static checks; exits non-zero on any finding.
#
# 1. clang-format --dry-run -Werror over the C++ files of src/, tests/,
#    tools/ and bench/ (style: .clang-format).
# 2. clang-tidy over src/ (checks: .clang-tidy), with the compile commands
#    of the test build: run `cmake --preset test` first (scripts/test.sh does).
#
# clang-tidy 16 is used because 14, Debian's default, cannot read
# libstdc++ 12's std::expected, which every layer uses. The compile commands
# are GCC's, so they are handed over adjusted: clang 16 spells the standard
# c++2b and reports a concepts level below the one that header checks for;
# GCC's own warning switch is unknown to it; and compiler warnings are left
# out (-Werror), so that only the checks of .clang-tidy count.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
jobs=${LINT_JOBS:-2}
status=0

mapfile -t cxx_files < <(find src tests tools bench -name node_modules -prune -o \
  -type f \( -name '*.cpp' -o -name '*.hpp' \) -print | sort)
if ! clang-format --dry-run -Werror "${cxx_files[@]}"; then
  echo "lint.sh: clang-format found files to reformat (clang-format -i <file>)" >&2
  status=1
fi

commands=build/test/compile_commands.json
if [[ ! -f $commands ]]; then
  echo "lint.sh: $commands is missing; run cmake --preset test first" >&2
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed -e 's/-std=c++23/-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L/g' \
  -e 's/ -Wno-maybe-uninitialized//g' -e 's/ -Werror//g' \
  "$commands" >"$tmp/compile_commands.json"
if ! run-clang-tidy-16 -quiet -j "$jobs" -p "$tmp" "^$root/src/" >"$tmp/tidy.log" 2>&1; then
  # Only the findings and compiler errors, not the progress lines.
  grep -E '(warning|error):' "$tmp/tidy.log" | sort -u >&2 || cat "$tmp/tidy.log" >&2
  echo "lint.sh: clang-tidy found problems" >&2
  status=1
fi
exit "$status"
