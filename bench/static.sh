#!/usr/bin/env bash
# Static files from the optimised build under each event method (and with
# open_file_cache), side by side with lighttpd and h2o from Debian serving
# the same files with two workers each. The servers are pinned to two cores
# and the load runs on the others, so that the server is the bottleneck.
#
# For every server, in one run:
# - requests per second (wrk, 200 connections) for 1 KiB and 100 KiB in
#   clear text and 1 KiB over TLS; rounds interleave the servers and the
#   medians are reported;
# - server CPU time per request at a fixed offered load (h2load --rps over
#   many connections): user + system time of all the server's processes
#   from /proc before and after, divided by the requests, for 1 KiB and
#   100 KiB, clear text and TLS;
# - memory per idle keep-alive connection: the proportional set size of
#   the server's processes before and after 10,000 connections have each
#   made one request and stay open; then the 1 KiB rate while 8,000 such
#   connections are open, and what it loses in percent against a plain
#   1 KiB run of the same server right after they are closed (adjacent
#   runs, so that load elsewhere on the machine moves both alike; select
#   holds 1,024 sockets and is left out);
# - for zelva, system calls per request (strace -c over a fixed number of
#   requests).
#
#   bench/static.sh   (ZLV_BENCH_SECONDS=10, ZLV_BENCH_ROUNDS=3 by default;
#                      ZLV_BENCH_SERVERS="zelva-select h2o" measures a subset;
#                      ZLV_BENCH_IDLE=10000 and ZLV_BENCH_IDLE_RATE=8000 idle
#                      connections for the memory and the rate figure;
#                      ZLV_BENCH_SERVER_CPUS=0,1 and ZLV_BENCH_LOAD_CPUS pin
#                      the servers and the load; ZLV_BENCH_PORT=18080, and
#                      363 above it for TLS)
#
# Needs: wrk, h2load (nghttp2-client), strace, lighttpd with
# lighttpd-mod-openssl, h2o, openssl, curl, python3. A number here is a
# measurement, never a pass/fail threshold.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${ZLV_BENCH_SECONDS:-10}
rounds=${ZLV_BENCH_ROUNDS:-3}
rps_small=${ZLV_BENCH_RPS_1K:-30000}
rps_large=${ZLV_BENCH_RPS_100K:-5000}
load_conns=${ZLV_BENCH_LOAD_CONNECTIONS:-200}
idle_conns=${ZLV_BENCH_IDLE:-10000}
idle_rate_conns=${ZLV_BENCH_IDLE_RATE:-8000}
strace_requests=${ZLV_BENCH_STRACE_REQUESTS:-20000}
most_idle=$(( idle_conns > idle_rate_conns ? idle_conns : idle_rate_conns ))
ncpu=$(nproc)
server_cpus=${ZLV_BENCH_SERVER_CPUS:-0,1}
load_cpus=${ZLV_BENCH_LOAD_CPUS:-2-$((ncpu - 1))}
load_ncpu=$(taskset -c "$load_cpus" nproc)
load_threads=$(( load_ncpu > 6 ? 6 : load_ncpu ))
tick=$(getconf CLK_TCK)

need="apt-get install wrk nghttp2-client strace lighttpd lighttpd-mod-openssl h2o openssl curl"
for tool in wrk h2load strace lighttpd h2o taskset curl openssl python3; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing ($need)" >&2; exit 2; }
done
[ -e /usr/lib/lighttpd/mod_openssl.so ] || { echo "bench: lighttpd-mod-openssl is missing" >&2; exit 2; }

[ -x "$root/build/release/zelva" ] || "$root/tools/dev.sh" build release >/dev/null

# Room for the idle connections on both sides.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; sleep 0.5; rm -rf "$work"' EXIT
mkdir -p "$work/html" "$work/conf" "$work/logs" "$work/temp" "$work/rt"
# h2o started as root serves as nobody: the files must be readable to all.
chmod 755 "$work"
head -c 1024 /dev/urandom > "$work/html/1k.bin"
head -c 102400 /dev/urandom > "$work/html/100k.bin"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -keyout "$work/conf/key.pem" -out "$work/conf/cert.pem" >/dev/null 2>&1
chmod 644 "$work/conf/key.pem"

port=${ZLV_BENCH_PORT:-18080}
tport=$((port + 363))
server_pid=

start_zelva() {
    local method=$1 extra=${2:-}
    cat > "$work/conf/zelva.conf" <<CONF
daemon off;
worker_processes 2;
error_log logs/error.log crit;
pid logs/zelva.pid;
events { worker_connections $((most_idle + 2000)); use $method; }
http {
    $extra
    server {
        listen 127.0.0.1:$port backlog=1024;
        listen 127.0.0.1:$tport ssl backlog=1024;
        ssl_certificate cert.pem;
        ssl_certificate_key key.pem;
        root html;
        keepalive_requests 100000;
        keepalive_timeout 300s;
        # The other servers are measured without an access log too.
        access_log off;
    }
}
CONF
    ZLV_RUNTIME_DIR="$work/rt" taskset -c "$server_cpus" "$root/build/release/zelva" -p "$work/" \
        >/dev/null 2>&1 &
    server_pid=$!
}

start_lighttpd() {
    cat > "$work/lighttpd.conf" <<CONF
server.modules += ( "mod_openssl" )
server.document-root = "$work/html"
server.port = $port
server.bind = "127.0.0.1"
server.max-worker = 2
server.max-keep-alive-requests = 100000
server.max-keep-alive-idle = 300
server.max-connections = $((most_idle + 2000))
server.max-fds = $(( (most_idle + 2000) * 2 ))
server.errorlog = "$work/logs/lighttpd.log"
\$SERVER["socket"] == "127.0.0.1:$tport" {
    ssl.engine = "enable"
    ssl.pemfile = "$work/conf/cert.pem"
    ssl.privkey = "$work/conf/key.pem"
}
CONF
    # lighttpd signals its whole process group when it stops its workers:
    # its own session keeps that signal away from this script.
    setsid taskset -c "$server_cpus" lighttpd -D -f "$work/lighttpd.conf" >/dev/null 2>&1 &
    server_pid=$!
}

start_h2o() {
    cat > "$work/h2o.conf" <<CONF
listen:
  host: 127.0.0.1
  port: $port
listen:
  host: 127.0.0.1
  port: $tport
  ssl:
    certificate-file: $work/conf/cert.pem
    key-file: $work/conf/key.pem
num-threads: 2
max-connections: $((most_idle + 2000))
http1-request-timeout: 300
error-log: $work/logs/h2o.log
hosts:
  default:
    paths:
      /:
        file.dir: $work/html
CONF
    taskset -c "$server_cpus" h2o -c "$work/h2o.conf" >/dev/null 2>&1 &
    server_pid=$!
}

start_server() {
    case $1 in
        zelva-cache) start_zelva select "open_file_cache max=1000 inactive=60s;" ;;
        zelva-*) start_zelva "${1#zelva-}" ;;
        lighttpd) start_lighttpd ;;
        h2o) start_h2o ;;
    esac
}

wait_port() {
    for _ in $(seq 1 100); do
        (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0
        sleep 0.1
    done
    echo "bench: server did not start" >&2
    return 1
}

stop_server() {
    kill $(jobs -p) 2>/dev/null || true
    sleep 0.5
    # Worker processes of the other servers may outlive their parent.
    pkill -9 -f "$work" 2>/dev/null || true
    wait 2>/dev/null || true
    sleep 0.5
}

# The server's processes: the one started and all its descendants.
server_pids() {
    local todo=("$server_pid") p c
    while [ ${#todo[@]} -gt 0 ]; do
        p=${todo[0]}
        todo=("${todo[@]:1}")
        [ -d "/proc/$p" ] || continue
        echo "$p"
        for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do
            todo+=("$c")
        done
    done
}

# User + system time of the server's processes, in clock ticks.
server_ticks() {
    local t=0 p v
    for p in $(server_pids); do
        v=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
        t=$((t + v))
    done
    echo "$t"
}

# Proportional set size of the server's processes, in KiB.
server_pss() {
    local t=0 p v
    for p in $(server_pids); do
        v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
        t=$((t + ${v:-0}))
    done
    echo "$t"
}

url_of() {
    local scheme=$1 file=$2
    if [ "$scheme" = https ]; then
        echo "https://127.0.0.1:$tport/$file"
    else
        echo "http://127.0.0.1:$port/$file"
    fi
}

# A server that answers anything but the file itself is not measured: one
# request is checked with curl first.
check_file() {
    local url=$1 file=$2 want got
    want=$(stat -c %s "$work/html/$file")
    got=$(curl -sk -o /dev/null -w '%{http_code} %{size_download}' "$url")
    if [ "$got" != "200 $want" ]; then
        echo "bench: $url answered \"$got\", expected \"200 $want\"" >&2
        return 1
    fi
}

# Requests per second; a run whose answers were not all 2xx is reported
# and counted as 0; socket errors are reported.
rate() {
    local name=$1 url=$2 file=$3 out
    check_file "$url" "$file" || { echo 0; return; }
    out=$(taskset -c "$load_cpus" wrk -t"$load_threads" -c200 -d"${secs}s" "$url")
    if grep -q 'Socket errors' <<< "$out"; then
        echo "bench: $name $url: $(grep 'Socket errors' <<< "$out" | tr -s ' ')" >&2
    fi
    if grep -q 'Non-2xx' <<< "$out"; then
        echo "bench: $name $url: $(grep 'Non-2xx' <<< "$out" | tr -s ' ')" >&2
        echo 0
        return
    fi
    awk '/Requests\/sec/ {printf "%d", $2}' <<< "$out"
}

# Server CPU microseconds per request at a fixed offered load; "-" when
# not every request succeeded.
cpu_per_request() {
    local name=$1 url=$2 file=$3 total=$4 n per out before after ok
    check_file "$url" "$file" || { echo -; return; }
    n=$((total * secs))
    per=$(( (total + load_conns - 1) / load_conns ))
    # Connections and sessions are made before the measured part.
    taskset -c "$load_cpus" h2load --h1 -t"$load_threads" -c"$load_conns" -n$((load_conns * 10)) \
        "$url" >/dev/null 2>&1 || true
    before=$(server_ticks)
    out=$(taskset -c "$load_cpus" h2load --h1 -t"$load_threads" -c"$load_conns" --rps "$per" \
        -n"$n" "$url" 2>&1) || true
    after=$(server_ticks)
    ok=$(awk '/^requests:/ {for (i = 1; i <= NF; i++) if ($(i+1) ~ /^succeeded/) print $i}' \
        <<< "$out")
    if [ "${ok:-0}" != "$n" ]; then
        echo "bench: $name $url: ${ok:-0} of $n requests succeeded" >&2
        echo -
        return
    fi
    awk -v t=$((after - before)) -v tick="$tick" -v n="$n" \
        'BEGIN { printf "%.1f", t * 1000000 / tick / n }'
}

# System calls per request of the workers, over a fixed number of requests.
syscalls_per_request() {
    local url=$1 file=$2 args=() p
    check_file "$url" "$file" || { echo -; return; }
    for p in $(server_pids); do
        [ "$p" = "$server_pid" ] || args+=(-p "$p")
    done
    strace -f -c -o "$work/strace.out" "${args[@]}" 2>/dev/null &
    local spid=$!
    sleep 1
    taskset -c "$load_cpus" h2load --h1 -t"$load_threads" -c50 -n"$strace_requests" "$url" \
        >/dev/null 2>&1 || true
    kill -INT "$spid" 2>/dev/null || true
    wait "$spid" 2>/dev/null || true
    awk -v n="$strace_requests" '$NF == "total" {printf "%.2f", $(NF-2) / n}' "$work/strace.out"
}

# Opens `n` keep-alive connections that have each made one request and
# stay open; the holder's pid is in $holder, empty when they could not be
# opened.
holder=
hold_idle() {
    local name=$1 n=$2
    rm -f "$work/idle.ready"
    python3 - "$port" "$n" "$work/idle.ready" <<'PY' &
import socket, sys, time
port, n, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /1k.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
    socks.append(s)
for s in socks:
    got = b""
    while len(got) < 1024 or b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("closed")
        got += chunk
open(ready, "w").close()
time.sleep(3600)
PY
    holder=$!
    for _ in $(seq 1 600); do
        [ -e "$work/idle.ready" ] && return
        kill -0 "$holder" 2>/dev/null || break
        sleep 0.1
    done
    echo "bench: $name did not keep $n idle connections" >&2
    release_idle
}

release_idle() {
    [ -n "$holder" ] || return 0
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    holder=
}

# Memory per idle keep-alive connection (bytes) with $idle_conns open, the
# 1 KiB rate with $idle_rate_conns open, and the rate right after they
# are closed.
idle() {
    local name=$1 before after bytes=- r=- plain=-
    before=$(server_pss)
    hold_idle "$name" "$idle_conns"
    if [ -n "$holder" ]; then
        after=$(server_pss)
        bytes=$(( (after - before) * 1024 / idle_conns ))
        release_idle
    fi
    hold_idle "$name" "$idle_rate_conns"
    if [ -n "$holder" ]; then
        r=$(rate "$name" "$(url_of http 1k.bin)" 1k.bin)
        release_idle
        plain=$(rate "$name" "$(url_of http 1k.bin)" 1k.bin)
    fi
    echo "$bytes $r $plain"
}

read -r -a servers <<< "${ZLV_BENCH_SERVERS:-zelva-select zelva-poll zelva-iocp zelva-cache lighttpd h2o}"
declare -A results

rate_cases=("http 1k.bin" "http 100k.bin" "https 1k.bin")
cpu_cases=("http 1k.bin $rps_small" "http 100k.bin $rps_large"
           "https 1k.bin $rps_small" "https 100k.bin $rps_large")

for round in $(seq 1 "$rounds"); do
    for s in "${servers[@]}"; do
        start_server "$s"
        wait_port "$port" || { echo "bench: $s did not start" >&2; exit 1; }
        wait_port "$tport" || { echo "bench: $s did not start" >&2; exit 1; }
        echo "bench: round $round $s" >&2
        # The idle connections first, on a server fresh from its start, so
        # that memory given back after the load runs cannot hide them.
        if [ "$round" = 1 ] && [ "$s" != zelva-select ] && [ "$s" != zelva-cache ]; then
            check_file "$(url_of http 1k.bin)" 1k.bin || true
            read -r results[$s,idle_bytes] results[$s,idle_rate] results[$s,idle_plain] \
                <<< "$(idle "$s")"
        fi
        for c in "${rate_cases[@]}"; do
            read -r scheme file <<< "$c"
            results[$s,rate,$scheme,$file]+="$(rate "$s" "$(url_of "$scheme" "$file")" "$file") "
        done
        if [ "$round" = 1 ]; then
            for c in "${cpu_cases[@]}"; do
                read -r scheme file total <<< "$c"
                results[$s,cpu,$scheme,$file]=$(cpu_per_request "$s" "$(url_of "$scheme" "$file")" \
                    "$file" "$total")
            done
            if [[ $s == zelva-* ]]; then
                for c in "http 1k.bin" "http 100k.bin" "https 1k.bin"; do
                    read -r scheme file <<< "$c"
                    results[$s,sys,$scheme,$file]=$(syscalls_per_request \
                        "$(url_of "$scheme" "$file")" "$file")
                done
            fi
        fi
        stop_server
    done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A med
for s in "${servers[@]}"; do
    for c in "${rate_cases[@]}"; do
        read -r scheme file <<< "$c"
        med[$s,$scheme,$file]=$(echo "${results[$s,rate,$scheme,$file]}" | median)
    done
done

echo "requests per second (wrk, 200 connections, median of $rounds)"
printf '%-14s %12s %12s %12s %14s %8s\n' server "1 KiB" "100 KiB" "1 KiB TLS" "1 KiB, idle" loss
for s in "${servers[@]}"; do
    loss=$(awk -v p="${results[$s,idle_plain]:--}" -v i="${results[$s,idle_rate]:--}" \
        'BEGIN { if (p > 0 && i != "-") printf "%.1f%%", (p - i) * 100 / p; else print "-" }')
    printf '%-14s %12s %12s %12s %14s %8s\n' "$s" "${med[$s,http,1k.bin]}" "${med[$s,http,100k.bin]}" \
        "${med[$s,https,1k.bin]}" "${results[$s,idle_rate]:--}" "$loss"
done
echo "(1 KiB, idle: with $idle_rate_conns idle keep-alive connections open; loss: against a"
echo " 1 KiB run of the same server right after they are closed)"

echo
echo "server CPU us per request (h2load --rps, $load_conns connections; 1 KiB at $rps_small/s, 100 KiB at $rps_large/s)"
printf '%-14s %10s %10s %10s %10s %14s\n' server "1 KiB" "100 KiB" "1 KiB TLS" "100K TLS" "bytes/idle"
for s in "${servers[@]}"; do
    printf '%-14s %10s %10s %10s %10s %14s\n' "$s" "${results[$s,cpu,http,1k.bin]}" \
        "${results[$s,cpu,http,100k.bin]}" "${results[$s,cpu,https,1k.bin]}" \
        "${results[$s,cpu,https,100k.bin]}" "${results[$s,idle_bytes]:--}"
done
echo "(bytes/idle: with $idle_conns idle keep-alive connections open)"

echo
echo "zelva system calls per request (strace -c over $strace_requests requests)"
printf '%-14s %10s %10s %10s\n' server "1 KiB" "100 KiB" "1 KiB TLS"
for s in "${servers[@]}"; do
    [[ $s == zelva-* ]] || continue
    printf '%-14s %10s %10s %10s\n' "$s" "${results[$s,sys,http,1k.bin]}" \
        "${results[$s,sys,http,100k.bin]}" "${results[$s,sys,https,1k.bin]}"
done

echo
echo "ratios to the other servers (rate: higher is better; CPU: lower is better)"
for z in "${servers[@]}"; do
    [[ $z == zelva-* ]] || continue
    for o in "${servers[@]}"; do
        [[ $o == zelva-* ]] && continue
        line="$z / $o:"
        for c in "${rate_cases[@]}"; do
            read -r scheme file <<< "$c"
            line+=$(awk -v a="${med[$z,$scheme,$file]}" -v b="${med[$o,$scheme,$file]}" \
                -v n="$scheme $file" 'BEGIN { if (b > 0) printf "  rate %s %.2f", n, a / b }')
        done
        for c in "${cpu_cases[@]}"; do
            read -r scheme file _ <<< "$c"
            line+=$(awk -v a="${results[$z,cpu,$scheme,$file]}" -v b="${results[$o,cpu,$scheme,$file]}" \
                -v n="$scheme $file" 'BEGIN { if (a != "-" && b != "-" && b > 0) printf "  cpu %s %.2f", n, a / b }')
        done
        echo "$line"
    done
done
