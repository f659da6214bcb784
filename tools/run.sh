#!/usr/bin/env bash
# Runs the product on the demo device: builds the handler, lays out a private
# copy of the web root and of the device, and serves them on 127.0.0.1 in the
# foreground with one of the web servers whose configuration demo/ holds.
# Ctrl-C stops it and removes the copy.
#
#   tools/run.sh [--server NAME]
#     lighttpd     lighttpd with mod_cgi (the default)
#     nginx        nginx with fcgiwrap
#     busybox      BusyBox httpd
#     apache-cgid  Apache httpd with mod_cgid
#     apache-cgi   Apache httpd with mod_cgi
#     h2o          h2o with its FastCGI-to-CGI bridge
#
#   ZEZEZ_PORT      port to listen on (default 8080)
#   ZEZEZ_DEMO_DIR  lay the copy out in this directory (created when missing,
#                   left in place at the end) instead of a temporary one
#
# Started as root, it hands the copy to the user nobody and runs the servers
# as that user: no web server or handler of the demo runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "usage: tools/run.sh [--server lighttpd|nginx|busybox|apache-cgid|apache-cgi|h2o]" >&2
    exit 2
}
server=lighttpd
while [ $# -gt 0 ]; do
    case $1 in
        --server) [ $# -ge 2 ] || usage; server=$2; shift 2 ;;
        --server=*) server=${1#*=}; shift ;;
        *) usage ;;
    esac
done
case $server in
    lighttpd) tools/setup.sh lighttpd ;;
    nginx) tools/setup.sh nginx fcgiwrap ;;
    busybox) tools/setup.sh busybox ;;
    apache-cgid | apache-cgi) tools/setup.sh apache2 ;;
    h2o) tools/setup.sh h2o ;;
    *) usage ;;
esac

# The demo device's administrator account, as in demo/device.json.
login=admin
password=kvelda-demo

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target zezez.cgi >/dev/null

port=${ZEZEZ_PORT:-8080}
if [ -n "${ZEZEZ_DEMO_DIR:-}" ]; then
    mkdir -p "$ZEZEZ_DEMO_DIR"
    run=$(cd "$ZEZEZ_DEMO_DIR" && pwd)
    keep=1
else
    run=$(mktemp -d /tmp/zezez-demo-XXXXXX)
    keep=0
fi

pids=()
cleanup() {
    trap - EXIT INT TERM
    local pid
    # A server that leads a process group of its own (fcgiwrap, whose workers
    # outlive it) goes whole.
    for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    [ "$keep" = 1 ] || rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A fresh device and web root at every start; the repo's files are only read.
# The handler's tmp dir, the device and the servers' body buffers hold
# passwords and firmware: nobody but the servers' user may enter them.
rm -rf "$run/www" "$run/tmp" "$run/device" "$run/upload" "$run/srv" "$run/conf" "$run/apache"
mkdir -p "$run/www" "$run/tmp" "$run/device" "$run/upload" "$run/conf"
chmod 700 "$run" "$run/tmp" "$run/device" "$run/upload"
cp -R demo/www/. "$run/www/"
cp demo/device.json "$run/device/device.json"
# What every configuration backup holds. On a device another component leaves
# a backup in the tmp directory when the interface asks for one, and the
# handler deletes it once sent: here the device's stand-in copies this file
# there (the procedure named by "backup" in device.json), behind any server.
cp demo/config.xml "$run/device/config.xml"
render() { sed -e "s|@RUNDIR@|$run|g" -e "s|@PORT@|$port|g" "$1" >"$run/conf/$(basename "$1")"; }
case $server in
    busybox)
        mkdir -p "$run/srv/cgi-bin"
        cp -R demo/www/res "$run/srv/res"
        cp build/zezez.cgi "$run/srv/cgi-bin/index.cgi"
        : >"$run/srv/index.cgi"
        render demo/busybox/httpd.conf
        ;;
    h2o)
        # The handler alone in the directory h2o runs it from; the pages stay in www/.
        mkdir -p "$run/srv"
        cp build/zezez.cgi "$run/srv/zezez.cgi"
        ;;
    *)
        cp build/zezez.cgi "$run/www/zezez.cgi"
        ;;
esac
case $server in
    lighttpd) render demo/lighttpd/lighttpd.conf ;;
    nginx) render demo/nginx/nginx.conf ;;
    apache-*) render demo/apache/apache2.conf; mkdir -p "$run/apache" ;;
    h2o) render demo/h2o/h2o.conf ;;
esac

as_server=()
if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody:"$(id -g nobody)" "$run"
    as_server=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups --)
fi
start() {
    "${as_server[@]}" "$@" &
    pids+=($!)
}
export ZEZEZ_RUNDIR=$run ZEZEZ_PORT=$port
case $server in
    lighttpd)
        start lighttpd -D -f "$run/conf/lighttpd.conf"
        ;;
    nginx)
        # One worker per core: each runs one request at a time.
        start setsid fcgiwrap -c "$(nproc)" -s "unix:$run/fcgiwrap.sock"
        start nginx -e stderr -c "$run/conf/nginx.conf"
        ;;
    busybox)
        ZEZEZ_WEBROOT=$run/www ZEZEZ_TMPDIR=$run/tmp ZEZEZ_DEVICE=$run/device/device.json \
            start busybox httpd -f -p "127.0.0.1:$port" -h "$run/srv" -c "$run/conf/httpd.conf"
        ;;
    apache-cgid)
        start apache2 -f "$run/conf/apache2.conf" -D FOREGROUND
        ;;
    apache-cgi)
        start apache2 -f "$run/conf/apache2.conf" -D FOREGROUND -D ZEZEZ_MOD_CGI
        ;;
    h2o)
        start h2o -c "$run/conf/h2o.conf"
        ;;
esac

# Ready once it serves a file: a server binds its socket before it has read
# everything it needs, and may still give up after that.
answers() {
    (
        exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
        printf 'HEAD /res/zezez.css HTTP/1.0\r\n\r\n' >&3
        read -r -t 2 status <&3 && [[ $status == HTTP/1.?" 200"* ]]
    ) 2>/dev/null
}
running() {
    local pid
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || return 1; done
}
ready=0
for _ in $(seq 100); do
    running || break
    if answers && running; then ready=1; break; fi
    sleep 0.1
done
if [ "$ready" = 0 ]; then
    echo "$server does not answer on 127.0.0.1:$port" >&2
    exit 1
fi

cat <<EOF
zezez on the demo device ($server): http://127.0.0.1:$port/
  login: $login   password: $password
  device state: $run/device/device.json
Ctrl-C stops it.
EOF
# Until one of the server's processes ends.
wait -n "${pids[@]}"
