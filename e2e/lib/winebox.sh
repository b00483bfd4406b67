#!/usr/bin/env bash
# Windows programs under Wine that see the test's network names and certificates: run inside a
# mount namespace of its own (unshare -m), it puts HOSTS over /etc/hosts and BUNDLE over the
# system's certificate bundle (which Wine's certificate store reads), starts an X server and a
# fresh Wine prefix, then reads commands on standard input, one a line with its words separated by tabs, and
# answers "listo <command> <status>":
#   wine ARGS...   runs the Windows program ARGS[0] with the rest; its output replaces
#                  PREFIX/../salida.txt
#   env K=V...     sets variables for what follows (WINEDEBUG=+service to see the service start)
#   wineserver ARGS  runs wineserver (-k ends this prefix's programs, -w waits for them)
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
# Wine builds a service's ProgramData from the Public profile folder (C:\users\Public), where
# Windows gives services C:\ProgramData as it gives the installer. Pointed there, the installer
# and the service it installs share one data tree, as on Windows; the services start again to
# take it.
"$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList' /v Public \
  /t REG_EXPAND_SZ /d 'C:\ProgramData' /f >>"$log" 2>&1
wineserver -k || true
wineserver -w
echo "preparado"
while IFS=$'\t' read -r -a words; do
  cmd=${words[0]:-}
  rest=("${words[@]:1}")
  rc=0
  case "$cmd" in
    wine) "$wine" "${rest[@]}" >"$out" 2>&1 || rc=$? ;;
    env) export "${rest[@]}" ;;
    wineserver) wineserver "${rest[@]}" >"$out" 2>&1 || rc=$? ;;
    fin) echo "listo fin 0"; exit 0 ;;
    *) rc=2 ;;
  esac
  echo "listo $cmd $rc"
done
