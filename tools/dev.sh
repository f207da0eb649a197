#!/usr/bin/env bash
# Developer entry: install what is missing, build, run, test.
#   tools/dev.sh run     build the optimised binary and run zelva on the repository prefix
#   tools/dev.sh test    build the sanitizer binary and run every unit and end-to-end test,
#                        the fuzz targets (ZLV_FUZZ_SECONDS each) and the thread-sanitizer run
#   tools/dev.sh build [release|sanitize|fuzz|tsan|bench]
#   tools/dev.sh bench   build and run the benchmarks
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 4)

packages=(build-essential cmake ninja-build pkg-config libssl-dev libpcre2-dev zlib1g-dev
          libcrypt-dev libgtest-dev python3 python3-pytest curl openssl clang
          nghttp2-client python3-h2 python3-grpcio
          libclang-rt-dev dovecot-imapd dovecot-pop3d python3-aiosmtpd
          redis-server redis-tools php8.2-fpm uwsgi uwsgi-plugin-python3 memcached)
# What the benchmarks drive and compare against (tools/dev.sh bench only).
bench_packages=(wrk nghttp2-client strace lighttpd lighttpd-mod-openssl h2o)

deps() {
    local want=("$@") missing=()
    [ ${#want[@]} -gt 0 ] || want=("${packages[@]}")
    for p in "${want[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
            || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo=sudo
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    fi
}

build() {
    local kind=${1:-release}
    local dir=build/$kind
    local args=(-G Ninja -S . -B "$dir")
    case "$kind" in
        release)  args+=(-DCMAKE_BUILD_TYPE=Release -DZLV_TESTS=OFF) ;;
        sanitize) args+=(-DCMAKE_BUILD_TYPE=Debug -DZLV_SANITIZE=ON -DZLV_WERROR=ON) ;;
        fuzz)     args+=(-DCMAKE_BUILD_TYPE=Debug -DZLV_FUZZ=ON -DZLV_TESTS=OFF -DZLV_WERROR=ON
                         -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
        # clang, so that the test builds are warning-free under both compilers
        tsan)     args+=(-DCMAKE_BUILD_TYPE=Debug -DZLV_TSAN=ON -DZLV_WERROR=ON
                         -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
        bench)    args+=(-DCMAKE_BUILD_TYPE=Release -DZLV_TESTS=OFF -DZLV_BENCH=ON) ;;
        *) echo "unknown build kind: $kind" >&2; exit 2 ;;
    esac
    # Configured every time, so that a build directory follows these options.
    cmake "${args[@]}" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

run() {
    build release
    mkdir -p logs temp
    echo "zelva: prefix $root, configuration conf/zelva.conf"
    exec build/release/zelva -p "$root/"
}

run_tests() {
    build sanitize
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    local rc=0
    (cd build/sanitize && ctest --output-on-failure -j "$jobs") || rc=1
    ZELVA_BIN="$root/build/sanitize/zelva" /usr/bin/python3 -m pytest -q \
        -p no:cacheprovider tests/e2e || rc=1
    if [ -d tests/fuzz ] && ls tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
        build fuzz
        for f in build/fuzz/*_fuzz; do
            # The corpus directories of an earlier run match the pattern too.
            [ -f "$f" ] && [ -x "$f" ] || continue
            name=$(basename "$f")
            corpus=tests/fuzz/corpus/${name%_fuzz}
            mkdir -p "build/fuzz/corpus-$name"
            echo "fuzzing $name for ${ZLV_FUZZ_SECONDS:-30}s"
            "$f" -max_total_time="${ZLV_FUZZ_SECONDS:-30}" -print_final_stats=0 \
                "build/fuzz/corpus-$name" $( [ -d "$corpus" ] && echo "$corpus" ) \
                >"build/fuzz/$name.log" 2>&1 || { tail -50 "build/fuzz/$name.log"; rc=1; }
        done
    fi
    # The threads of a worker (event loop, cache manager and loader, the
    # completion port's clock) under the thread sanitizer: every unit test,
    # and the end-to-end tests of the completion port, of workers that
    # quit, reload, reopen and die, and of the cache's threads.
    build tsan
    local tsan="suppressions=$root/tests/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
    (cd build/tsan && TSAN_OPTIONS="$tsan" ctest --output-on-failure -j "$jobs") || rc=1
    TSAN_OPTIONS="$tsan" ZELVA_BIN="$root/build/tsan/zelva" /usr/bin/python3 -m pytest -q \
        -p no:cacheprovider -k 'iocp or quit or reload or reopen or killed or stop_ends' \
        tests/e2e/http/test_event_methods.py tests/e2e/event/test_echo.py \
        tests/e2e/http/test_request_body.py tests/e2e/core/test_process.py || rc=1
    # The cache manager and the lock and background update that race it.
    TSAN_OPTIONS="$tsan" ZELVA_BIN="$root/build/tsan/zelva" /usr/bin/python3 -m pytest -q \
        -p no:cacheprovider -k 'manager or background or lock' tests/e2e/cache/test_cache.py || rc=1
    if [ $rc -eq 0 ]; then echo "all tests passed"; else echo "some tests FAILED"; fi
    return $rc
}

bench() {
    build bench
    for b in build/bench/*_bench; do if [ -x "$b" ]; then "$b"; fi; done
    build release
    for b in bench/*.sh; do if [ -x "$b" ]; then "$b"; fi; done
}

cmd=${1:-}
case "$cmd" in
    deps)  deps ;;
    build) deps; build "${2:-release}" ;;
    run)   deps; run ;;
    test)  deps; run_tests ;;
    bench) deps; deps "${bench_packages[@]}"; bench ;;
    *) echo "usage: tools/dev.sh run|test|build [release|sanitize|fuzz|tsan|bench]|bench|deps" >&2; exit 2 ;;
esac
