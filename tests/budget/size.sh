#!/usr/bin/env bash
# The size budget of a handler built for the device: a stripped copy of it
# must not be larger than LIMIT bytes.
#
#   tests/budget/size.sh STRIP HANDLER LIMIT
set -euo pipefail
strip=$1
cgi=$2
limit=$3
copy=$(mktemp)
trap 'rm -f "$copy"' EXIT
"$strip" -o "$copy" "$cgi"
bytes=$(stat -c %s "$copy")
echo "zezez.cgi stripped: $bytes bytes (budget $limit)"
if [ "$bytes" -gt "$limit" ]; then
    echo "over the device's budget by $((bytes - limit)) bytes: find what made it grow"
    exit 1
fi
