#!/usr/bin/env bash
# TCP proxying of the optimised build beside HAProxy from Debian in TCP
# mode, in the same run against the same back end: the throughput of bulk
# transfers (a few connections each sending a large body that the back end
# discards, then answering its byte count) and the connection rate (many
# short connections, each one byte up and one byte back). Both proxies pass
# the client's end of stream on and keep the other direction open (zelva
# with proxy_half_close on, HAProxy does so by default). Each proxy runs
# one worker on one core, the back end and the load on the others; the
# rounds alternate the proxies and the medians and their ratio are printed.
#
#   bench/stream.sh   (ZLV_BENCH_SECONDS=5, ZLV_BENCH_ROUNDS=3, ZLV_BENCH_MB=256 by default)
#
# Needs: haproxy, python3, taskset. A number here is a measurement, never a
# pass/fail threshold.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${ZLV_BENCH_SECONDS:-5}
rounds=${ZLV_BENCH_ROUNDS:-3}
mb=${ZLV_BENCH_MB:-256}
ncpu=$(nproc)

for tool in haproxy python3 taskset; do
    command -v "$tool" >/dev/null || {
        echo "bench: $tool is missing (apt-get install haproxy python3 util-linux)" >&2; exit 2; }
done

[ -x "$root/build/release/zelva" ] || "$root/tools/dev.sh" build release >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/conf" "$work/logs" "$work/temp" "$work/rt"

backend=19301
zport=19302
hport=19303

# The back end and the load driver: one small Python program.
cat > "$work/tcp.py" <<'PY'
import socket, sys, threading, time

def serve(port):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(1024)
    def one(c):
        n = 0
        try:
            while (d := c.recv(1 << 20)):
                n += len(d)
            c.sendall(str(n).encode())
        except OSError:
            pass
        finally:
            c.close()
    while True:
        c, _ = ls.accept()
        threading.Thread(target=one, args=(c,), daemon=True).start()

def bulk(port, mb, conns=4):
    chunk = b"x" * (1 << 20)
    errors = []
    def one():
        with socket.create_connection(("127.0.0.1", port)) as s:
            for _ in range(mb):
                s.sendall(chunk)
            s.shutdown(socket.SHUT_WR)
            got = b""
            while (d := s.recv(64)):
                got += d
            if got != str(mb << 20).encode():
                errors.append(got)
    t0 = time.monotonic()
    ts = [threading.Thread(target=one) for _ in range(conns)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    dt = time.monotonic() - t0
    if errors:
        print(0)
        return
    print(f"{conns * mb / dt:.0f}")

def rate(port, secs, threads=8):
    end = time.monotonic() + secs
    counts, errors = [0] * threads, []
    def one(i):
        while time.monotonic() < end:
            try:
                with socket.create_connection(("127.0.0.1", port)) as s:
                    s.sendall(b"x")
                    s.shutdown(socket.SHUT_WR)
                    if s.recv(8) != b"1":
                        errors.append(i)
                        return
                counts[i] += 1
            except OSError:
                errors.append(i)
                return
    ts = [threading.Thread(target=one, args=(i,)) for i in range(threads)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    print(0 if errors else f"{sum(counts) / secs:.0f}")

cmd = sys.argv[1]
if cmd == "serve":
    serve(int(sys.argv[2]))
elif cmd == "bulk":
    bulk(int(sys.argv[2]), int(sys.argv[3]))
else:
    rate(int(sys.argv[2]), float(sys.argv[3]))
PY

cat > "$work/conf/zelva.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log logs/error.log crit;
pid logs/zelva.pid;
events { worker_connections 4096; }
stream {
    server {
        listen 127.0.0.1:$zport backlog=1024;
        proxy_pass 127.0.0.1:$backend;
        proxy_half_close on;
    }
}
CONF

cat > "$work/haproxy.cfg" <<CONF
global
    nbthread 1
    maxconn 4096
defaults
    mode tcp
    timeout connect 10s
    timeout client 60s
    timeout server 60s
listen tcp
    bind 127.0.0.1:$hport
    server b 127.0.0.1:$backend
CONF

wait_port() {
    for _ in $(seq 1 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "bench: nothing listens on $1" >&2
    return 1
}

load_cpus="2-$((ncpu - 1))"

taskset -c 1 python3 "$work/tcp.py" serve "$backend" & pids+=($!)
wait_port "$backend"

start() {
    case $1 in
        zelva)
            ZLV_RUNTIME_DIR="$work/rt" taskset -c 0 "$root/build/release/zelva" -p "$work/" \
                >/dev/null 2>&1 &
            server_pid=$!; wait_port "$zport"; port=$zport ;;
        haproxy)
            taskset -c 0 haproxy -db -f "$work/haproxy.cfg" >/dev/null 2>&1 &
            server_pid=$!; wait_port "$hport"; port=$hport ;;
    esac
}

stop() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
}

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

declare -A bulk rate
for round in $(seq 1 "$rounds"); do
    for s in zelva haproxy; do
        start "$s"
        b=$(taskset -c "$load_cpus" python3 "$work/tcp.py" bulk "$port" "$mb")
        r=$(taskset -c "$load_cpus" python3 "$work/tcp.py" rate "$port" "$secs")
        stop
        bulk[$s]+="$b "
        rate[$s]+="$r "
        echo "round $round $s: bulk ${b} MB/s, ${r} connections/s"
    done
done

zb=$(tr ' ' '\n' <<< "${bulk[zelva]}" | grep . | median)
hb=$(tr ' ' '\n' <<< "${bulk[haproxy]}" | grep . | median)
zr=$(tr ' ' '\n' <<< "${rate[zelva]}" | grep . | median)
hr=$(tr ' ' '\n' <<< "${rate[haproxy]}" | grep . | median)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo
printf '%-24s %12s %12s %8s\n' "median of $rounds" zelva haproxy ratio
printf '%-24s %12s %12s %8s\n' "bulk MB/s" "$zb" "$hb" "$(ratio "$zb" "$hb")"
printf '%-24s %12s %12s %8s\n' "connections/s" "$zr" "$hr" "$(ratio "$zr" "$hr")"
