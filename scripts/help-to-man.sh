#!/usr/bin/env bash
# Writes the man page of r7-office in roff, made from the program's own
# --help text (and that of each command with options), so the page and --help
# never disagree.
# Usage: help-to-man.sh <r7-office binary> <version> <output file>
set -euo pipefail
BIN=$1
VERSION=$2
OUT=$3
NAME=r7-office

HELP=$("$BIN" --help)

# roff escapes: backslashes, hyphens (so they stay hyphens), and a leading
# dot or apostrophe that roff would read as a request.
esc() {
  sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
}

# Turns the sections of a CLI11 help text into roff: a line "Title:" starts a
# section, "  name   text" an entry, deeper-indented lines continue the entry.
# $1 = the roff macro for a section title (.SH or .SS), $2 = a prefix for titles.
sections() {
  awk -v SH="$1" -v PREFIX="$2" '
    function flush() { if (entry != "") { print ".TP"; print ".B " name; print entry }; entry = ""; name = "" }
    /^[^ ].*:$/ { flush(); t = substr($0, 1, length($0) - 1); print SH " " PREFIX toupper(t); insec = 1; next }
    !insec { next }
    /^$/ { flush(); next }
    /^  [^ ]/ {
      flush()
      line = substr($0, 3)
      n = match(line, /  +/)
      if (n) { name = substr(line, 1, n - 1); entry = substr(line, n + RLENGTH) }
      else { name = line; entry = " " }
      next
    }
    { sub(/^ +/, ""); entry = (entry == " " ? $0 : entry " " $0) }
    END { flush() }
  '
}

SUMMARY=$(sed -n 1p <<<"$HELP")
USAGE=$(sed -n 's/^Usage: //p' <<<"$HELP")

{
  printf '.TH R7\\-OFFICE 1 "" "%s %s" "User Commands"\n' "$NAME" "$VERSION"
  echo '.SH NAME'
  printf '%s \\- %s\n' "$NAME" "$(esc <<<"$SUMMARY")"
  echo '.SH SYNOPSIS'
  printf '.B %s\n' "$(esc <<<"$USAGE")"
  echo '.SH DESCRIPTION'
  esc <<<"$SUMMARY."
  # The body of --help after the usage line.
  sed -n '/^Usage: /,$p' <<<"$HELP" | sed 1d | esc | sections .SH ""
  # The commands with options of their own (beyond --help).
  for cmd in $(sed -n '/^Subcommands:$/,/^$/p' <<<"$HELP" | awk 'NF && !/:$/ {print $1}'); do
    SUB=$("$BIN" "$cmd" --help)
    if [ "$(grep -c '^  -' <<<"$SUB")" -gt 1 ]; then
      printf '.SH COMMAND %s\n' "$(esc <<<"$cmd")"
      printf '.B %s\n' "$(sed -n 's/^Usage: //p' <<<"$SUB" | esc)"
      # Only its options: the sections after them repeat the program's.
      sed -n '/^Options:$/,/^$/p' <<<"$SUB" | grep -v '^  -h,--help ' | esc | sections .SS ""
    fi
  done
  echo '.SH SEE ALSO'
  echo '.BR systemctl (1),'
  echo '.BR journalctl (1)'
} | sed '/^$/d' > "$OUT.tmp"
mv "$OUT.tmp" "$OUT"
