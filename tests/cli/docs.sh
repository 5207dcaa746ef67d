#!/usr/bin/env bash
# What ships beside the command: the man page renders without warnings and
# names every option of every subcommand; bash completion completes
# subcommands, options, listen addresses and bus ids, and both completions
# know every option; the systemd units pass systemd-analyze verify (a parse
# check where systemd-analyze cannot run) and keep their exposure low.
# Expects MAN_PAGE, UNIT_DIR and SOURCE_DIR in the environment.
source "$(dirname "$0")/lib.sh"
: "${MAN_PAGE:?}" "${UNIT_DIR:?}" "${SOURCE_DIR:?}"
BASH_COMPLETION=$SOURCE_DIR/packaging/completion/kelvarin.bash
ZSH_COMPLETION=$SOURCE_DIR/packaging/completion/_kelvarin

SUBCOMMANDS="list info serve relay gateway attach port detach"

# The long options a subcommand's --help names (its footer included).
help_options() { "$KELVARIN" "$@" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u; }

# --- the man page ------------------------------------------------------------
run man_render env MANWIDTH=80 man --warnings -l "$MAN_PAGE"
if [ "$RC" -eq 0 ] && [ ! -s "$WORK/man_render.err" ]; then ok "the man page renders without warnings"; else
  bad "man -l: status $RC"; sed 's/^/  | /' "$WORK/man_render.err" >&2; fi
for section in "kelvarin list" "kelvarin info" "kelvarin serve" "kelvarin relay" "kelvarin gateway" \
               "kelvarin attach" "kelvarin port" "kelvarin detach" "CONFIGURATION FILE" \
               SIGNALS SERVICES "EXIT STATUS"; do
  contains man_render out "$section"
done
# man renders "--" as "--"; hyphenation could split an option, MANWIDTH=80
# keeps them whole in the option lists.
for sub in "" $SUBCOMMANDS; do
  for o in $(help_options $sub); do
    [ "$o" = --help ] && continue
    grep -qF -- "$o" "$WORK/man_render.out" && ok "the man page names ${sub:-kelvarin} $o" \
      || bad "the man page lacks ${sub:-kelvarin} $o"
  done
done

# --- bash completion ---------------------------------------------------------
# complete_word BEFORE CURRENT: what the completion offers for the word
# CURRENT after the words BEFORE (kelvarin itself comes first), sorted, on
# one line.
complete_word() {
  bash -c '
    source "$1"
    read -r -a before <<<"$2"
    COMP_WORDS=("$KELVARIN" "${before[@]}" "$3")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _kelvarin
    printf "%s\n" "${COMPREPLY[@]}"' _ "$BASH_COMPLETION" "$1" "$2" | sort | tr '\n' ' '
}
# words before | the current word | what it completes to
while IFS='|' read -r before current want; do
  current=$(echo $current)
  got=$(complete_word "$before" "$current")
  want=$(echo $want | tr ' ' '\n' | sort | tr '\n' ' ')
  [ "$got" = "$want" ] && ok "bash completes '$before $current' with $want" \
    || bad "bash completes '$before $current' with '$got', expected '$want'"
done <<'TABLE'
                       | s       | serve
--config f.conf        | re      | relay
serve                  | --li    | --listen
serve -p 1             | --share | --share --share-all
relay --listen         |         | 0.0.0.0 :: 127.0.0.1 ::1
serve --share          |         | 1-1 1-1.1 1-1.1.3 1-1.2 1-1.4 1-3 usb1
serve --share          | 1-1.    | 1-1.1 1-1.1.3 1-1.2 1-1.4
info                   | 1-3     | 1-3
list                   | --re    | --relay --remote
list -l                | --lo    | --local
detach                 | -       | --help --port -p --vhci
TABLE
touch "$WORK/kelvarin.conf"
[ "$(complete_word "serve --config" "$WORK/kelv")" = "$WORK/kelvarin.conf " ] && ok "bash completes --config with a file" \
  || bad "--config completes with '$(complete_word "serve --config" "$WORK/kelv")'"
complete -p kelvarin >/dev/null 2>&1 || bash -c "source '$BASH_COMPLETION'; complete -p kelvarin" >/dev/null \
  && ok "the bash completion registers for kelvarin" || bad "no 'complete -F _kelvarin kelvarin'"

# Both completions know every option of every subcommand.
for sub in $SUBCOMMANDS; do
  for o in $(help_options "$sub"); do
    bash -c 'source "$1"; COMP_WORDS=(kelvarin "$2" "${3:0:4}"); COMP_CWORD=2; _kelvarin; printf "%s\n" "${COMPREPLY[@]}"' \
      _ "$BASH_COMPLETION" "$sub" "$o" | grep -xF -- "$o" >/dev/null || bad "bash completion lacks $sub $o"
    [ "$o" = --help ] || grep -qF -- "$o" "$ZSH_COMPLETION" || bad "zsh completion lacks $sub $o"
  done
done
ok "both completions know every option"
if command -v zsh >/dev/null; then
  zsh -n "$ZSH_COMPLETION" && ok "the zsh completion parses" || bad "zsh -n $ZSH_COMPLETION"
fi

# --- systemd units -----------------------------------------------------------
# The units as installed, with the command pointed at this build so that
# verify finds it, and the man page on MANPATH for Documentation=.
mkdir -p "$WORK/units" "$WORK/man/man1"
cp "$MAN_PAGE" "$WORK/man/man1/"
for unit in "$UNIT_DIR"/*.service; do
  sed "s|^ExecStart=[^ ]*/kelvarin |ExecStart=$KELVARIN |" "$unit" > "$WORK/units/$(basename "$unit")"
done
[ "$(ls "$WORK/units" | wc -l)" -eq 2 ] || bad "expected two units in $UNIT_DIR"
for unit in "$WORK"/units/*.service; do
  name=$(basename "$unit")
  grep -q "^ExecStart=$KELVARIN \(serve\|relay\) --config /" "$unit" && ok "$name reads the configuration file" \
    || bad "$name: $(grep ExecStart "$unit")"
  for key in ProtectSystem=strict NoNewPrivileges=yes RestrictAddressFamilies= CapabilityBoundingSet= Restart=on-failure; do
    grep -q "^$key" "$unit" && ok "$name has $key" || bad "$name lacks $key"
  done
done
grep -q '^DynamicUser=yes' "$WORK/units/kelvarin-relay.service" && ok "the relay runs as a dynamic user" || bad "relay: no DynamicUser=yes"
grep -q '^ExecReload=' "$WORK/units/kelvarin-serve.service" && ok "the server reloads" || bad "serve: no ExecReload"

if systemd-analyze --version >/dev/null 2>&1; then
  (cd "$WORK/units" && MANPATH=$WORK/man systemd-analyze verify ./*.service) >"$WORK/verify.out" 2>&1
  rc=$?
  if [ "$rc" -eq 0 ] && [ ! -s "$WORK/verify.out" ]; then ok "systemd-analyze verify passes without a word"; else
    bad "systemd-analyze verify: status $rc"; sed 's/^/  | /' "$WORK/verify.out" >&2; fi
  # Exposure in tenths, as --threshold takes it: the relay has nothing to
  # guard, the server only its USB devices.
  while read -r name threshold; do
    if (cd "$WORK/units" && systemd-analyze security --offline=yes --threshold="$threshold" "./$name") >"$WORK/security.out" 2>&1; then
      ok "$name: exposure $(grep -o 'level for [^:]*: [0-9.]*' "$WORK/security.out" | awk '{print $NF}') within $threshold/10"
    else bad "$name exposure above $threshold/10: $(grep Overall "$WORK/security.out")"; fi
  done <<'TABLE'
kelvarin-relay.service 15
kelvarin-serve.service 25
TABLE
else
  # No systemd here: every line must still be a comment, a section or a
  # key=value of a known section.
  for unit in "$WORK"/units/*.service; do
    if awk '/^(#|$)/ { next } /^\[(Unit|Service|Install)\]$/ { next } /^[A-Za-z]+=/ { next } { bad = 1 } END { exit bad }' "$unit"; then
      ok "$(basename "$unit") parses"; else bad "$(basename "$unit") has a line that is no key=value"; fi
  done
fi

finish
