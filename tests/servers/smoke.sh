#!/usr/bin/env bash
# The demo device behind each web server that demo/ configures, with real HTTP:
# tools/run.sh --server NAME on a free loopback port with a fresh copy of the
# device, then what the interface does: the login page, a multipart login, the
# status poll with and without the X-CSRF-Token header, ten backup downloads
# in a row, a 5 MiB firmware upload, five wrong passwords that end in the ban
# page, and guesses spread over 12 addresses, of which the daemon checks at
# most 10. At the end the server's error log must show no handler that a
# signal ended (lighttpd logs "CGI pid N died with signal 13").
#
#   tests/servers/smoke.sh [SERVER...]   (default: every server)
#
# Prints one line per server (with what it turned a refused poll into) and
# "N passed, N failed"; exits non-zero when a server failed.
set -euo pipefail
cd "$(dirname "$0")/../.."

servers=("$@")
[ ${#servers[@]} -gt 0 ] || servers=(lighttpd nginx busybox apache-cgid apache-cgi h2o)
command -v curl >/dev/null || tools/setup.sh curl

work=$(mktemp -d /tmp/zezez-smoke-XXXXXX)
# Each demo copy below is private to the servers' user (nobody under root).
chmod 755 "$work"
run_pid=""
# Ends the demo of the current server by its process id.
stop_demo() {
    if [ -n "$run_pid" ]; then
        kill -TERM "$run_pid" 2>/dev/null || true
        wait "$run_pid" 2>/dev/null || true
        run_pid=""
    fi
}
trap 'rm -rf "$work"' EXIT

free_port() {
    local p
    for _ in $(seq 100); do
        p=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
            echo "$p"
            return 0
        fi
    done
    return 1
}

# The request token: the byte sum of the session number.
token_of() {
    local s=$1 sum=0 c i
    for ((i = 0; i < ${#s}; i++)); do
        printf -v c '%d' "'${s:i:1}"
        sum=$((sum + c))
    done
    echo "$sum"
}

# request NAME CURL_ARGS...: the reply's status in $code, its header block in
# $out/NAME.head and its body in $out/NAME.body. A connection closed without a
# reply gives the code 000.
request() {
    local name=$1
    shift
    code=$(curl -sS --max-time 30 -o "$out/$name.body" -D "$out/$name.head" -w '%{http_code}' \
        "$@" 2>>"$out/curl.log") || code=${code:-000}
}
# The value of a header of a reply, empty when it has none.
header() { tr -d '\r' <"$out/$1.head" | sed -n "s/^$2: *//Ip" | head -1; }
fail() {
    echo "$server: $*" >&2
    exit 1
}

# Runs in a subshell of its own: a failed step ends it, and the demo with it.
smoke() {
    local demo=$work/$server port base cgi session token refused
    out=$work/$server-replies
    mkdir -p "$out"
    port=$(free_port)
    trap stop_demo EXIT
    trap 'echo "$server: failed at line $LINENO" >&2' ERR
    ZEZEZ_PORT=$port ZEZEZ_DEMO_DIR=$demo tools/run.sh --server "$server" >"$work/$server.log" 2>&1 &
    run_pid=$!
    for _ in $(seq 600); do
        grep -qs "http://127.0.0.1:$port/" "$work/$server.log" && break
        kill -0 "$run_pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -q "http://127.0.0.1:$port/" "$work/$server.log" || fail "did not start"
    base=http://127.0.0.1:$port

    # The login page for "/", naming the handler the pages link to.
    request login-page "$base/"
    [ "$code" = 200 ] || fail "login page: $code"
    grep -q 'data-page="login"' "$out/login-page.body" || fail "login page: not the login page"
    cgi=$(grep -o 'data-cgi="[^"]*"' "$out/login-page.body" | head -1 | cut -d'"' -f2)
    [ -n "$cgi" ] || fail "login page: no handler name"
    cgi=$base/$cgi

    # A multipart login, as the login form sends it.
    request login -F update_login=admin -F update_password=kvelda-demo "$cgi"
    [ "$code" = 200 ] || fail "login: $code"
    grep -q 'data-page="start"' "$out/login.body" || fail "login: not the start page"
    session=$(tr -d '\r' <"$out/login.head" |
        sed -n 's/^Set-Cookie: session_num=\([A-Za-z0-9]*\);.*$/\1/Ip' | tail -1)
    [ -n "$session" ] || fail "login: no session cookie"
    token=$(token_of "$session")

    # The status poll passes with the header and is refused without it.
    # The Wi-Fi settings (object 50, records of six fields), as the start page reads them.
    local poll="v2=y&rq=1&res_config_id0=50&res_config_action0=1&res_struct_size0=6&tokenget=$token"
    request poll -b "session_num=$session" -H 'X-CSRF-Token: qolvi' --data "$poll" "$cgi"
    [ "$code" = 200 ] || fail "poll: $code"
    grep -q '"Kvelda-3C52"' "$out/poll.body" || fail "poll: no Wi-Fi settings"
    grep -q '"deviceResponse": true' "$out/poll.body" || fail "poll: not whole"
    request refused -b "session_num=$session" --data "$poll" "$cgi"
    refused=$code
    [ "$code" != 200 ] || fail "poll without the header: 200"
    ! grep -qs deviceResponse "$out/refused.body" || fail "poll without the header: answered"

    # Configuration backups in a row, as the maintenance page gets them: the
    # device is asked to lay one out (procedure 90 through the status API),
    # then it is downloaded as an attachment of the right length and removed.
    # Ten of them: a server that stops the handler once it holds the announced
    # length meets the handler's way out at a different moment each time.
    local length round
    for round in $(seq 10); do
        request lay-out -b "session_num=$session" -H 'X-CSRF-Token: qolvi' \
            --data "v2=y&rq=1&res_cmd0=90&tokenget=$token" "$cgi"
        grep -q '"status":20' "$out/lay-out.body" || fail "backup $round: not laid out"
        request backup -b "session_num=$session" "$cgi?v2_action=givemeconfig&tokenget=$token"
        [ "$code" = 200 ] || fail "backup $round: $code"
        [[ $(header backup Content-Type) == application/octet-stream* ]] || fail "backup $round: type"
        [[ $(header backup Content-disposition) == 'attachment; filename="'*_config.xml'"' ]] ||
            fail "backup $round: $(header backup Content-disposition)"
        cmp -s "$out/backup.body" demo/config.xml || fail "backup $round: not the backup"
        # Apache at times drops the handler's length and sends the body in chunks.
        length=$(header backup Content-Length)
        [ -z "$length" ] || [ "$length" = "$(wc -c <demo/config.xml)" ] || fail "backup $round: length $length"
        [ ! -e "$demo/tmp/config.xml" ] || fail "backup $round: not removed once sent"
    done

    # A 5 MiB firmware image streamed to the device whole.
    head -c $((5 * 1024 * 1024)) /dev/urandom >"$work/firmware.bin"
    request firmware -b "session_num=$session" -F "firmware=@$work/firmware.bin" "$cgi"
    [ "$code" = 200 ] || fail "firmware: $code"
    [ "$(cat "$out/firmware.body")" = "<html><body>20</body></html>" ] ||
        fail "firmware: $(head -c 200 "$out/firmware.body")"
    cmp -s "$demo/device/firmware.bin" "$work/firmware.bin" || fail "firmware: image not whole"

    # Five wrong passwords from this address, then the ban page for it.
    for i in 1 2 3 4 5; do
        request wrong -F update_login=admin -F "update_password=wrong$i" "$cgi"
        [ "$code" = 200 ] || fail "wrong password $i: $code"
    done
    request banned "$base/"
    [ "$code" = 200 ] || fail "ban page: $code"
    grep -q 'data-page="ban"' "$out/banned.body" || fail "ban page: not the ban page"

    # A guesser on the LAN with 12 addresses, each one guess short of its own
    # ban, the right password last: the daemon checks at most 10 credentials in
    # the window whatever the number of addresses, and the guesser stays out.
    local state=$demo/device/device.json checks n i password
    sed '0,/{/s//{"journal": "journal.log",/' "$state" >"$state.new"
    chown --reference="$state" "$state.new" 2>/dev/null || true
    chmod --reference="$state" "$state.new"
    mv "$state.new" "$state"
    for n in $(seq 2 13); do
        for i in 1 2 3 4; do
            password=guess$n-$i
            [ "$n.$i" != 13.4 ] || password=kvelda-demo
            request guess --interface "127.0.0.$n" -F update_login=admin -F "update_password=$password" "$cgi"
            [ "$code" = 200 ] || fail "guess $i from 127.0.0.$n: $code"
        done
    done
    [ -f "$demo/device/journal.log" ] || fail "guesses from 12 addresses: no journal"
    checks=$(grep -c '"op":"ReadFromDaemon","args":\[187\]' "$demo/device/journal.log" || true)
    [ "$checks" -le 10 ] || fail "guesses from 12 addresses: the daemon checked $checks"
    ! grep -q 'data-page="start"' "$out/guess.body" ||
        fail "guesses from 12 addresses: password found after $checks checks"

    # No handler ended by a signal: a server logs that as an error (lighttpd
    # "CGI pid N died with signal 13"), although the reply may have arrived.
    local deaths
    deaths=$(cat "$work/$server.log" "$demo/apache/error.log" 2>/dev/null |
        grep -Ei 'signal|killed|SIGPIPE|SIGTERM' || true)
    [ -z "$deaths" ] || fail "the error log shows a signal death: $(head -3 <<<"$deaths")"

    echo "$server: passed in $((SECONDS - started)) s (a refused poll became $refused)"
}

passed=0
failed=0
for server in "${servers[@]}"; do
    started=$SECONDS
    set +e
    (
        set -e
        smoke
    )
    status=$?
    set -e
    if [ "$status" = 0 ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "--- tools/run.sh --server $server:" >&2
        tail -20 "$work/$server.log" >&2
        for log in "$work/$server"/apache/error.log "$work/$server-replies/curl.log"; do
            [ -f "$log" ] && { echo "--- $log:" >&2; tail -20 "$log" >&2; }
        done
    fi
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
