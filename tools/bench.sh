#!/usr/bin/env bash
# Measures the handler against the floor, the cheapest CGI program there is (a
# static C program that prints a header block), side by side in one run, for
# each kind of request; and through lighttpd and through nginx with fcgiwrap,
# with wrk. Prints one table and puts it into docs/performance.md between its
# bench markers.
#
#   tools/bench.sh [runs]      (default 200 runs of each program per kind)
#
# Every file lives on a RAM file system (/dev/shm), the session store is a
# fixed fixture of 10 sessions and 5 addresses, laid anew before every run.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
runs=${1:-200}
load_start=$(cut -d' ' -f1 /proc/loadavg)
upload_mib=64
upload_runs=5

tools/setup.sh valgrind wrk lighttpd nginx fcgiwrap

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZEZEZ_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target zezez.cgi >/dev/null

shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || { echo "needs a writable RAM file system at $shm" >&2; exit 1; }
work=$(mktemp -d "$shm/zezez-bench-XXXXXX")
servers=()
stop_servers() {
    local pid
    # fcgiwrap's workers outlive their parent (and it makes new ones while it
    # lives): it leads a process group of its own, which goes whole.
    for pid in "${servers[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
    for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null || true; done
    servers=()
}
cleanup() {
    stop_servers
    rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -static -o "$work/floor.cgi" tools/bench/floor.c
cc -O2 -o "$work/runner" tools/bench/runner.c
mkdir -p "$work/tmp"
cp -R tools/bench/www "$work/www"
cp "$build/zezez.cgi" "$work/www/zezez.cgi"
cp "$work/floor.cgi" "$work/www/floor.cgi"
handler=$work/www/zezez.cgi
floor=$work/www/floor.cgi
store=$work/tmp/check_session.json
sed "s/@UPTIME@/$(cut -d. -f1 /proc/uptime)/" tools/bench/store.json >"$work/store.json"
cp tools/bench/device.json "$work/device.json"
# The same device keeping the firmware it is sent.
sed '1s|{|{\n  "firmware_image": "image.bin",|' tools/bench/device.json >"$work/device-image.json"

admin=ADMINBENCH00001
upload_device=device.json
poll_body=$(cat tools/bench/poll.body)
csrf=qolvi
source tools/bench/requests.sh

# Each kind's variables as the runner's -e options (set into the array opts).
env_array() { # kind
    local device=device.json v
    if [ "$1" = upload ]; then
        device=$upload_device
        request_of base
        vars+=(REQUEST_METHOD=POST "CONTENT_TYPE=multipart/form-data; boundary=XyZ"
            "CONTENT_LENGTH=$(stat -c %s "$work/upload")" "HTTP_COOKIE=session_num=$admin")
    else
        request_of "$1"
    fi
    opts=()
    for v in "${vars[@]}" "ZEZEZ_TMPDIR=$work/tmp" "ZEZEZ_DEVICE=$work/$device"; do opts+=(-e "$v"); done
}
body_of() {
    if [ "$1" = upload ]; then echo "$work/upload"; else request_of "$1"; echo "$body"; fi
}

# A 64 MiB firmware image in a multipart body.
head -c $((upload_mib << 20)) /dev/urandom >"$work/image.src"
{
    printf -- '--XyZ\r\nContent-Disposition: form-data; name="firmware"; filename="fw.img"\r\n'
    printf 'Content-Type: application/octet-stream\r\n\r\n'
    cat "$work/image.src"
    printf -- '\r\n--XyZ--\r\n'
} >"$work/upload"

run() { # kind, runs, programs...
    local kind=$1 n=$2
    shift 2
    env_array "$kind"
    (cd "$work/www" && "$work/runner" -n "$n" -s "$work/store.json:$store" -i "$(body_of "$kind")" \
        "${opts[@]}" -- "$@")
}

# Instructions of one run in user space, under callgrind.
instructions() { # kind, program
    local kind=$1 program=$2 assignments=() i
    env_array "$kind"
    for ((i = 1; i < ${#opts[@]}; i += 2)); do assignments+=("${opts[i]}"); done
    cp "$work/store.json" "$store"
    (cd "$work/www" && env -i "${assignments[@]}" valgrind --tool=callgrind --callgrind-out-file=/dev/null \
        "$program" <"$(body_of "$kind")" 2>&1 >/dev/null) |
        sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}

check() { # kind
    env_array "$1"
    (cd "$work/www" && "$work/runner" -n 1 -s "$work/store.json:$store" -i "$(body_of "$1")" \
        -o "$work/out" "${opts[@]}" -- "$handler" >/dev/null)
    if ! grep -qF -- "$(marker_of "$1")" "$work/out"; then
        echo "the $1 request was not answered as expected:" >&2
        head -c 2000 "$work/out" >&2
        exit 1
    fi
}

ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
kinstr() { awk -v n="$1" 'BEGIN { printf "%.0f k", n / 1000 }'; }

declare -A title=(
    [get]="plain GET, service session (login page)"
    [login]="login page, client without a session"
    [wrong]="login with a wrong password"
    [start]="start page, administrator"
    [poll]="status poll, rq=2 (Overview)"
)
declare -A goal=([get]="≤ 1.10" [login]="≤ 1.10" [wrong]="≤ 1.10" [start]="≤ 1.10" [poll]="≤ 1.10")

rows=()
for kind in get login wrong start poll; do
    check "$kind"
    read -r h_us h_kib f_us f_kib < <(run "$kind" "$runs" "$handler" "$floor" | paste -sd' ')
    h_in=$(instructions "$kind" "$handler")
    f_in=$(instructions "$kind" "$floor")
    rows+=("| ${title[$kind]} | $(ms "$h_us") | $(ms "$f_us") | $(ratio "$h_us" "$f_us") | ${goal[$kind]:-} | $(kinstr "$h_in") | $(kinstr "$f_in") | $h_kib | $f_kib |")
    echo "${rows[-1]}" >&2
done

# The upload against cat moving the same bytes through the same pipe. The
# device's daemon, not the handler, writes the image: the timed runs use a
# stand-in that keeps none, one more run one that writes it to the RAM disk.
upload_device=device-image.json
check upload
cmp -s "$work/image.src" "$work/image.bin" || { echo "the stored image differs from the upload" >&2; exit 1; }
read -r i_us _ < <(run upload "$upload_runs" "$handler" | paste -sd' ')
rm -f "$work/image.bin"
upload_device=device.json
read -r u_us u_kib c_us c_kib < <(run upload "$upload_runs" "$handler" /bin/cat | paste -sd' ')
u_in=$(instructions upload "$handler")
mibps() { awk -v m="$upload_mib" -v us="$1" 'BEGIN { printf "%.0f", m / (us / 1e6) }'; }
upload_row="| firmware upload, $upload_mib MiB (against \`cat\`) | $(ms "$u_us") | $(ms "$c_us") | $(ratio "$u_us" "$c_us") | ≤ 2.00 | $(kinstr "$u_in") | – | $u_kib | $c_kib |"
echo "$upload_row" >&2
throughput="Upload throughput: handler $(mibps "$u_us") MiB/s, \`cat\` $(mibps "$c_us") MiB/s; $(mibps "$i_us") MiB/s when the stand-in also writes the image to the RAM disk."

# Through the servers: the status poll against the floor, wrk on loopback.
free_port() {
    local p
    for p in $(seq "$1" $(($1 + 99))); do
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
    done
    echo "no free port" >&2
    exit 1
}
mkdir -p "$work/upload-dir"
cat >"$work/poll.lua" <<EOF
wrk.method = "POST"
wrk.body = "$poll_body"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Cookie"] = "session_num=$admin"
wrk.headers["X-CSRF-Token"] = "$csrf"
EOF

start_lighttpd() { # port
    cat >"$work/lighttpd.conf" <<EOF
server.modules = ("mod_setenv", "mod_cgi")
server.bind = "127.0.0.1"
server.port = $1
server.document-root = "$work/www"
server.upload-dirs = ("$work/upload-dir")
server.errorlog = "$work/lighttpd.log"
cgi.assign = (".cgi" => "")
setenv.set-environment = ("ZEZEZ_TMPDIR" => "$work/tmp", "ZEZEZ_DEVICE" => "$work/device.json")
EOF
    lighttpd -D -f "$work/lighttpd.conf" &
    servers+=($!)
}
# fcgiwrap with a worker per core, as the demo starts it: a single one runs
# the requests of all connections one after the other.
start_nginx() { # port
    local user=""
    [ "$(id -u)" = 0 ] && user="user root;"
    rm -f "$work/fcgiwrap.sock"
    setsid fcgiwrap -c "$(nproc)" -s "unix:$work/fcgiwrap.sock" &
    servers+=($!)
    cat >"$work/nginx.conf" <<EOF
$user
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $work/upload-dir;
    fastcgi_temp_path $work/upload-dir/fastcgi;
    proxy_temp_path $work/upload-dir/proxy;
    uwsgi_temp_path $work/upload-dir/uwsgi;
    scgi_temp_path $work/upload-dir/scgi;
    server {
        listen 127.0.0.1:$1;
        root $work/www;
        location ~ \.cgi\$ {
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
            fastcgi_param ZEZEZ_TMPDIR $work/tmp;
            fastcgi_param ZEZEZ_DEVICE $work/device.json;
            fastcgi_pass unix:$work/fcgiwrap.sock;
        }
    }
}
EOF
    nginx -c "$work/nginx.conf" &
    servers+=($!)
}

rate() { # port, script path, connections
    local threads=$(($3 < 2 ? 1 : 2))
    wrk -t"$threads" -c"$3" -d5s -s "$work/poll.lua" "http://127.0.0.1:$1/$2" |
        awk '/Non-2xx/ { bad = 1 } /^Requests\/sec/ { r = $2 } END { if (bad) r = 0; printf "%.0f", r }'
}
# Rounds in turns, each ratio from one round's pair: the load that other work
# puts on the machine drifts within seconds. The medians are reported.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
lrounds=3
lrows=()
declare -A server_title=([lighttpd]="lighttpd" [nginx]="nginx + fcgiwrap")
for name in lighttpd nginx; do
    port=$(free_port 18400)
    cp "$work/store.json" "$store"
    "start_$name" "$port"
    for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
    # One poll by hand: it must be answered, and it settles the store on the
    # address the server reports.
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'POST /zezez.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\nCookie: session_num=%s\r\nX-CSRF-Token: %s\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s' \
        "$admin" "$csrf" ${#poll_body} "$poll_body" >&3
    if ! grep -qF '"config_id": 35' <&3; then echo "$name did not answer the poll" >&2; exit 1; fi
    exec 3<&-
    for c in 1 8; do
        hs=() fs=() rs=()
        for ((round = 0; round < lrounds; round++)); do
            hs+=("$(rate "$port" zezez.cgi "$c")")
            fs+=("$(rate "$port" floor.cgi "$c")")
            rs+=("$(ratio "${hs[-1]}" "${fs[-1]}")")
        done
        lrows+=("| status poll through ${server_title[$name]}, $c connection$([ "$c" = 1 ] || echo s) | $(median "${hs[@]}") | $(median "${fs[@]}") | $(median "${rs[@]}") | ≥ 0.95 |")
        echo "${lrows[-1]}" >&2
    done
    stop_servers
done

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
machine="$cpu, $(nproc) cores, Linux $(uname -r), $(lighttpd -v 2>/dev/null | head -1 | cut -d' ' -f1), $(nginx -v 2>&1 | sed 's/.*: //'), fcgiwrap $(dpkg-query -W -f='${Version}' fcgiwrap 2>/dev/null || echo '?'), $(cc --version | head -1)"
load_end=$(cut -d' ' -f1 /proc/loadavg)
table=$(
    echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $machine; $runs runs of each program per kind, alternating; 1-minute load average $load_start at the start, $load_end at the end."
    echo
    echo "| Request | handler, ms | floor, ms | ratio | goal | handler, instructions | floor, instructions | handler, peak KiB | floor, peak KiB |"
    echo "|---|---:|---:|---:|---|---:|---:|---:|---:|"
    printf '%s\n' "${rows[@]}" "$upload_row"
    echo
    echo "$throughput Peak memory goal: about 1 MiB (at most 1536 KiB) for every request."
    echo
    echo "| Through a server + wrk (loopback, $lrounds rounds of 5 s in turns, medians) | handler, requests/s | floor, requests/s | ratio | goal |"
    echo "|---|---:|---:|---:|---|"
    printf '%s\n' "${lrows[@]}"
)
echo
echo "$table"

# Into docs/performance.md, between the markers.
awk -v table="$table" '
    /<!-- bench:begin -->/ { print; print ""; print table; print ""; skip = 1; next }
    /<!-- bench:end -->/ { skip = 0 }
    !skip' docs/performance.md >"$work/performance.md" && cp "$work/performance.md" "$repo/docs/performance.md"
