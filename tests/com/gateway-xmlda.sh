#!/bin/bash
# The gateway serving DA clients from XML-DA servers under Wine: virtual servers for the XML-DA
# test double over plain HTTP and over HTTPS with a login, created by ProgID out of process, read
# and subscribed to through the gateway's own XML-DA client (WinHTTP, polled subscriptions).
#   tools/with-xmlda-server.sh gateway-xmlda.sh <da_probe_client.exe> <opcda_ps.dll> <vela_gateway.exe>
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
probe=$1
: "${VELA_XMLDA_URL:?run me through tools/with-xmlda-server.sh}"
source "$root/tests/com/gateway-env.sh"
source "$root/tools/wine-env.sh"
begin_gateway_run "$3" "$2"
trap end_gateway_run EXIT
failures=0

run_gateway() { "$root/tools/wine-run.sh" "$gateway" "$@"; }
# probe_says TEXT ARGUMENTS...: the probe client's output holds the text
probe_says() {
    local text=$1
    shift
    "$root/tools/wine-run.sh" "$probe" "$@" 2>&1 | tr -d '\r' >"$scratch/probe"
    cat "$scratch/probe"
    grep -qE -- "$text" "$scratch/probe"
}

check "/AddServer adds an XML-DA server" run_gateway /AddServer "caption=XML line" name=Vela.Test.Xml \
    "url=$VELA_XMLDA_URL" minupdaterate=100 waittime=0 holdtime=0
check "/AddServer adds an XML-DA server over HTTPS with a login" run_gateway /AddServer "caption=XML secure" \
    name=Vela.Test.XmlTls "url=$VELA_XMLDA_TLS_URL" "user=$VELA_XMLDA_USER" "pass=$VELA_XMLDA_PASS" minupdaterate=100
check "/RegServer registers both" run_gateway /RegServer
check "a DA client reads through the XML-DA server" probe_says \
    "created, state 1.*Static.Double = 3.25 quality 0xC0" Vela.Test.Xml=Static.Double
check "an item path travels in the item id" probe_says "Plant//Tank1.Level = 12.5 quality 0xC0" \
    "Vela.Test.Xml=Plant//Tank1.Level"
check "an unknown item is refused as such" probe_says "No.Such = AddItems 0xc0040007" Vela.Test.Xml=No.Such
check "a DA client reads through HTTPS with the login" probe_says "Static.Double = 3.25 quality 0xC0" \
    Vela.Test.XmlTls=Static.Double
# the counter steps every 100 ms: polled at 200 ms for 3 s, several changes arrive
check "data changes arrive through the polled subscription" probe_says \
    "Dynamic.Counter: ([5-9]|[1-9][0-9]+) changes, last [0-9]+ quality 0xC0" "Vela.Test.Xml~Dynamic.Counter"
timeout 20 "$root/tools/wine-run.sh" "$gateway" /stop >/dev/null 2>&1

if [ "$failures" -eq 0 ]; then echo "RESULT: PASSED"; else echo "RESULT: FAILED"; fi
[ "$failures" -eq 0 ]
