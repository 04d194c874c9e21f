#!/bin/bash
# The toolkit's classic DA client against real COM servers out of process under Wine: the
# gateway (a DA 2.0 server, serving the node-opcua demo server) and the DA 1.0 / DA 3.0 test
# doubles. Runs the client's test program, vela_cli on ProgIDs, and last the gateway's stop
# while a client is connected.
#   com-client.sh <com_client_tests.exe> <vela_cli.exe> <da_test_double.exe> <opcda_ps.dll> <vela_gateway.exe>
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tests=$1
cli=$2
double=$3
source "$root/tests/com/gateway-env.sh"
source "$root/tools/wine-env.sh"
begin_gateway_run "$5" "$4"
cleanup() {
    # the doubles the gateway used may stay behind under Wine (see cli_says): told to go
    if [ -f "$scratch/install/da_test_double.exe" ]; then
        timeout 30 "$root/tools/wine-run.sh" "$scratch/install/da_test_double.exe" /Stop >/dev/null 2>&1
        timeout 30 "$root/tools/wine-run.sh" "$scratch/install/da_test_double.exe" /UnregServer >/dev/null 2>&1
    fi
    end_gateway_run
}
trap cleanup EXIT
failures=0

run_gateway() { "$root/tools/wine-run.sh" "$gateway" "$@"; }
# cli_says TEXT ARGUMENTS...: vela_cli's output holds the text (an extended regular expression).
# Written to a file, not a pipe: the servers COM starts for it inherit its output, and a test
# double that the gateway used stays behind under Wine (its interface table cannot release the
# references it took through a proxy), which would hold a pipe open for good.
cli_says() {
    local text=$1
    shift
    timeout 60 "$root/tools/wine-run.sh" "$cli" "$@" >"$scratch/cli.raw" 2>&1
    tr -d '\r' <"$scratch/cli.raw" >"$scratch/cli"
    cat "$scratch/cli"
    grep -qE -- "$text" "$scratch/cli"
}
# the test program's whole output goes to the log when it fails (check shows its start only)
run_tests() {
    timeout 240 "$root/tools/wine-run.sh" "$tests" --gtest_brief=1 "$@" >"$scratch/tests.out" 2>&1 && return 0
    cat "$scratch/tests.out" >&2
    return 1
}

start_ua_server
if ! wait_for_ua_server 40; then
    echo "the node-opcua test server did not start"
    echo "RESULT: FAILED"
    exit 1
fi
check "/AddServer adds the test gateway" add_test_server
# virtual servers whose remote servers are classic DA servers: the test doubles
check "/AddServer adds a virtual server for the DA 3.0 double" run_gateway /AddServer "caption=Classic 3" \
    name=Vela.Test.Classic30 url=Vela.TestDouble.DA30 minupdaterate=100
check "/AddServer adds a virtual server for the DA 1.0 double" run_gateway /AddServer "caption=Classic 1" \
    name=Vela.Test.Classic10 url=Vela.TestDouble.DA10 minupdaterate=100
check "/RegServer registers them" run_gateway /RegServer
cp "$double" "$scratch/install/da_test_double.exe"
check "the test doubles register" "$root/tools/wine-run.sh" "$scratch/install/da_test_double.exe" /RegServer

export VELA_COM_GATEWAY=Vela.Test.Gateway.1
VELA_COM_GATEWAY_EXE=$(winepath -w "$gateway" 2>/dev/null)
export VELA_COM_GATEWAY_EXE
check "the toolkit's classic DA client" run_tests --gtest_filter=-GatewayStop.*
grep -E '^\[(==========|  PASSED|  SKIPPED)' "$scratch/tests.out" | sed 's/^/        /'

check "vela_cli: status by ProgID" cli_says "state: +running" Vela.Test.Gateway.1 status
check "vela_cli: read by ProgID" cli_says "Demo.Static.Scalars.Double = [-0-9.e+]+  quality 0xC0" Vela.Test.Gateway.1 read \
    ns=1\;s=Demo.Static.Scalars.Double
check "vela_cli: subscribe by ProgID" cli_says "Demo.Dynamic.Fast" Vela.Test.Gateway.1 subscribe \
    ns=1\;s=Demo.Dynamic.Fast --rate 200 --seconds 2
check "vela_cli: the DA 3.0 double browsed" cli_says "Tank1" Vela.TestDouble.DA30 browse Plant
check "vela_cli: the DA 1.0 double's data stream" cli_says "Plant.Tank1.Count" Vela.TestDouble.DA10 subscribe \
    Plant.Tank1.Count --rate 100 --seconds 1

# a DA client of the gateway served from classic DA servers (DA 3.0 callbacks, the DA 1.0 stream)
check "through the gateway from the DA 3.0 double: a read" cli_says "Plant.Tank1.Level = 12.5  quality 0xC0" \
    Vela.Test.Classic30 read Plant.Tank1.Level
check "through the gateway from the DA 3.0 double: data changes" cli_says "Plant.Tank1.Count = .*change [3-9]" \
    Vela.Test.Classic30 subscribe Plant.Tank1.Count --rate 100 --seconds 2
check "through the gateway from the DA 1.0 double: data changes" cli_says "Plant.Tank1.Count = .*change [3-9]" \
    Vela.Test.Classic10 subscribe Plant.Tank1.Count --rate 100 --seconds 2
check "through the gateway from the DA 3.0 double: browsing" cli_says "Tank2" Vela.Test.Classic30 browse Plant

# last: the gateway goes away under a connected client
check "the gateway stopping while connected" run_tests --gtest_filter=GatewayStop.*

if [ "$failures" -eq 0 ]; then echo "RESULT: PASSED"; else echo "RESULT: FAILED"; fi
[ "$failures" -eq 0 ]
