#!/usr/bin/env bash
# Checks the C++ sources against the project's standard: clang-format's layout
# (.clang-format) and clang-tidy's checks (.clang-tidy). Fails on any finding.
# Usage: lint.sh [--all] [--format-only | --tidy-only] [-p BUILD_DIR] [BASE]
#   By default only what changed against BASE (a commit; the merge base with
#   main when none is given), uncommitted changes included, is checked: the
#   changed lines' layout (a new file: all of it), clang-tidy on changed files.
#   --all             every file of the tree, whole
#   --whole-files     the layout of every changed file whole, not its changed lines
#   --format-only     clang-format alone; --tidy-only: clang-tidy alone
#   --format-all      clang-format on every file, clang-tidy on the changed ones
#   --tidy-all        clang-tidy on every file, clang-format on the changed ones
#   -p BUILD_DIR      the build whose compile_commands.json clang-tidy reads
#                     (default build-test; configured and built when missing)
# LINT_JOBS sets how many clang-tidy processes run at once (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

format=changed tidy=changed build=build-test base="" only=""
while [ $# -gt 0 ]; do
  case $1 in
    --all) format=all tidy=all ;;
    --format-all) format=all ;;
    --tidy-all) tidy=all ;;
    --whole-files) format=whole ;;
    --format-only) only=format ;;
    --tidy-only) only=tidy ;;
    -p) build=${2:?lint: -p needs a build folder}; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "lint: unknown option '$1'" >&2; exit 2 ;;
    *) base=$1 ;;
  esac
  shift
done
case $only in
  format) tidy=none ;;
  tidy) format=none ;;
esac
jobs=${LINT_JOBS:-$(nproc)}

for tool in clang-format clang-format-diff clang-tidy; do
  command -v "$tool" >/dev/null || { echo "lint: $tool is missing (bash scripts/install-deps.sh test)" >&2; exit 2; }
done

sources() { # the tree's C++ files, tracked or new, build folders left out
  if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    find src tests bench tools fuzz -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) | sort
    return
  fi
  git ls-files --cached --others --exclude-standard -- '*.cpp' '*.cc' '*.h' '*.hpp' | sort -u |
    while read -r f; do [ -f "$f" ] && echo "$f"; done
}

changed=()
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # An unpacked tree has no changes to tell apart: only what covers every file runs.
  [ "$tidy" = changed ] && { echo "lint: not a git checkout: use --all" >&2; exit 2; }
  if [ "$format" = changed ] || [ "$format" = whole ]; then
    echo "lint: not a git checkout: the layout of changes is not checked"
    format=none
  fi
fi
if [ "$format" = changed ] || [ "$format" = whole ] || [ "$tidy" = changed ]; then
  if [ -z "$base" ]; then
    # A clone whose main is only the remote's, or none: then only what is not committed.
    base=$(git merge-base HEAD main 2>/dev/null || git merge-base HEAD origin/main 2>/dev/null) ||
      { base=HEAD; echo "lint: no main branch here: checking the uncommitted changes"; }
  fi
  git rev-parse --verify -q "$base^{commit}" >/dev/null || { echo "lint: '$base' is not a commit" >&2; exit 2; }
  declare -A wanted=()
  while read -r f; do wanted[$f]=1; done < <(
    git diff --name-only --diff-filter=ACMR "$base" --
    git ls-files --others --exclude-standard)
  while read -r f; do [ -n "${wanted[$f]:-}" ] && changed+=("$f"); done < <(sources)
fi

status=0

if [ "$format" != none ]; then
  whole=() lines=()
  if [ "$format" = all ]; then
    mapfile -t whole < <(sources)
  elif [ "$format" = whole ]; then
    whole=("${changed[@]}")
  else
    # Until the tree is formatted whole, a change answers for its own lines only,
    # so that touching a file does not mean reformatting it.
    for f in "${changed[@]}"; do
      if git ls-files --error-unmatch -- "$f" >/dev/null 2>&1; then lines+=("$f"); else whole+=("$f"); fi
    done
  fi
  if [ ${#whole[@]} -gt 0 ] && ! printf '%s\0' "${whole[@]}" | xargs -0 -n 50 clang-format --dry-run -Werror; then
    echo "lint: layout differs from .clang-format (clang-format -i FILE fixes it)" >&2
    status=1
  fi
  if [ ${#lines[@]} -gt 0 ]; then
    fix=$(git diff -U0 --no-color "$base" -- "${lines[@]}" | clang-format-diff -p1)
    if [ -n "$fix" ]; then
      printf '%s\n' "$fix" >&2
      echo "lint: changed lines differ from .clang-format (git diff -U0 $base | clang-format-diff -p1 -i fixes them)" >&2
      status=1
    fi
  fi
  echo "lint: clang-format checked ${#whole[@]} file(s) whole and the changed lines of ${#lines[@]}"
fi

if [ "$tidy" != none ]; then
  if [ ! -f "$build/compile_commands.json" ]; then
    bash scripts/configure.sh "$build" -DCMAKE_BUILD_TYPE=Debug
  fi
  # The sources' generated headers (moc, uic, the build's configuration) must exist.
  if [ -f "$build/CMakeCache.txt" ]; then cmake --build "$build" -j"$jobs" >/dev/null; fi
  root=$(pwd)
  # The translation units the build compiles, as paths inside the tree.
  mapfile -t units < <(grep -o '"file": *"[^"]*"' "$build/compile_commands.json" | sed 's|^"file": *"\(.*\)"$|\1|' |
    sed "s|^$root/||" | grep -v '^/' | grep -v '^build' | sort -u)
  if [ "$tidy" = all ]; then
    files=("${units[@]}")
  else
    # A changed source the build compiles, and every source that includes a changed header.
    declare -A picked=() unit_set=()
    for u in "${units[@]}"; do unit_set[$u]=1; done
    for f in "${changed[@]}"; do
      case $f in
        *.h|*.hpp)
          rel=${f#src/}
          while read -r u; do [ -n "${unit_set[$u]:-}" ] && picked[$u]=1; done < <(
            grep -lF -e "\"$rel\"" -e "\"$f\"" -e "\"$(basename "$f")\"" "${units[@]}" 2>/dev/null || true) ;;
        *) [ -n "${unit_set[$f]:-}" ] && picked[$f]=1 ;;
      esac
    done
    files=("${!picked[@]}")
  fi
  if [ ${#files[@]} -gt 0 ]; then
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    # Headers of the tree are checked where a unit includes them; system, Qt and
    # generated headers are not ours to fix.
    if ! printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 1 \
        clang-tidy -p "$build" --quiet --warnings-as-errors='*' \
        --header-filter="^($root/)?(src|tests|bench|tools|fuzz)/" >"$log" 2>&1; then
      grep -v -e '^[0-9]* warnings\{0,1\} generated\.$' -e '^Suppressed [0-9]* warnings' \
        -e '^Use -header-filter' -e '^[0-9]* warnings\{0,1\} and [0-9]* errors\{0,1\} generated\.$' \
        -e '^Error while processing' "$log" >&2 || true
      echo "lint: clang-tidy found faults (see above)" >&2
      status=1
    fi
  fi
  echo "lint: clang-tidy checked ${#files[@]} translation unit(s)"
fi

exit $status
