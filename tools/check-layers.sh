#!/bin/sh
# Fails when a source includes a header of a higher floor. The floors, top
# down: cgi/; session/ and output/; input/; daemon/ and core/. A unit test
# under tests/FLOOR/ stands on its floor too; the other tests may include
# anything.
set -eu
cd "$(dirname "$0")/.."
dirs="cgi session output input daemon core"
find $dirs $(for d in $dirs; do [ -d "tests/$d" ] && echo "tests/$d"; done) \
    -name '*.cpp' -o -name '*.h' | sort | xargs awk '
BEGIN { floor["cgi"] = 3; floor["session"] = 2; floor["output"] = 2; floor["input"] = 1
        floor["daemon"] = 0; floor["core"] = 0 }
/^[ \t]*#[ \t]*include[ \t]*"/ {
    split(FILENAME, own, "/")
    room = own[1] == "tests" ? own[2] : own[1]
    match($0, /"[^"]*"/)
    header = substr($0, RSTART + 1, RLENGTH - 2)
    split(header, to, "/")
    if ((to[1] in floor) && floor[to[1]] > floor[room]) {
        print FILENAME ":" FNR ": includes " header ", a floor above " room "/"
        bad = 1
    }
}
END { exit bad }'
