#!/usr/bin/env bash
# Static-file throughput of the optimised build under each event method,
# side by side with lighttpd and h2o from Debian serving the same files with
# the same number of workers. The servers are pinned to two cores and wrk
# runs on the others, so that the server is the bottleneck; servers are
# interleaved over three rounds and the medians are reported.
#
#   bench/static.sh            (ZLV_BENCH_SECONDS=10 by default)
#
# Needs: wrk, lighttpd, h2o (apt-get install wrk lighttpd h2o). A number here
# is a measurement, never a pass/fail threshold.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${ZLV_BENCH_SECONDS:-10}
rounds=${ZLV_BENCH_ROUNDS:-3}
ncpu=$(nproc)
server_cpus="0,1"
wrk_cpus="2-$((ncpu - 1))"
wrk_threads=$(( ncpu - 2 > 6 ? 6 : ncpu - 2 ))

for tool in wrk lighttpd h2o taskset curl; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (apt-get install wrk lighttpd h2o)" >&2; exit 2; }
done

[ -x "$root/build/release/zelva" ] || "$root/tools/dev.sh" build release >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; sleep 0.5; rm -rf "$work"' EXIT
mkdir -p "$work/html" "$work/conf" "$work/logs" "$work/temp" "$work/rt"
# h2o started as root serves as nobody: the files must be readable to all.
chmod 755 "$work"
head -c 1024 /dev/urandom > "$work/html/1k.bin"
head -c 102400 /dev/urandom > "$work/html/100k.bin"

port=18080

start_zelva() {
    local method=$1
    cat > "$work/conf/zelva.conf" <<CONF
daemon off;
worker_processes 2;
error_log logs/error.log crit;
pid logs/zelva.pid;
events { worker_connections 1024; use $method; }
http {
    server {
        listen 127.0.0.1:$port backlog=1024;
        root html;
        keepalive_requests 100000;
        # The other servers are measured without an access log too.
        access_log off;
    }
}
CONF
    ZLV_RUNTIME_DIR="$work/rt" taskset -c "$server_cpus" "$root/build/release/zelva" -p "$work/" \
        >/dev/null 2>&1 &
}

start_lighttpd() {
    cat > "$work/lighttpd.conf" <<CONF
server.document-root = "$work/html"
server.port = $port
server.bind = "127.0.0.1"
server.max-worker = 2
server.max-keep-alive-requests = 100000
server.errorlog = "$work/logs/lighttpd.log"
CONF
    # lighttpd signals its whole process group when it stops its workers:
    # its own session keeps that signal away from this script.
    setsid taskset -c "$server_cpus" lighttpd -D -f "$work/lighttpd.conf" >/dev/null 2>&1 &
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
        file.dir: $work/html
CONF
    taskset -c "$server_cpus" h2o -c "$work/h2o.conf" >/dev/null 2>&1 &
}

wait_port() {
    for _ in $(seq 1 100); do
        (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && return 0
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

# A server that answers anything but the file itself is not measured: one
# request is checked with curl first, and a run whose answers were not all
# 2xx is reported and counted as 0; socket errors are reported.
check_file() {
    local file=$1 want
    want=$(stat -c %s "$work/html/$file")
    local got
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/$file")
    if [ "$got" != "200 $want" ]; then
        echo "bench: $file answered \"$got\", expected \"200 $want\"" >&2
        return 1
    fi
}

measure() {
    local name=$1 file=$2 out
    check_file "$file" || { echo 0; return; }
    out=$(taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c200 -d"${secs}s" \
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

# ZLV_BENCH_SERVERS="zelva-select lighttpd" measures a subset.
read -r -a servers <<< "${ZLV_BENCH_SERVERS:-zelva-select zelva-poll zelva-iocp lighttpd h2o}"
declare -A results

for round in $(seq 1 "$rounds"); do
    for s in "${servers[@]}"; do
        case $s in
            zelva-*) start_zelva "${s#zelva-}" ;;
            lighttpd) start_lighttpd ;;
            h2o) start_h2o ;;
        esac
        wait_port || { echo "bench: $s did not start" >&2; exit 1; }
        echo "bench: round $round $s" >&2
        for f in 1k.bin 100k.bin; do
            results[$s,$f]+="$(measure "$s" "$f") "
        done
        stop_server
    done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-14s %14s %14s\n' server "1 KiB req/s" "100 KiB req/s"
declare -A med
for s in "${servers[@]}"; do
    for f in 1k.bin 100k.bin; do
        med[$s,$f]=$(echo "${results[$s,$f]}" | median)
    done
    printf '%-14s %14s %14s\n' "$s" "${med[$s,1k.bin]}" "${med[$s,100k.bin]}"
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
