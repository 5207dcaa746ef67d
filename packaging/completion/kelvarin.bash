# bash completion for kelvarin: subcommands, their options, files and
# folders for the options that take one, listen addresses, and the local bus
# ids (from `kelvarin list --json`) for `serve --share` and `info`.

_kelvarin_busids() {
    "$1" list --json 2>/dev/null | grep -o '"busid":"[^"]*"' | sed 's/^"busid":"//; s/"$//'
}

_kelvarin() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local prog=${COMP_WORDS[0]} sub="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            list | info | serve | relay | gateway | attach | port | detach) sub=${COMP_WORDS[i]}; break ;;
            --config) ((i++)) ;;
        esac
    done
    COMPREPLY=()
    # list's -l is a flag (the local devices), not a listen address.
    [ "$sub" = list ] && [ "$prev" = -l ] && prev=""

    case $prev in
        --identity | --vhci)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return ;;
        --config | --password-file)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return ;;
        --listen | -l)
            mapfile -t COMPREPLY < <(compgen -W "0.0.0.0 :: 127.0.0.1 ::1" -- "$cur")
            return ;;
        --share | -s)
            mapfile -t COMPREPLY < <(compgen -W "$(_kelvarin_busids "$prog")" -- "$cur")
            return ;;
        --port | -p | --remote | -r | --relay | --code | -c | --timeout | --fingerprint | --stock | --stock-allow | \
            --busid | -b | \
            --max-registrations | --max-per-address | --max-bridges-per-address)
            return ;;
    esac

    local options
    case $sub in
        "") options="--help --version --config list info serve relay gateway attach port detach" ;;
        list) options="--help --local -l --remote -r --tls --fingerprint --code -c --relay --password-file --ask-password --timeout --json" ;;
        info) options="--help --remote -r --tls --fingerprint --password-file --ask-password --timeout --json" ;;
        serve) options="--help --port -p --listen -l --tls --identity --traffic --share -s --share-all --relay --stock --stock-allow --password-file --ask-password --json --config" ;;
        relay) options="--help --port -p --listen -l --max-registrations --max-per-address --max-bridges-per-address --json --config" ;;
        gateway) options="--help --remote -r --code -c --relay --tls --fingerprint --password-file --ask-password --timeout --listen -l" ;;
        attach) options="--help --remote -r --code -c --relay --tls --fingerprint --password-file --ask-password --timeout --busid -b --persist --vhci" ;;
        port) options="--help --vhci --json" ;;
        detach) options="--help --port -p --vhci" ;;
    esac
    if [ "$sub" = info ] && [[ $cur != -* ]]; then
        options="$options $(_kelvarin_busids "$prog")"
    fi
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
}

complete -F _kelvarin kelvarin
