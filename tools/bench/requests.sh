# The kinds of request that tools/bench.sh measures and tests/budget/budget.sh
# holds to their instruction budgets, against the store tools/bench/store.json
# and the device tools/bench/device.json. Sourced by both.
#
#   request_of KIND    sets vars (the CGI variables, NAME=value) and body
#                      (the file for standard input); KIND base: only the
#                      variables every kind has
#   marker_of KIND     prints what a correct answer holds: a measurement of a
#                      refused request means nothing
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

request_of() {
    local form=(REQUEST_METHOD=POST CONTENT_TYPE=application/x-www-form-urlencoded)
    local address=192.168.0.100
    vars=(HTTP_HOST=192.168.0.1 SERVER_PROTOCOL=HTTP/1.1 "HTTP_USER_AGENT=Mozilla/5.0 (X11; Linux x86_64)")
    body=/dev/null
    case $1 in
    base) ;; # only what every kind has
    get) vars+=(REQUEST_METHOD=GET) ;;
    login) vars+=(REQUEST_METHOD=GET QUERY_STRING=lang=eng) ;;
    wrong)
        body=$bench_dir/wrong.body
        address=192.168.0.101
        vars+=("${form[@]}" "CONTENT_LENGTH=$(stat -c %s "$body")")
        ;;
    start) vars+=(REQUEST_METHOD=GET HTTP_COOKIE=session_num=ADMINBENCH00001) ;;
    poll)
        # The Overview's poll: two resident requests, the records of object
        # 50 and message 35 as JSON.
        body=$bench_dir/poll.body
        vars+=("${form[@]}" "CONTENT_LENGTH=$(stat -c %s "$body")"
            HTTP_COOKIE=session_num=ADMINBENCH00001 X_CSRF_TOKEN=qolvi)
        ;;
    *) return 1 ;;
    esac
    vars+=("REMOTE_ADDR=$address")
}

marker_of() {
    case $1 in
    get) echo 'name="update_login"' ;;
    login) echo 'Set-Cookie: session_num=' ;;
    wrong) echo 'data-key="bad_auth"' ;;
    start) echo 'id="wifi-clients"' ;;
    poll) echo '"config_id": 35' ;;
    upload) echo '<html><body>20</body></html>' ;;
    esac
}
