#!/bin/bash
# The DA test double under Wine: the proxy/stub DLL and the double registered as an installer
# would, its registry entries checked, a DA client of both classes run, the double removed again.
#   double-smoke.sh <da_test_double.exe> <opcda_ps.dll> [<da_double_smoke.exe>]
# The prefix and its wineserver are started by the caller (tools/wine-prefix.sh start).
set -uo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
double=$1
proxy=$2
client=${3:-$(dirname "$1")/da_double_smoke.exe}
source "$root/tools/wine-env.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

run() { "$root/tools/wine-run.sh" "$@"; }
# check DESCRIPTION COMMAND...: "ok" or "FAILED" with the command's output
check() {
    local what=$1
    shift
    if "$@" >"$scratch/out" 2>&1; then echo "ok      $what"
    else
        echo "FAILED  $what"
        sed 's/^/        /' "$scratch/out" | head -20
        failures=$((failures + 1))
    fi
}
default_value() {
    wine reg query "HKCR\\$1" /ve 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_SZ[[:space:]]*//p'
}
value_is() { [ "$(default_value "$1")" = "$2" ] || { echo "HKCR\\$1 is '$(default_value "$1")', not '$2'"; return 1; }; }
key_missing() { ! wine reg query "HKCR\\$1" >/dev/null 2>&1; }
# The double leaves by itself 3 s after its last client: waited for, so that no process of it
# holds this script's output when it ends.
double_gone() {
    local _
    for _ in $(seq 1 80); do
        # its process name, not a command line that merely names it (as this script's does)
        pgrep -x 'da_test_double\..*' >/dev/null || return 0
        sleep 0.25
    done
    echo "da_test_double.exe still runs"
    pgrep -a -x 'da_test_double\..*'
    return 1
}

da10='{6A1D2C10-3B5E-4F7A-9C21-0D1E2F3A4B10}'
da30='{6A1D2C10-3B5E-4F7A-9C21-0D1E2F3A4B30}'
# as the gateway's scripts do: the DLL's own DllRegisterServer through regsvr32
check "the proxy/stub DLL is registered" wine regsvr32 /s "$(winepath -w "$proxy")"
check "/RegServer registers the double" timeout 60 "$root/tools/wine-run.sh" "$double" /RegServer
check "the DA 1.0 class names its ProgID" value_is "CLSID\\$da10\\ProgID" Vela.TestDouble.DA10
check "the DA 3.0 class names its ProgID" value_is "CLSID\\$da30\\ProgID" Vela.TestDouble.DA30
check "the ProgID names its class" value_is 'Vela.TestDouble.DA30\CLSID' "$da30"
check "the class keys hold the user type" value_is "CLSID\\$da10" "Vela DA 1.0 test double"
check "the local server is the EXE" bash -c "wine reg query 'HKCR\\CLSID\\$da10\\LocalServer32' /ve | grep -qi 'da_test_double.exe'"
check "the DA 1.0 class implements the DA 1.0 category" \
    wine reg query "HKCR\\CLSID\\$da10\\Implemented Categories\\{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}"
check "the DA 3.0 class implements the DA 2.0 category" \
    wine reg query "HKCR\\CLSID\\$da30\\Implemented Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}"
check "the DA 3.0 class implements the DA 3.0 category" \
    wine reg query "HKCR\\CLSID\\$da30\\Implemented Categories\\{CC603642-66D7-48F1-B69A-B625E73652D7}"
check "the DA 3.0 category has a description" \
    wine reg query 'HKCR\Component Categories\{CC603642-66D7-48F1-B69A-B625E73652D7}'

timeout 150 "$root/tools/wine-run.sh" "$client" 2>&1 | tr -d '\r' | tee "$scratch/client"
grep -q '^RESULT: PASSED' "$scratch/client" || failures=$((failures + 1))
check "the double leaves after its last client" double_gone

check "/UnregServer removes the double" timeout 60 "$root/tools/wine-run.sh" "$double" /UnregServer
check "... its classes" bash -c "! wine reg query 'HKCR\\CLSID\\$da10' >/dev/null 2>&1 && ! wine reg query 'HKCR\\CLSID\\$da30' >/dev/null 2>&1"
check "... and its ProgIDs" key_missing Vela.TestDouble.DA10

if [ "$failures" -eq 0 ]; then echo "RESULT: PASSED"; else echo "RESULT: FAILED"; fi
[ "$failures" -eq 0 ]
