#!/usr/bin/env bash
# Windows programs under Wine that see the test's network names and certificates: run inside a
# mount namespace of its own (unshare -m), it puts HOSTS over /etc/hosts and BUNDLE over the
# system's certificate bundle (which Wine's certificate store reads), starts an X server and a
# fresh Wine prefix, then reads commands on standard input, one a line, and answers
# "listo <command> <status>":
#   wine ARGS...   runs the Windows program ARGS[0] with the rest; its output replaces
#                  PREFIX/../salida.txt
#   fin            ends Wine and the X server
set -euo pipefail
prefix=$1 hosts=$2 bundle=$3

mount --make-rprivate /
mount --bind "$hosts" /etc/hosts
mount --bind "$bundle" /etc/ssl/certs/ca-certificates.crt

wine=/usr/lib/wine/wine64
[[ -x $wine ]] || wine=$(command -v wine64 || command -v wine)
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
log=$(dirname "$prefix")/wine.log
out=$(dirname "$prefix")/salida.txt

display=$(( 700 + RANDOM % 200 ))
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=":$display"
trap 'wineserver -k 2>/dev/null || true; kill $xvfb 2>/dev/null || true' EXIT

mkdir -p "$prefix"
"$wine" wineboot -i >>"$log" 2>&1
wineserver -w
echo "preparado"
while read -r cmd rest; do
  rc=0
  case "$cmd" in
    wine) "$wine" $rest >"$out" 2>&1 || rc=$? ;;
    fin) echo "listo fin 0"; exit 0 ;;
    *) rc=2 ;;
  esac
  echo "listo $cmd $rc"
done
