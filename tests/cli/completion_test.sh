#!/bin/bash
# The bash completion offers the commands, and the serial texts and positions of
# the devices connected now (the demo devices here).
# Usage: completion_test.sh <tessaro-update-cli> <completion script>
set -u
cli=$1
source "$2"
export TESSARO_DEMO_STATE=$(mktemp -d)
trap 'rm -rf "$TESSARO_DEMO_STATE"' EXIT
fail=0
expect() { # expect "<wanted>" word...
    local wanted=$1
    shift
    COMP_WORDS=("$cli" "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _tessaro_update_cli
    if [[ "${COMPREPLY[*]}" != "$wanted" ]]; then
        echo "after '$*': got '${COMPREPLY[*]}', wanted '$wanted'"
        fail=1
    fi
}
expect "list update watch history --demo -v --verbose --json -h --help --version" ""
expect "list" l
expect "--identify" list --id
expect "--serial" --demo update --se
expect "TESSARO-DEMO-0001 TESSARO-DEMO-0002" --demo update --serial ""
expect "TESSARO-DEMO-0002" --demo update --serial TESSARO-DEMO-0002
expect "1 2" --demo update --device ""
expect "--all" update --al
expect "watch" wa
expect "push" history pu
expect "--outcome" history --outc
expect "written" history --outcome wr
expect "--history-server --history-required" update --hist
expect "--history-server" history push --hist
exit $fail
