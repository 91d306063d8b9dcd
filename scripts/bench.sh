#!/bin/sh
# Builds the benchmarks and runs all of them, or the one named:
#   scripts/bench.sh [receive|display|responsiveness|idle|repeat|startup|probe|rfc2217|
#                     reconnect|reconnect_idle|capture|sendfile|script|run] [options...]
# Options after the name go to that benchmark (e.g. "repeat --minutes 10").
# Run as root, every run happens inside scripts/private-dev.sh; ports are
# pseudo-terminals, the loopback plug and ser2net on 127.0.0.1 in front of a
# pseudo-terminal only, never real serial devices.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
dir="${QARVELO_BENCH_DIR:-build-bench}"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQARVELO_BENCH=ON \
    -DQARVELO_WERROR="${QARVELO_WERROR:-ON}" >/dev/null
cmake --build "$dir" -j2 --target qarvelo bench_receive bench_repeat bench_probe bench_rfc2217 \
    bench_reconnect bench_capture bench_sendfile bench_script
sandbox="$root/scripts/private-dev.sh"
[ "$(id -u)" = 0 ] || sandbox=""
# The benchmarks map their own ports; this keeps anything else off real devices.
export QARVELO_PORTS="${QARVELO_PORTS:-COM1=loopback}"
export QARVELO_BIN="$root/$dir/qarvelo"

run() {
    name=$1
    shift
    echo "=== $name"
    case "$name" in
        receive) $sandbox env QT_QPA_PLATFORM=offscreen "$dir/bench/bench_receive" "$@" ;;
        repeat) $sandbox env QT_QPA_PLATFORM=offscreen "$dir/bench/bench_repeat" "$@" ;;
        probe) $sandbox env QT_QPA_PLATFORM=offscreen "$dir/bench/bench_probe" "$@" ;;
        rfc2217) $sandbox env QT_QPA_PLATFORM=offscreen "$dir/bench/bench_rfc2217" "$@" ;;
        reconnect) $sandbox env QT_QPA_PLATFORM=offscreen "$dir/bench/bench_reconnect" "$@" ;;
        capture) "$dir/bench/bench_capture" "$@" ;;
        sendfile) $sandbox env QT_QPA_PLATFORM=offscreen "$dir/bench/bench_sendfile" "$@" ;;
        script) $sandbox env QT_QPA_PLATFORM=offscreen "$dir/bench/bench_script" "$@" ;;
        display | responsiveness | idle | startup | reconnect_idle) $sandbox python3 "bench/$name.py" "$@" ;;
        run) $sandbox python3 bench/run_dialogue.py --bin "$QARVELO_BIN" "$@" ;;
        *) echo "unknown benchmark: $name" >&2; exit 2 ;;
    esac
}

if [ $# -gt 0 ]; then
    run "$@"
else
    for b in receive probe startup idle responsiveness display repeat rfc2217 reconnect reconnect_idle \
        sendfile script run; do
        run "$b"
    done
fi
