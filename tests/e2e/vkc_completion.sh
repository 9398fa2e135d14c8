#!/usr/bin/env bash
# The bash completion of vkc: options, the commands -action takes (checked
# against the program's own help and usage listings, so the script cannot
# fall behind the command table), simulation files for -file, and the
# "-name=value" form. Needs only bash and the built vkc.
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

# The actions are the aliases of the help listing, "?" aside.
help_aliases=$("$vkc" -action help | sed -n 's/^\([a-z?][^ ]*\(, [^ ]*\)*\) *: .*/\1/p' |
  tr ',' '\n' | tr -d ' ' | grep -vx '?' | sort -u | tr '\n' ' ' | sed 's/ $//')
[[ -n $help_aliases ]] || fail "no aliases read from vkc -action help"
check "$help_aliases" vkc -action ""
check "l list loc local ls" vkc -json -action l
check "l list loc local ls" vkc -action = l
check "$help_aliases" vkc -action =
check "-action=l -action=list -action=loc -action=local -action=ls" vkc -action=l
check "s-pause s-resume s-status sid sp sr ss sync sync-csv" vkc -sid 5 -action s

# -file offers simulation files and directories; -d and -sid nothing.
check "a.json5 b.tar.gz sub" vkc -file ""
check "sub/d.json5" vkc -action add -file sub/
check "" vkc -d ""
check "" vkc -sid ""

# After the first word that is not an option, vkc reads no more options.
check "" vkc list -
check "" vkc -- -
echo "vkc_completion: PASS"
