#!/usr/bin/env bash
# lint.sh on a small repository of its own: a main branch and a change on top of it,
# checked with the project's .clang-format and .clang-tidy.
# Usage: lint_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo=$work/repo
mkdir -p "$repo/scripts" "$repo/src" "$repo/build"
cp "$source_dir/scripts/lint.sh" "$repo/scripts/"
cp "$source_dir/.clang-format" "$source_dir/.clang-tidy" "$repo/"
cd "$repo"
git init -q -b main
git config user.email lint@test
git config user.name lint

# Laid out as .clang-format wants, except the line main already has wrong.
cat >src/unit.h <<'SRC'
#pragma once

int Twice(int value);
SRC
cat >src/unit.cpp <<'SRC'
#include "unit.h"

int Twice(int value)
{
    int  kept = value; // laid out wrong on main already
    return kept * 2;
}
SRC
cat >build/compile_commands.json <<JSON
[{"directory": "$repo", "command": "c++ -std=c++20 -c src/unit.cpp", "file": "$repo/src/unit.cpp"}]
JSON
printf 'build/\n' >.gitignore
git add -A && git commit -qm base
git checkout -qb change

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
lint() { # expected exit (0 or 1), text the output must hold, what it checks..., then -- lint's arguments
  local want=$1 holds=$2 what=$3; shift 4
  local rc=0 out
  out=$(LINT_JOBS=2 bash scripts/lint.sh -p build "$@" 2>&1) || rc=$?
  if [ "$rc" -ne "$want" ]; then fail "$what: exit $rc, wanted $want"; echo "$out"; fi
  if [ -n "$holds" ] && ! grep -qF -- "$holds" <<<"$out"; then fail "$what: no '$holds' in:"; echo "$out"; fi
}
edit() { # file, line number, new text
  sed -i "$2s/.*/$3/" "$1"
}

lint 0 "changed lines of 0" "nothing changed" -- --format-only
# A change answers for its own lines: the old misplaced space does not fail it.
edit src/unit.cpp 6 '    return kept * 3;'
lint 0 "changed lines of 1" "a well laid out change" -- --format-only
lint 1 "src/unit.cpp" "the whole tree, with main's fault" -- --format-only --all
lint 1 "src/unit.cpp" "the changed file whole" -- --format-only --whole-files
edit src/unit.cpp 6 '    return kept*3;'
lint 1 "return kept * 3;" "a badly laid out change, uncommitted" -- --format-only
git commit -qam "badly laid out"
lint 1 "return kept * 3;" "the same, committed" -- --format-only
lint 0 "changed lines of 0" "against the change itself as the base" -- --format-only HEAD
printf 'int  Other();\n' >src/new.h
lint 1 "src/new.h" "a new file, checked whole" -- --format-only
rm src/new.h
edit src/unit.cpp 6 '    return kept * 3;'
git commit -qam "laid out again"

lint 0 "checked 1 translation unit" "a clean unit" -- --tidy-only
edit src/unit.cpp 5 '    int* kept = 0;'
edit src/unit.cpp 6 '    return kept ? value : 0;'
lint 1 "modernize-use-nullptr" "a finding in a changed unit" -- --tidy-only
git checkout -q src/unit.cpp
# A changed header is checked through the units that include it.
printf '#pragma once\n\nint Twice(int value);\ninline int* Nothing()\n{\n    return 0;\n}\n' >src/unit.h
git add src/unit.h
lint 1 "unit.h" "a finding in a changed header" -- --tidy-only
lint 1 "modernize-use-nullptr" "the same, both tools" --
lint 0 "checked 0 file(s) whole" "the header's layout" -- --format-only

[ "$failures" -eq 0 ] && echo "lint: all cases passed"
exit $(( failures > 0 ))
