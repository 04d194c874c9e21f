#!/bin/bash
# Runs the in-process group benchmark under Wine with the shared prefix held: the node-opcua demo
# server for its ua cases, and with /profile:S perf on the process after each case's window.
#   group-bench.sh <gateway_group_bench.exe> [case...] [/warmup:S] [/window:S] [/profile:S]
# Cases (see group_bench.cpp) default to ua:10000 ua:1000 double:10000@50 double:1000@10.
# WINE_CPU=n pins the process to one CPU. TZ reaches Wine as it is.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/bench-common.sh"
bench_start 1 "$@"
root=$(cd "$here/../.." && pwd)
bench=$1
shift
source "$root/tests/com/gateway-env.sh"  # start_ua_server, wait_for_ua_server
scratch=$(mktemp -d)
server=
pid=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null
    wait 2>/dev/null
    [ -n "$pid" ] && rm -f "/tmp/perf-$pid.map"
    rm -rf "$scratch"
}
trap cleanup EXIT

args=("$@")
cases=0
bulk=0
for argument in "$@"; do
    case "$argument" in
    /*) ;;
    ua:*) cases=$((cases + 1)); n=${argument#ua:}; n=${n%%@*}; [ "$n" -gt "$bulk" ] 2>/dev/null && bulk=$n ;;
    *) cases=$((cases + 1)) ;;
    esac
done
if [ "$cases" -eq 0 ]; then
    args+=(ua:10000 ua:1000 double:10000@50 double:1000@10)
    bulk=10000
fi
profile=
for argument in "$@"; do [[ "$argument" == /profile:* ]] && profile=1; done
if [ -n "$profile" ] && ! command -v perf >/dev/null; then
    echo "note: perf is not installed: no profile"
    profile=
fi

context=
if [ "$bulk" -gt 0 ]; then
    export UA_BULK=$bulk
    start_ua_server
    if ! wait_for_ua_server 60; then
        echo "ERROR the node-opcua demo server did not start"
        exit 1
    fi
    context="ua-server:$server"
fi
"$root/tools/wine-prefix.sh" start
source "$root/tools/wine-env.sh"
export_bench_context "$context"
echo "machine: $(nproc) CPUs, $(uname -r); $(wine --version 2>/dev/null); node $(node --version)${UA_BULK:+; UA_BULK=$UA_BULK}; TZ=${TZ-(unset)}${WINE_CPU:+; pinned to CPU $WINE_CPU}"
echo "load before: $(uptime)"

# wine-run.sh execs Wine: the job's pid is the benchmark's process, for perf. The EXE ends itself
# (its watchdog); a profile runs beside it for the seconds the EXE announces.
"$root/tools/wine-run.sh" "$bench" "${args[@]}" >"$scratch/out" 2>&1 &
pid=$!
profiles=()
recorders=()
image=
while IFS= read -r line; do
    printf '%s\n' "$line"
    case "$line" in
    "IMAGE-BASE "*) image=${line#IMAGE-BASE } ;;
    *"item changes delivered"*) echo "  load (uptime)                        $(uptime | sed 's/.*load/load/')" ;;
    "PROFILE-BEGIN "*)
        if [ -n "$profile" ]; then
            read -r _ label seconds <<<"$line"
            data="$scratch/perf-${label//[:@]/_}.data"
            perf record -q -F 499 --call-graph dwarf,16384 -p "$pid" -o "$data" -- sleep $(((seconds + 999) / 1000)) \
                >/dev/null 2>&1 &
            recorders+=($!)
            profiles+=("$label=$data")
        fi ;;
    esac
done < <(tail -n +1 --pid="$pid" -f "$scratch/out")
wait "$pid"
rc=$?
[ ${#recorders[@]} -gt 0 ] && wait "${recorders[@]}"
echo "load after: $(uptime)"

if [ ${#profiles[@]} -gt 0 ]; then
    python3 "$here/perf-summary.py" map "$bench" "0x${image:-140000000}" >"/tmp/perf-$pid.map"
    for entry in "${profiles[@]}"; do
        echo
        echo "PROFILE ${entry%%=*} (perf, 499 Hz, the whole process)"
        perf script -i "${entry#*=}" -F tid,ip,sym,dso 2>/dev/null | python3 "$here/perf-summary.py" sum "$pid" 15
    done
fi
exit $rc
