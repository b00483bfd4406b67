#!/usr/bin/env bash
# A throw-away Debian root for installing the .deb with the real dpkg, without a container:
# run inside its own mount and process namespaces (unshare -m -p -f), it builds ROOT from the
# machine's /usr (an overlay, so that nothing written reaches the real one), a copy of /etc with
# the test's hosts file and certificate bundle, and a fresh /proc, /tmp and /run.
#
# Instead of systemd, ROOT gets a `systemctl` that supervises the service as a child of this
# namespace: enable and disable remember, start runs the program with --servicio in the
# background (restarted when it fails, as the unit says), stop ends it, is-active tells.
#
# Then it reads commands on standard input, one a line with its words separated by tabs, and
# answers "listo <command> <status>":
#   key VALUE      TOLVOKEY=VALUE for the dpkg runs that follow ("key" alone: none)
#   dpkg ARGS...   runs dpkg --root=ROOT ARGS...
#   run ARGS...    runs ARGS... inside the root (chroot)
# The output of dpkg and run replaces ROOT/../salida.txt.
#   fin            ends; the namespaces go with everything they held
set -euo pipefail
root=$1 hosts=$2 bundle=$3

mount --make-rprivate /
mkdir -p "$root"/{usr,etc,proc,dev,tmp,run,var/lib/dpkg,var/log,opt,.overlay/up,.overlay/work}
mount -t overlay overlay -o lowerdir=/usr,upperdir="$root/.overlay/up",workdir="$root/.overlay/work" "$root/usr"
for d in bin sbin lib lib64; do [[ -L /$d ]] && ln -sfn "usr/$d" "$root/$d"; done
cp -a /etc/. "$root/etc/"
cp "$hosts" "$root/etc/hosts"
cp "$bundle" "$root/etc/ssl/certs/ca-certificates.crt"
# The root's /usr is this machine's, so this machine's package database tells what it holds
# (and lets the package's dependencies be met).
cp -a /var/lib/dpkg/. "$root/var/lib/dpkg/"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
chmod 1777 "$root/tmp"

mkdir -p "$root/usr/local/sbin"
cat >"$root/usr/local/sbin/systemctl" <<'SYSTEMCTL'
#!/bin/sh
# The test's service supervisor in place of systemd (see debroot.sh).
state=/run/test-systemd
mkdir -p "$state"
args=""
for a in "$@"; do
  case "$a" in --no-block|--quiet|-q) ;; *) args="$args $a" ;; esac
done
set -- $args
cmd=$1; unit=${2:-}
pidfile=$state/$unit.pid
running() { [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }
case "$cmd" in
  daemon-reload) exit 0 ;;
  enable) touch "$state/$unit.enabled" ;;
  disable) rm -f "$state/$unit.enabled" ;;
  is-active) running ;;
  start)
    running && exit 0
    [ -f "/etc/systemd/system/$unit" ] || { echo "Unit $unit not found." >&2; exit 5; }
    exe=$(sed -n 's/^ExecStart="\{0,1\}\([^" ]*\).*/\1/p' "/etc/systemd/system/$unit")
    # Restart=on-failure: a failing program comes back after a second; a clean exit stays down.
    setsid sh -c "while :; do \"$exe\" --servicio; rc=\$?; [ \$rc -eq 0 ] && break; sleep 1; done" \
      </dev/null >>/var/log/servicio-prueba.log 2>&1 &
    echo $! >"$pidfile"
    ;;
  stop)
    if running; then
      pid=$(cat "$pidfile")
      kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid"
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$pidfile"
    ;;
  *) echo "systemctl de prueba: orden desconocida: $cmd" >&2; exit 1 ;;
esac
SYSTEMCTL
chmod 755 "$root/usr/local/sbin/systemctl"

out=$(dirname "$root")/salida.txt
unset TOLVOKEY
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
echo "preparado"
while IFS=$'\t' read -r -a words; do
  cmd=${words[0]:-}
  rest=("${words[@]:1}")
  rc=0
  case "$cmd" in
    key) if ((${#rest[@]})); then export TOLVOKEY=${rest[0]}; else unset TOLVOKEY; fi ;;
    dpkg) dpkg --root="$root" "${rest[@]}" >"$out" 2>&1 || rc=$? ;;
    run) chroot "$root" "${rest[@]}" >"$out" 2>&1 || rc=$? ;;
    fin) echo "listo fin 0"; exit 0 ;;
    *) rc=2 ;;
  esac
  echo "listo $cmd $rc"
done
