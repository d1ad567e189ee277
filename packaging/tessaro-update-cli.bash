# bash completion for tessaro-update-cli: commands, options, and the serial texts,
# positions and ports of the devices connected now.
_tessaro_update_cli()
{
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }

    local command="" demo=() w
    for w in "${words[@]:1:cword-1}"; do
        case $w in
            list|update|watch|history) [[ -z $command ]] && command=$w ;;
            push) [[ $command == history ]] && command=push ;;
            --demo) demo=(--demo) ;;
        esac
    done

    case $prev in
        --serial|--only|--exclude)
            # One serial text per line, quoted as the shell needs it.
            local line
            COMPREPLY=()
            while IFS= read -r line; do
                [[ $line == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$line")")
            done < <("${words[0]}" "${demo[@]}" list 2>/dev/null)
            return
            ;;
        --port)
            # The ports of the units connected now, from list --identify's "port X" parts.
            COMPREPLY=($(compgen -W "$("${words[0]}" "${demo[@]}" list --identify 2>/dev/null |
                sed -n 's/.*port \([0-9][0-9.-]*\).*/\1/p')" -- "$cur"))
            return
            ;;
        --outcome)
            COMPREPLY=($(compgen -W "written current failed stopped in-use interrupted" -- "$cur"))
            return
            ;;
        --count|--history-server|--cpu-id|--since|--limit)
            COMPREPLY=()
            return
            ;;
        --device)
            local n
            n=$("${words[0]}" "${demo[@]}" list 2>/dev/null | wc -l)
            COMPREPLY=($(compgen -W "$(seq 1 "$n" 2>/dev/null)" -- "$cur"))
            return
            ;;
    esac

    local global="--demo -v --verbose --json -h --help --version"
    local records="--history-server --history-required"
    case $command in
        list) COMPREPLY=($(compgen -W "--identify $global" -- "$cur")) ;;
        update) COMPREPLY=($(compgen -W "--serial --device --port --all --only --exclude --force $records $global" -- "$cur")) ;;
        watch) COMPREPLY=($(compgen -W "--count --only --port --exclude --force $records $global" -- "$cur")) ;;
        history)
            COMPREPLY=($(compgen -W "push --serial --cpu-id --port --since --outcome --limit --csv --raw $global" -- "$cur")) ;;
        push) COMPREPLY=($(compgen -W "--history-server --demo -v --verbose -h --help" -- "$cur")) ;;
        *) COMPREPLY=($(compgen -W "list update watch history $global" -- "$cur")) ;;
    esac
}
complete -F _tessaro_update_cli tessaro-update-cli
