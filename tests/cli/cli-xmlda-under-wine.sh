#!/bin/bash
# vela_cli.exe under Wine against the XML-DA test server on 127.0.0.1: the toolkit client, the
# XML-DA binding and WinHTTP, over plain HTTP, HTTPS with a login, and an HTTP proxy.
#   tools/with-xmlda-server.sh cli-xmlda-under-wine.sh <vela_cli.exe> <source dir>
set -uo pipefail
cli=$1
root=$2
url=${VELA_XMLDA_URL:?run me through tools/with-xmlda-server.sh}
tls=${VELA_XMLDA_TLS_URL:?}
login=(--user "${VELA_XMLDA_USER:?}" --password "${VELA_XMLDA_PASS:?}")
failed=0
# with pipefail the exit code is vela_cli's, not tr's
run() { "$root/tools/wine-run.sh" "$cli" "$@" 2>&1 | tr -d '\r'; }
expect() {  # expect <text> <exit code> <vela_cli arguments...>
    local want=$1 code=$2; shift 2
    local out rc
    out=$(run "$@")
    rc=$?
    if grep -qF -- "$want" <<<"$out" && [ "$rc" = "$code" ]; then
        echo "ok: $*"
    else
        echo "FAILED: $* (wanted: $want, exit $code; got exit $rc)"; echo "$out"; failed=1
    fi
}
expect "state:       running" 0 "$url" status
expect "+ Plant  [Plant//]" 0 "$url" browse
expect "      Level  [Plant//Tank1.Level]  item" 0 "$url" browse "Plant//" --depth 2
expect "  Double  [Static.Double]  item" 0 "$url" browse Static
expect "Static.Double = 3.25  quality 0xC0 good  time 20" 0 "$url" read Static.Double "Plant//Tank1.Level"
expect "Plant//Tank1.Level = 12.5  quality 0xC0 good" 0 "$url" read Static.Double "Plant//Tank1.Level"
expect "Static.Base64Binary = 0x010203fa  quality 0xC0 good" 0 "$url" read Static.Base64Binary
expect "No.Such: error 0xC0040007 OPC_E_UNKNOWNITEMID" 1 "$url" read No.Such
expect "Static.Int written" 0 "$url" write Static.Int 4711
expect "Static.Int = 4711  quality 0xC0 good" 0 "$url" read Static.Int
expect "Static.Int = -100000  quality 0xC0 good" 0 "$url" write Static.Int -100000
# the command line reaches the program as UTF-16 and its text leaves as UTF-8
expect "Static.String = Grüße 漢字 €  quality 0xC0 good" 0 "$url" write Static.String "Grüße 漢字 €"
expect "Static.Byte: write failed: 0xC004000B OPC_E_RANGE" 1 "$url" write Static.Byte 300
expect "'12abc' is not a whole number (Int32)" 2 "$url" write Static.Int 12abc
expect "--mode applies to opc.tcp:// servers only" 2 "$url" status --mode sign
# a short subscription: several changes of the counter, then the end of --seconds
out=$(run "$url" subscribe Dynamic.Counter --rate 200 --seconds 2)
rc=$?
values=$(sed -n 's/^Dynamic\.Counter = \([0-9]*\)  quality 0xC0 good.*/\1/p' <<<"$out")
if [ "$rc" = 0 ] && [ "$(wc -l <<<"$values")" -ge 3 ] && sort -n -c <<<"$values" 2>/dev/null &&
   [ "$(sort -n -u <<<"$values" | wc -l)" = "$(wc -l <<<"$values")" ]; then
    echo "ok: subscribe Dynamic.Counter"
else
    echo "FAILED: subscribe Dynamic.Counter (wanted increasing values, exit 0; got exit $rc)"; echo "$out"; failed=1
fi
expect "state:       running" 0 "$tls" "${login[@]}" status
expect "Static.Double = 3.25  quality 0xC0 good" 0 "$tls" "${login[@]}" read Static.Double
expect "the server refused the login" 3 "$tls" --user "$VELA_XMLDA_USER" --password wrong status
expect "without --reject-untrusted it is accepted" 3 "$tls" "${login[@]}" --reject-untrusted status
expect "Static.Double = 3.25  quality 0xC0 good" 0 "$url" --proxy "${VELA_XMLDA_PROXY:?}" read Static.Double
if [ $failed = 0 ]; then echo "RESULT: PASSED"; else echo "RESULT: FAILED"; fi
exit $failed
