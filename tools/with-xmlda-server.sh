#!/bin/bash
# Runs a command while the XML-DA test double listens on 127.0.0.1 twice (plain HTTP, and HTTPS
# with Basic authentication) next to a tinyproxy that asks for proxy credentials. The command finds
# them in VELA_XMLDA_URL, VELA_XMLDA_TLS_URL (+ VELA_XMLDA_USER, VELA_XMLDA_PASS, and the server
# certificate in VELA_XMLDA_TLS_CA) and VELA_XMLDA_PROXY. Everything is stopped afterwards and the
# command's exit code is passed through.
#   with-xmlda-server.sh command [arguments...]
set -uo pipefail
if [ $# -eq 0 ]; then echo "usage: $0 command [arguments...]" >&2; exit 2; fi
root=$(cd "$(dirname "$0")/.." && pwd)
server="$root/tools/xmlda-test-server/xmlda_test_server.py"
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

python3 "$server" --port 0 >"$work/plain.out" 2>"$work/plain.err" &
pids+=($!)
python3 "$server" --port 0 --https --user operator --password s3cret --cert-out "$work/ca.pem" \
    >"$work/tls.out" 2>"$work/tls.err" &
pids+=($!)

# tinyproxy cannot report the port it got, so take a free one; it is bound again at once
proxy_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
cat >"$work/tinyproxy.conf" <<EOF
Port $proxy_port
Listen 127.0.0.1
Timeout 600
MaxClients 100
Allow 127.0.0.1
BasicAuth proxyuser proxypass
LogLevel Warning
EOF
/usr/bin/tinyproxy -d -c "$work/tinyproxy.conf" >"$work/proxy.log" 2>&1 &
pids+=($!)

proxy_up() { python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$proxy_port" 2>/dev/null; }
ready() { grep -q '^READY ' "$work/plain.out" && grep -q '^READY ' "$work/tls.out" && proxy_up; }
for _ in $(seq 1 80); do ready && break; sleep 0.25; done
if ! ready; then
    cat "$work"/*.err "$work/proxy.log" >&2
    echo "the XML-DA test servers or tinyproxy did not start" >&2
    exit 1
fi
plain_port=$(sed -n 's/^READY \([0-9]*\).*/\1/p' "$work/plain.out")
tls_port=$(sed -n 's/^READY \([0-9]*\).*/\1/p' "$work/tls.out")

export VELA_XMLDA_URL="http://127.0.0.1:$plain_port/xmlda"
export VELA_XMLDA_TLS_URL="https://127.0.0.1:$tls_port/xmlda"
export VELA_XMLDA_USER=operator
export VELA_XMLDA_PASS=s3cret
export VELA_XMLDA_TLS_CA="$work/ca.pem"
# "localhost", not the servers' 127.0.0.1: Wine's WinHTTP takes a proxy written with the
# server's host name for no proxy at all (and the proxy then gets a bare path)
export VELA_XMLDA_PROXY="http://proxyuser:proxypass@localhost:$proxy_port"
"$@"
rc=$?
exit $rc
