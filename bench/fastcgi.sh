#!/usr/bin/env bash
# A PHP "hello" through FastCGI: php-fpm from Debian (one static pool of
# four children on a loopback port) behind zelva's fastcgi_pass and behind
# lighttpd's mod_fastcgi, both servers with two workers pinned to two
# cores, the load (wrk, 50 connections) on the other cores.
#
# For each server: requests per second (rounds interleave the servers, the
# median is reported) and its ratio to the comparison server, with zelva
# both opening a connection to php-fpm per request and keeping them
# (fastcgi_keep_conn on, upstream keepalive).
#
#   bench/fastcgi.sh   (ZLV_BENCH_SECONDS=10, ZLV_BENCH_ROUNDS=3 by default)
#
# Needs: wrk, lighttpd, php8.2-fpm, curl. A number here is a measurement,
# never a pass/fail threshold.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${ZLV_BENCH_SECONDS:-10}
rounds=${ZLV_BENCH_ROUNDS:-3}
ncpu=$(nproc)
server_cpus="0,1"
fpm_cpus="2-5"
load_cpus="6-$((ncpu - 1))"
fpm=$(command -v php-fpm8.2 || echo /usr/sbin/php-fpm8.2)

for tool in wrk lighttpd curl taskset; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 2; }
done
[ -x "$fpm" ] || { echo "bench: php8.2-fpm is missing" >&2; exit 2; }
[ -x "$root/build/release/zelva" ] || "$root/tools/dev.sh" build release >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; sleep 0.5; rm -rf "$work"' EXIT
mkdir -p "$work/html" "$work/conf" "$work/logs" "$work/temp" "$work/rt"
chmod 755 "$work" "$work/html"
printf '<?php echo "hello\\n";\n' > "$work/html/hello.php"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
fpm_port=$(free_port)
port=$(free_port)

wait_port() {
    for _ in $(seq 1 100); do
        (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0
        sleep 0.1
    done
    echo "bench: nothing listens on $1" >&2
    return 1
}

cat > "$work/conf/php-fpm.conf" <<CONF
[global]
pid = $work/logs/php-fpm.pid
error_log = $work/logs/php-fpm.log
daemonize = no
[bench]
user = root
group = root
listen = 127.0.0.1:$fpm_port
listen.backlog = 1024
pm = static
pm.max_children = 4
pm.max_requests = 0
CONF
setsid taskset -c "$fpm_cpus" "$fpm" -R -n -y "$work/conf/php-fpm.conf" -F >/dev/null 2>&1 &
fpm_pid=$!
wait_port "$fpm_port"

start_zelva() { # $1: extra location lines, $2: extra http lines
    cat > "$work/conf/zelva.conf" <<CONF
daemon off;
worker_processes 2;
error_log logs/error.log warn;
pid logs/zelva.pid;
events { worker_connections 4096; }
http {
    access_log off;
    $2
    server {
        listen 127.0.0.1:$port;
        root html;
        keepalive_requests 100000;
        location ~ \.php\$ {
            fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
            fastcgi_param REQUEST_METHOD \$request_method;
            $1
        }
    }
}
CONF
    ZLV_RUNTIME_DIR="$work/rt" taskset -c "$server_cpus" "$root/build/release/zelva" -p "$work/" \
        >/dev/null 2>&1 &
    server_pid=$!
}

start_lighttpd() {
    cat > "$work/lighttpd.conf" <<CONF
server.modules += ( "mod_fastcgi" )
server.document-root = "$work/html"
server.port = $port
server.bind = "127.0.0.1"
server.max-worker = 2
server.max-keep-alive-requests = 100000
server.errorlog = "$work/logs/lighttpd.log"
fastcgi.server = ( ".php" => (( "host" => "127.0.0.1", "port" => $fpm_port, "check-local" => "disable" )) )
CONF
    setsid taskset -c "$server_cpus" lighttpd -D -f "$work/lighttpd.conf" >/dev/null 2>&1 &
    server_pid=$!
}

start_server() {
    case $1 in
        zelva) start_zelva "fastcgi_pass 127.0.0.1:$fpm_port;" "" ;;
        zelva-keep) start_zelva "fastcgi_pass fpm; fastcgi_keep_conn on;" \
            "upstream fpm { server 127.0.0.1:$fpm_port; keepalive 16; }" ;;
        lighttpd) start_lighttpd ;;
    esac
}

stop_server() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    sleep 0.5
}

servers="zelva zelva-keep lighttpd"
declare -A results
for round in $(seq 1 "$rounds"); do
    for s in $servers; do
        start_server "$s"
        wait_port "$port"
        body=$(curl -s "http://127.0.0.1:$port/hello.php")
        [ "$body" = "hello" ] || { echo "bench: $s answered '$body'" >&2; exit 1; }
        rps=$(taskset -c "$load_cpus" wrk -t 4 -c 50 -d "${secs}s" "http://127.0.0.1:$port/hello.php" |
              awk '/Requests\/sec/ {print int($2)}')
        results[$s]="${results[$s]:-} $rps"
        stop_server
    done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
printf '%-12s %10s   (rounds: requests/s)\n' server 'req/s'
for s in $servers; do
    printf '%-12s %10s   (%s )\n' "$s" "$(echo "${results[$s]}" | median)" "${results[$s]}"
done
base=$(echo "${results[lighttpd]}" | median)
for s in zelva zelva-keep; do
    awk -v a="$(echo "${results[$s]}" | median)" -v b="$base" -v s="$s" \
        'BEGIN { printf "ratio %s / lighttpd: %.2f\n", s, (b > 0 ? a / b : 0) }'
done
