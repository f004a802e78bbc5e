#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over every translation unit of
# src/, using the compile commands of a configured build: tidy.sh [build dir].
# clang 16 parses the tree in its C++2b mode; it implements what the standard
# library's <expected> needs but reports an older concepts level, so that
# level is raised as for the fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
# The compile commands go without gcc's precompiled header (clang reads every
# header of each unit as written) and without gcc-only options.
db=$(mktemp -d)
mapfile -t units < <(python3 -c '
import json, re, sys
cmds = json.load(open(sys.argv[1]))
for c in cmds:
    c["command"] = re.sub(r" -include \S*cmake_pch\.hxx| -Winvalid-pch| -fno-var-tracking-assignments", "", c["command"])
json.dump(cmds, open(sys.argv[3] + "/compile_commands.json", "w"))
for c in cmds:
    if c["file"].startswith(sys.argv[2] + "/src/"):
        print(c["file"])
' "$build/compile_commands.json" "$root" "$db" | sort -u)
log=$(mktemp)
status=0
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy-16 -p "$db" --quiet \
  --extra-arg=-std=c++2b --extra-arg=-D__cpp_concepts=202002L \
  --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error >"$log" 2>&1 || status=$?
grep -v -e 'warnings\? generated' -e 'macro redefined' -e 'previous definition is here' "$log" || true
rm -rf "$log" "$db"
echo "clang-tidy: ${#units[@]} files, $([[ $status == 0 ]] && echo clean || echo findings)"
exit "$status"
