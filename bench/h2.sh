#!/usr/bin/env bash
# HTTP/2 throughput of the optimised build beside h2o from Debian: h2load
# fetches a 1 KiB file over many streams per connection, over TLS (ALPN
# "h2") and over clear-text HTTP/2 with prior knowledge. The servers are
# pinned to two cores with two workers and h2load runs on the others, so
# that the server is the bottleneck; servers are interleaved over rounds
# and the medians are reported.
#
#   bench/h2.sh            (ZLV_BENCH_SECONDS=10, ZLV_BENCH_ROUNDS=3 by default)
#
# Needs: h2load (nghttp2-client), h2o, openssl, curl. A number here is a
# measurement, never a pass/fail threshold.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${ZLV_BENCH_SECONDS:-10}
rounds=${ZLV_BENCH_ROUNDS:-3}
ncpu=$(nproc)
server_cpus="0,1"
load_cpus="2-$((ncpu - 1))"
load_threads=$(( ncpu - 2 > 6 ? 6 : ncpu - 2 ))
clients=${ZLV_BENCH_CLIENTS:-60}
streams=${ZLV_BENCH_STREAMS:-32}

for tool in h2load h2o taskset curl openssl; do
    command -v "$tool" >/dev/null || {
        echo "bench: $tool is missing (apt-get install nghttp2-client h2o curl openssl)" >&2; exit 2; }
done

[ -x "$root/build/release/zelva" ] || "$root/tools/dev.sh" build release >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; sleep 0.5; rm -rf "$work"' EXIT
mkdir -p "$work/html" "$work/conf" "$work/logs" "$work/temp" "$work/rt"
# h2o started as root serves as nobody: the files must be readable to all.
chmod 755 "$work"
head -c 1024 /dev/urandom > "$work/html/1k.bin"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -keyout "$work/conf/key.pem" -out "$work/conf/cert.pem" >/dev/null 2>&1
chmod 644 "$work/conf/key.pem"

port=18443
cport=18080

start_zelva() {
    cat > "$work/conf/zelva.conf" <<CONF
daemon off;
worker_processes 2;
error_log logs/error.log crit;
pid logs/zelva.pid;
events { worker_connections 1024; }
http {
    server {
        listen 127.0.0.1:$port ssl backlog=1024;
        listen 127.0.0.1:$cport backlog=1024;
        http2 on;
        ssl_certificate cert.pem;
        ssl_certificate_key key.pem;
        root html;
        http2_max_concurrent_streams 128;
        keepalive_requests 1000000;
        access_log off;
    }
}
CONF
    ZLV_RUNTIME_DIR="$work/rt" taskset -c "$server_cpus" "$root/build/release/zelva" -p "$work/" \
        >/dev/null 2>&1 &
}

start_h2o() {
    cat > "$work/h2o.conf" <<CONF
listen:
  host: 127.0.0.1
  port: $cport
listen:
  host: 127.0.0.1
  port: $port
  ssl:
    certificate-file: $work/conf/cert.pem
    key-file: $work/conf/key.pem
num-threads: 2
error-log: $work/logs/h2o.log
hosts:
  default:
    paths:
      /:
        file.dir: $work/html
CONF
    taskset -c "$server_cpus" h2o -c "$work/h2o.conf" >/dev/null 2>&1 &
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
    pkill -9 -f "$work" 2>/dev/null || true
    wait 2>/dev/null || true
    sleep 0.5
}

# One request is checked first: the answer must be the file over HTTP/2.
check() {
    local url=$1 flag=$2 got
    got=$(curl -sk "$flag" -o /dev/null -w '%{http_code} %{size_download} %{http_version}' "$url")
    if [ "$got" != "200 1024 2" ]; then
        echo "bench: $url answered \"$got\", expected \"200 1024 2\"" >&2
        return 1
    fi
}

# h2load prints "finished in ..., N req/s"; a run with failed or errored
# requests is reported and counted as 0.
measure() {
    local name=$1 url=$2 flag=$3 out
    check "$url" "$flag" || { echo 0; return; }
    out=$(taskset -c "$load_cpus" h2load -t"$load_threads" -c"$clients" -m"$streams" \
        -D"$secs" "$url" 2>&1)
    local failed errored
    failed=$(awk '/^requests:/ {for (i = 1; i <= NF; i++) if ($(i+1) ~ /^failed/) print $i}' <<< "$out")
    errored=$(awk '/^requests:/ {for (i = 1; i <= NF; i++) if ($(i+1) ~ /^errored/) print $i}' <<< "$out")
    if [ "${failed:-0}" != "0" ] || [ "${errored:-0}" != "0" ]; then
        echo "bench: $name $url: $failed failed, $errored errored" >&2
        echo 0
        return
    fi
    awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($i ~ /^req\/s/) print $(i-1)}' <<< "$out" \
        | tr -d ','
}

read -r -a servers <<< "${ZLV_BENCH_SERVERS:-zelva h2o}"
declare -A results

for round in $(seq 1 "$rounds"); do
    for s in "${servers[@]}"; do
        case $s in
            zelva) start_zelva ;;
            h2o) start_h2o ;;
        esac
        wait_port $port && wait_port $cport || { echo "bench: $s did not start" >&2; exit 1; }
        echo "bench: round $round $s" >&2
        results[$s,tls]+="$(measure "$s" "https://127.0.0.1:$port/1k.bin" --http2) "
        results[$s,h2c]+="$(measure "$s" "http://127.0.0.1:$cport/1k.bin" --http2-prior-knowledge) "
        stop_server
    done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-8s %16s %16s\n' server "TLS h2 req/s" "h2c req/s"
declare -A med
for s in "${servers[@]}"; do
    for k in tls h2c; do
        med[$s,$k]=$(echo "${results[$s,$k]}" | median)
    done
    printf '%-8s %16s %16s\n' "$s" "${med[$s,tls]}" "${med[$s,h2c]}"
done

echo
for k in tls h2c; do
    awk -v a="${med[zelva,$k]:-0}" -v b="${med[h2o,$k]:-0}" -v k="$k" \
        'BEGIN { if (b > 0) printf "zelva / h2o (%s): %.2f\n", k, a / b }'
done
