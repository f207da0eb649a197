#!/usr/bin/env bash
# Reverse-proxy throughput: zelva (optimised build, under each event method)
# passing a 1 KiB and a 100 KiB response from one fast back end (lighttpd
# from Debian serving files), side by side with HAProxy and h2o from Debian
# as proxies in front of the same back end. The proxies are pinned to two
# cores, the back end to one more and wrk to the rest, so that the proxy is
# the bottleneck; proxies are interleaved over three rounds and the medians
# are reported. The plain zelva runs talk to the back end without
# keep-alive (one upstream connection per request); the "-ka" runs keep
# their back-end connections in the upstream keepalive cache, as HAProxy
# and h2o do, and are the ones to compare with those.
#
#   bench/proxy.sh            (ZLV_BENCH_SECONDS=10, ZLV_BENCH_ROUNDS=3, ZLV_BENCH_PORT=18080)
#
# Needs: wrk, lighttpd, haproxy, h2o (apt-get install wrk lighttpd haproxy
# h2o). A number here is a measurement, never a pass/fail threshold.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${ZLV_BENCH_SECONDS:-10}
rounds=${ZLV_BENCH_ROUNDS:-3}
ncpu=$(nproc)
proxy_cpus="0,1"
backend_cpus="2"
wrk_cpus="3-$((ncpu - 1))"
wrk_threads=$(( ncpu - 3 > 6 ? 6 : ncpu - 3 ))

for tool in wrk lighttpd haproxy h2o taskset curl; do
    command -v "$tool" >/dev/null || {
        echo "bench: $tool is missing (apt-get install wrk lighttpd haproxy h2o)" >&2; exit 2; }
done

[ -x "$root/build/release/zelva" ] || "$root/tools/dev.sh" build release >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; sleep 0.5; rm -rf "$work"' EXIT
mkdir -p "$work/html" "$work/conf" "$work/logs" "$work/temp" "$work/rt"
chmod 755 "$work"
head -c 1024 /dev/urandom > "$work/html/1k.bin"
head -c 102400 /dev/urandom > "$work/html/100k.bin"

# ZLV_BENCH_PORT moves the proxy's port (the back end takes the next one),
# for a machine where another run holds the default.
port=${ZLV_BENCH_PORT:-18080}
backend=$((port + 1))

# The back end runs for the whole benchmark, in its own session (lighttpd
# signals its process group when it stops its workers).
cat > "$work/lighttpd.conf" <<CONF
server.document-root = "$work/html"
server.port = $backend
server.bind = "127.0.0.1"
server.max-worker = 1
server.max-keep-alive-requests = 100000
server.errorlog = "$work/logs/lighttpd.log"
CONF
setsid taskset -c "$backend_cpus" lighttpd -D -f "$work/lighttpd.conf" >/dev/null 2>&1 &
backend_pid=$!

start_zelva() {
    local method=$1 pass="http://127.0.0.1:$backend" ups="" ka=""
    # zelva-<method>-ka: through an upstream block with its keepalive cache.
    if [[ $method == *-ka ]]; then
        method=${method%-ka}
        pass="http://ka"
        ups="upstream ka { server 127.0.0.1:$backend; keepalive 32; }"
        ka='proxy_http_version 1.1; proxy_set_header Connection "";'
    fi
    cat > "$work/conf/zelva.conf" <<CONF
daemon off;
worker_processes 2;
error_log logs/error.log crit;
pid logs/zelva.pid;
events { worker_connections 4096; use $method; }
http {
    $ups
    server {
        listen 127.0.0.1:$port backlog=1024;
        keepalive_requests 100000;
        access_log off;
        location / {
            proxy_pass $pass;
            $ka
        }
    }
}
CONF
    ZLV_RUNTIME_DIR="$work/rt" taskset -c "$proxy_cpus" "$root/build/release/zelva" -p "$work/" \
        >/dev/null 2>&1 &
    proxy_pid=$!
}

start_haproxy() {
    cat > "$work/haproxy.cfg" <<CONF
global
    nbthread 2
defaults
    mode http
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend f
    bind 127.0.0.1:$port
    default_backend b
backend b
    server s1 127.0.0.1:$backend
CONF
    taskset -c "$proxy_cpus" haproxy -db -f "$work/haproxy.cfg" >/dev/null 2>&1 &
    proxy_pid=$!
}

start_h2o() {
    cat > "$work/h2o.conf" <<CONF
listen:
  host: 127.0.0.1
  port: $port
num-threads: 2
error-log: $work/logs/h2o.log
hosts:
  default:
    paths:
      /:
        proxy.reverse.url: http://127.0.0.1:$backend/
CONF
    taskset -c "$proxy_cpus" h2o -c "$work/h2o.conf" >/dev/null 2>&1 &
    proxy_pid=$!
}

wait_port() {
    local p=$1
    for _ in $(seq 1 100); do
        (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

stop_proxy() {
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
    sleep 1
}

# A proxy that answers anything but the file itself is not measured: one
# request is checked with curl first (size and digest), and a run whose
# answers were not all 2xx is reported and counted as 0.
check_file() {
    local file=$1 want got
    want="200 $(sha256sum < "$work/html/$file" | cut -c1-64)"
    got="$(curl -s -o "$work/got" -w '%{http_code}' "http://127.0.0.1:$port/$file") $(sha256sum < "$work/got" | cut -c1-64)"
    if [ "$got" != "$want" ]; then
        echo "bench: $file answered \"$got\", expected \"$want\"" >&2
        return 1
    fi
}

measure() {
    local name=$1 file=$2 out
    check_file "$file" || { echo 0; return; }
    out=$(taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c100 -d"${secs}s" \
        "http://127.0.0.1:$port/$file")
    if grep -q 'Socket errors' <<< "$out"; then
        echo "bench: $name $file: $(grep 'Socket errors' <<< "$out" | tr -s ' ')" >&2
    fi
    if grep -q 'Non-2xx' <<< "$out"; then
        echo "bench: $name $file: $(grep 'Non-2xx' <<< "$out" | tr -s ' ')" >&2
        echo 0
        return
    fi
    awk '/Requests\/sec/ {print $2}' <<< "$out"
}

wait_port "$backend" || { echo "bench: lighttpd did not start" >&2; exit 1; }

# ZLV_BENCH_SERVERS="zelva-select zelva-iocp-ka haproxy" measures a subset.
read -r -a servers <<< "${ZLV_BENCH_SERVERS:-zelva-select zelva-poll zelva-iocp zelva-select-ka zelva-poll-ka zelva-iocp-ka haproxy h2o}"
declare -A results

for round in $(seq 1 "$rounds"); do
    for s in "${servers[@]}"; do
        case $s in
            zelva-*) start_zelva "${s#zelva-}" ;;
            haproxy) start_haproxy ;;
            h2o) start_h2o ;;
        esac
        wait_port "$port" || { echo "bench: $s did not start" >&2; exit 1; }
        echo "bench: round $round $s" >&2
        for f in 1k.bin 100k.bin; do
            results[$s,$f]+="$(measure "$s" "$f") "
        done
        stop_proxy
    done
done

kill "$backend_pid" 2>/dev/null || true

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-16s %14s %14s\n' proxy "1 KiB req/s" "100 KiB req/s"
declare -A med
for s in "${servers[@]}"; do
    for f in 1k.bin 100k.bin; do
        med[$s,$f]=$(echo "${results[$s,$f]}" | median)
    done
    printf '%-16s %14s %14s\n' "$s" "${med[$s,1k.bin]}" "${med[$s,100k.bin]}"
done

echo
for z in "${servers[@]}"; do
    [[ $z == zelva-* ]] || continue
    for o in "${servers[@]}"; do
        [[ $o == zelva-* ]] && continue
        for f in 1k.bin 100k.bin; do
            awk -v a="${med[$z,$f]}" -v b="${med[$o,$f]}" -v z="$z" -v o="$o" -v f="$f" \
                'BEGIN { if (b > 0) printf "%s / %s (%s): %.2f\n", z, o, f, a / b }'
        done
    done
done
