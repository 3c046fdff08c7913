#!/bin/sh
# help_synopsis.sh PROGRAM OPTION...: runs PROGRAM; for --help, rewrites its usage block into the
# form help2man takes for the synopsis ("Usage: PROGRAM ..." on one line, each further form on
# an "or:" line) and heads the first option with "Options:", so that the man page's synopsis
# and its OPTIONS section come from the program itself. Its closing "Exit status:" block is
# left to the page's own EXIT STATUS section.
program=$1
shift
[ "$1" = --help ] || exec "$program" "$@"
"$program" --help | awk '
  NR == 1 && sub(/^[Uu]sage: /, "Usage: ") { line = $0; usage = 1; next }
  usage && /^ +\[/ { sub(/^ +/, " "); line = line $0; next }
  usage && /^ +[^ -]/ { print line; sub(/^ +/, "  or: "); line = $0; next }
  usage { print line; usage = 0 }
  /^Exit status:/ { exit }
  !options && /^  -/ { print "Options:"; options = 1 }
  { print }
  END { if (usage) print line }'
