#!/usr/bin/env bash
# Checks that a README tells the truth about the program:
#   - every option given to `velotrix` or `scripts/run.sh` in its shell code
#     blocks and inline code, and every option written alone in inline code
#     (`--web-control`), is an option that `velotrix --help` names;
#   - every script it runs (scripts/NAME.sh) exists in the source tree;
#   - every relative link and picture points at a file that exists.
# Options are read from the README and from the help text each time, so a
# new option needs no change here, only its line in the help.
#
# Usage: readme_check.sh README VELOTRIX SOURCE_ROOT
# Prints one line per fault and exits 1 when there is any.
set -euo pipefail

readme="$1"
program="$2"
root="$3"

# Without a display, as the usage text needs none: faster, and no window
# system's chatter on standard error.
help_errors="$(mktemp)"
trap 'rm -f "$help_errors"' EXIT
help="$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help 2>"$help_errors")" || {
  echo "velotrix --help failed: $(cat "$help_errors")" >&2
  exit 1
}
# Every option-like word of the help text: "-l PORT", "-h, --help",
# "--observe PEER[:PORT]" and options named in its prose.
help_options="$(grep -oE '(^|[[:space:],(])--?[a-zA-Z][a-zA-Z0-9-]*' <<<"$help" |
  sed -E 's/^[[:space:],(]+//' | sort -u)"

faults=0
fault() {
  echo "$*"
  faults=$((faults + 1))
}

# The lines of shell code blocks (```sh, ```bash, ```console or no
# language), then the README's inline code spans, one a line.
shell_lines() {
  awk '
    /^[[:space:]]*```/ {
      if (inBlock) { inBlock = 0; next }
      lang = $0; sub(/^[[:space:]]*```/, "", lang)
      inBlock = 1; shell = (lang == "" || lang == "sh" || lang == "bash" || lang == "console")
      next
    }
    inBlock && shell { print }
  ' "$readme"
}
inline_spans() {
  awk '
    /^[[:space:]]*```/ { inBlock = !inBlock; next }
    !inBlock {
      line = $0
      while (match(line, /`[^`]+`/)) {
        print substr(line, RSTART + 1, RLENGTH - 2)
        line = substr(line, RSTART + RLENGTH)
      }
    }
  ' "$readme"
}

# Options of the velotrix or scripts/run.sh commands on one line: the words
# after the command up to the end of that command (a comment, a pipe, a
# redirection, a separator).
command_options() {
  local line="${1%%#*}" word in_command=0
  for word in $line; do
    case "$word" in
    velotrix | */velotrix | scripts/run.sh | */scripts/run.sh)
      in_command=1
      continue
      ;;
    '|' | '||' | '&&' | ';' | '&' | '>'* | '<'* | '2>'*) in_command=0 ;;
    esac
    if [ "$in_command" = 1 ] && [[ "$word" == -?* ]]; then
      echo "${word%%=*}"
    fi
  done
}

checked=0
check_option() {
  local option="$1" where="$2"
  checked=$((checked + 1))
  grep -qxF -- "$option" <<<"$help_options" ||
    fault "README: $where: option $option is not in velotrix --help"
}

while IFS= read -r line; do
  for option in $(command_options "$line"); do
    check_option "$option" "\"${line#"${line%%[![:space:]]*}"}\""
  done
done < <(shell_lines)

while IFS= read -r span; do
  if [[ "$span" =~ ^--?[a-z][a-z0-9-]*$ ]]; then
    check_option "$span" "\`$span\`"
  else
    for option in $(command_options "$span"); do
      check_option "$option" "\`$span\`"
    done
  fi
done < <(inline_spans)

# An empty extraction would pass whatever the README says.
[ "$checked" -gt 0 ] || fault "README: no velotrix options found to check"

# Scripts it runs.
for script in $(grep -oE '(^|[^[:alnum:]_./-])scripts/[A-Za-z0-9_-]+\.sh' "$readme" |
  sed -E 's/^[^s]*//' | sort -u); do
  [ -f "$root/$script" ] || fault "README: $script does not exist"
done

# Relative links and pictures: [text](path) and ![alt](path).
for target in $(grep -oE '\]\([^)[:space:]]+\)' "$readme" | sed -E 's/^\]\(//; s/\)$//' |
  sort -u); do
  case "$target" in
  http://* | https://* | mailto:* | '#'*) continue ;;
  esac
  [ -e "$root/${target%%#*}" ] || fault "README: link to ${target%%#*}, which does not exist"
done

[ "$faults" -eq 0 ]
