# Completes one command line as bash does on TAB at its end: loads
# bash-completion and the completion file, splits the line into COMP_WORDS
# the way readline does (blanks, and "=" and ":" as words of their own;
# quotes and backslashes keep a word together), calls the function that
# `complete -p` names for the command, and prints each reply ended by a NUL
# (a reply may hold any other byte), then "compopt:" and the options that
# the function set.
#   bash complete.bash COMPLETION_FILE DIR LINE     (DIR: where it completes)
# Status 2 when no completion is registered for the command.
completion_file=$1
cd "$2" || exit 3
line=$3

source /usr/share/bash-completion/bash_completion || exit 3
source "$completion_file" || exit 3

# Outside of readline compopt refuses to run; the options it is given are
# what a test wants to see.
set_options=()
compopt() { set_options+=("$@"); }

COMP_WORDS=()
word="" quote=""
for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ -n $quote ]]; then
        word+=$c
        [[ $c == "$quote" ]] && quote=""
        continue
    fi
    case $c in
        \\) word+=$c${line:i+1:1}; ((i++)) ;;
        \" | \') quote=$c; word+=$c ;;
        ' ') [[ -n $word ]] && COMP_WORDS+=("$word"); word="" ;;
        = | :) [[ -n $word ]] && COMP_WORDS+=("$word"); COMP_WORDS+=("$c"); word="" ;;
        *) word+=$c ;;
    esac
done
if [[ -n $word || $line == *' ' ]]; then COMP_WORDS+=("$word"); fi
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=$line
COMP_POINT=${#line}

binding=$(complete -p "${COMP_WORDS[0]}" 2>/dev/null) || exit 2
[[ $binding =~ -F\ ([^ ]+) ]] || exit 2
COMPREPLY=()
"${BASH_REMATCH[1]}" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
for reply in "${COMPREPLY[@]}"; do printf '%s\0' "$reply"; done
echo "compopt: ${set_options[*]}"
