# shellcheck shell=bash
# Sourced by gateway-bench.sh and group-bench.sh: their start under the Wine lock and their context processes.

# bench_start LEAST "$@": the caller's usage when fewer than LEAST arguments came; otherwise reruns
# the caller under the lock unless it holds it already.
bench_start() {
    local least=$1
    shift
    if [ $# -lt "$least" ]; then
        awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "$0"
        exit 2
    fi
    # One Wine user of the shared prefix at a time; the figures also need the machine to ourselves.
    if [ -z "${VELA_WINE_LOCK_HELD:-}" ]; then
        echo "waiting for /tmp/vela-wine.lock ..."
        exec env VELA_WINE_LOCK_HELD=1 flock -w 1800 /tmp/vela-wine.lock bash "$0" "$@"
    fi
}

# export_bench_context "name:pid,...": exports VELA_BENCH_CONTEXT_PIDS (those given and the prefix's
# wineserver) and VELA_BENCH_CLK_TCK for the EXE. Needs WINEPREFIX (tools/wine-env.sh).
export_bench_context() {
    local context=$1 serverdir p cwd
    # A wineserver works in a directory named after its prefix's device and inode.
    serverdir=$(printf 'server-%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
    for p in $(pgrep -x 'wineserver(64)?'); do
        cwd=$(readlink "/proc/$p/cwd" 2>/dev/null)
        [ "${cwd##*/}" = "$serverdir" ] && context="${context:+$context,}wineserver:$p"
    done
    export VELA_BENCH_CONTEXT_PIDS="$context"
    VELA_BENCH_CLK_TCK=$(getconf CLK_TCK)
    export VELA_BENCH_CLK_TCK
}
