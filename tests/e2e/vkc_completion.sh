#!/usr/bin/env bash
# The bash completion of vkc: options, the commands -action runs (checked
# against the program's own help and usage listings and against what each
# alias does as an -action, so the script cannot fall behind the command
# table), simulation files for -file, and the "-name=value" form. Needs only
# bash and the built vkc.
# Usage: vkc_completion.sh <path to vkc> <path to the completion script>
set -euo pipefail

vkc=$1
script=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/velk-vkc-completion.XXXXXX")
trap 'rm -rf "$dir"' EXIT
export HOME=$dir/home
mkdir -p "$HOME" "$dir/work/sub"
touch "$dir/work/a.json5" "$dir/work/b.tar.gz" "$dir/work/c.txt" "$dir/work/sub/d.json5"
cd "$dir/work"

fail() {
  echo "vkc_completion: FAIL: $*" >&2
  exit 1
}

# shellcheck source=/dev/null
source "$script"

# complete_words WORD...: the candidates for the last WORD (the cursor is at
# its end), sorted, on one line. Words are given as bash splits them.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  _vkc
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

check() {  # EXPECTED WORD...
  local want=$1 got
  shift
  got=$(complete_words "$@")
  [[ $got == "$want" ]] || fail "vkc $*: expected '$want', got '$got'"
}

# The options are those of vkc's usage listing.
usage_options=$({ "$vkc" -h 2>&1 | sed -n 's/^  \(-[a-z]*\).*/\1/p'; echo -h; } |
  sort | tr '\n' ' ' | sed 's/ $//')
[[ $usage_options == *-json* ]] || fail "no options read from vkc -h"
check "$usage_options" vkc ""
check "-action" vkc -act
check "--action" vkc --act
check "-json" vkc -d http://h:8250/ -j

# The actions are the aliases of the help listing that run as an -action:
# not "?" (a pattern to the shell), not the words of the shell's session,
# and none that, given with the options, only reports the argument it
# lacks. Nothing listens on port 9 here: the commands that do run fail at
# once, and their output does not matter.
printf "{ DispatcherHost: 'http://127.0.0.1:9/', VexdURL: 'http://127.0.0.1:9/' }\n" >"$HOME/.vkcrc"
session_words="e exit q quit help loc local"
help_aliases=$("$vkc" -action help | sed -n 's/^\([a-z?][^ ]*\(, [^ ]*\)*\) *: .*/\1/p' |
  tr ',' '\n' | tr -d ' ' | grep -vx '?' | sort -u)
[[ -n $help_aliases ]] || fail "no aliases read from vkc -action help"
one_shot=()
for alias in $help_aliases; do
  [[ " $session_words " == *" $alias "* ]] && continue
  out=$("$vkc" -json -action "$alias" 2>&1) || true
  [[ $out == *" requires "*" argument(s)."* ]] || one_shot+=("$alias")
done
one_shot=$(printf '%s\n' "${one_shot[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
[[ $one_shot == *list* && $one_shot == *add* && $one_shot != *priority* ]] ||
  fail "unexpected one-shot actions: $one_shot"
check "$one_shot" vkc -action ""
check "l list ls" vkc -json -action l
check "l list ls" vkc -action = l
check "" vkc -action ex
check "" vkc -action hel
check "$one_shot" vkc -action =
check "-action=l -action=list -action=ls" vkc -action=l
check "s-pause s-resume s-status sid sp sr ss sync sync-csv" vkc -sid 5 -action s

# -file offers simulation files and directories; -d and -sid nothing.
check "a.json5 b.tar.gz sub" vkc -file ""
check "sub/d.json5" vkc -action add -file sub/
check "" vkc -d ""
check "" vkc -sid ""
# -workers offers any file.
check "a.json5 b.tar.gz c.txt sub" vkc -workers ""

# After the first word that is not an option, vkc reads no more options.
check "" vkc list -
check "" vkc -- -
echo "vkc_completion: PASS"
