#!/usr/bin/env bash
# Format and static checks; exits non-zero on any finding.
#
# 1. clang-format --dry-run -Werror over the C++ files of src/, tests/,
#    tools/ and bench/ (style: .clang-format).
# 2. clang-tidy over src/ (checks: .clang-tidy, naming included), with the
#    compile commands of the test build: run `cmake --preset test` first
#    (scripts/test.sh does).
# 3. Clang's thread-safety analysis over src/ (clang++ -fsyntax-only
#    -Wthread-safety -Werror): the lock rules written as GUARDED_BY, REQUIRES
#    and EXCLUDES (src/common/thread_annotations.hpp) are checked, not trusted.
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
# The analysis needs only the include paths and definitions of each file's
# compile command; every other warning is left to the build.
python3 - "$tmp/compile_commands.json" "$root/src/" >"$tmp/safety.cmds" <<'PY'
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    if not entry["file"].startswith(sys.argv[2]):
        continue
    args = shlex.split(entry["command"])
    keep = [a for a in args[1:] if a.startswith(("-I", "-D", "-U", "-std=", "-isystem"))]
    cmd = ["clang++-16", "-fsyntax-only", "-Wno-everything", "-Wthread-safety",
           "-Wthread-safety-beta", "-Werror"] + keep + [entry["file"]]
    print("cd " + shlex.quote(entry["directory"]) + " && " + shlex.join(cmd))
PY
if ! xargs -P "$jobs" -d '\n' -I{} bash -c '{}' <"$tmp/safety.cmds" >"$tmp/safety.log" 2>&1; then
  grep -E '(warning|error):' "$tmp/safety.log" | sort -u >&2 || cat "$tmp/safety.log" >&2
  echo "lint.sh: the thread-safety analysis found problems" >&2
  status=1
fi
exit "$status"
