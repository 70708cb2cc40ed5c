#!/bin/bash
# Runs a command in a world of its own, so that nothing it does reaches this machine's
# networking, files or system bus:
#
#   sandbox.sh run [--bus] [--polkit] [--rules FILE]... [--resolved] [--nm] -- CMD [ARG...]
#
# Inside there is a new network namespace (only lo, up), a private mount namespace with
# overlays on /etc and /var (an own resolv.conf; passwd and group with the test users
# norvanetest and norvaneother and with systemd-resolve), tmpfs over /run, /run/norvane,
# /var/lib/norvane and /var/log/norvane, and a PID namespace: when CMD ends, everything
# started in the sandbox ends with it.
#   --bus     a private dbus-daemon as the system bus (DBUS_SYSTEM_BUS_ADDRESS is exported)
#   --polkit  also the real polkitd on it, with the project's action file and the --rules files
#   --resolved  also the real systemd-resolved on the bus (it sees the sandbox's links, so a
#             tun norvane0 made by CMD shows up in it); it never owns /etc/resolv.conf here
#   --nm      also the real NetworkManager on the bus, managing no device, dns=default and
#             rc-manager=file (it rewrites the sandbox's /etc/resolv.conf); /sys is read-only
# Both services come from Debian packages that are fetched with apt-get download and unpacked into
# $NORVANE_TEST_PKGS (default /var/cache/norvane-test-pkgs), never installed on the machine; their
# roots are exported as NORVANE_RESOLVED_ROOT and NORVANE_NM_ROOT.
# The original resolv.conf text is in $NORVANE_SANDBOX_DIR/resolv.conf.orig for comparisons.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

if [ "${1:-}" = __inner ]; then
  shift
  W=$1; bus=$2; polkit=$3; resolved=$4; nm=$5; shift 5
  rules=()
  while [ "$1" != -- ]; do rules+=("$1"); shift; done
  shift

  mkdir -p "$W"/{etc-upper,etc-work,var-upper,var-work,bus,actions}
  mount -t overlay overlay -o lowerdir=/etc,upperdir="$W/etc-upper",workdir="$W/etc-work" /etc
  mount -t overlay overlay -o lowerdir=/var,upperdir="$W/var-upper",workdir="$W/var-work" /var
  mount -t tmpfs -o mode=755 tmpfs /run
  for d in /run/norvane /var/lib/norvane /var/log/norvane; do
    mkdir -p "$d"; mount -t tmpfs -o mode=755 tmpfs "$d"
  done

  rm -f /etc/resolv.conf
  printf 'nameserver 192.0.2.53\nsearch sandbox.test\n# private resolv.conf of the test sandbox\n' > /etc/resolv.conf
  cp /etc/resolv.conf "$W/resolv.conf.orig"
  add_user() { # name uid
    grep -q "^$1:" /etc/passwd || echo "$1:x:$2:$2::/nonexistent:/usr/sbin/nologin" >> /etc/passwd
    grep -q "^$1:" /etc/group || echo "$1:x:$2:" >> /etc/group
  }
  add_user systemd-resolve 990
  add_user norvanetest 61001
  add_user norvaneother 61002
  ip link set lo up

  export NORVANE_SANDBOX_DIR=$W
  if [ "$bus" = 1 ]; then
    chmod 755 "$W" "$W/bus"
    cat > "$W/bus/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=$W/bus/system_bus_socket</listen>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_requested_reply="false" send_type="method_return"/>
    <allow send_requested_reply="false" send_type="error"/>
  </policy>
  <limit name="reply_timeout">60000</limit>
</busconfig>
CONF
    dbus-daemon --config-file="$W/bus/bus.conf" --nofork --nopidfile > "$W/bus/bus.log" 2>&1 &
    echo $! > "$W/bus/bus.pid"
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$W/bus/system_bus_socket"
    for _ in $(seq 200); do [ -S "$W/bus/system_bus_socket" ] && break; sleep 0.025; done
    [ -S "$W/bus/system_bus_socket" ] || { echo "sandbox: the private bus did not start" >&2; exit 1; }
  fi

  if [ "$polkit" = 1 ]; then
    cp /usr/share/polkit-1/actions/*.policy "$W/actions/" 2>/dev/null || true
    cp "$src"/packaging/*.policy "$W/actions/" 2>/dev/null || true
    chmod 755 "$W/actions"; chmod 644 "$W"/actions/*
    mount --bind "$W/actions" /usr/share/polkit-1/actions
    mkdir -p /etc/polkit-1/rules.d
    for r in "${rules[@]}"; do cp "$r" /etc/polkit-1/rules.d/; done
    chmod 755 /etc/polkit-1 /etc/polkit-1/rules.d; chmod 644 /etc/polkit-1/rules.d/* 2>/dev/null || true
    # Its messages (a rule that fails or runs away, a lost bus) stay in the log a failed test shows.
    /usr/lib/polkit-1/polkitd > "$W/polkitd.log" 2>&1 &
    echo $! > "$W/polkitd.pid"
    for _ in $(seq 200); do busctl --system status org.freedesktop.PolicyKit1 >/dev/null 2>&1 && break; sleep 0.05; done
    busctl --system status org.freedesktop.PolicyKit1 >/dev/null 2>&1 \
      || { echo "sandbox: polkitd did not start:" >&2; cat "$W/polkitd.log" >&2; exit 1; }
  fi

  if [ "$resolved" = 1 ]; then
    R=$NORVANE_RESOLVED_ROOT
    mkdir -p /etc/systemd /run/systemd/resolve
    chown systemd-resolve:systemd-resolve /run/systemd/resolve
    printf '[Resolve]\nDNS=\nFallbackDNS=\nLLMNR=no\nMulticastDNS=no\nDNSSEC=no\nDNSOverTLS=no\nDNSStubListener=yes\n' \
      > /etc/systemd/resolved.conf
    LD_LIBRARY_PATH="$R/usr/lib/x86_64-linux-gnu/systemd" SYSTEMD_LOG_LEVEL=debug SYSTEMD_LOG_TARGET=console \
      "$R/lib/systemd/systemd-resolved" > "$W/resolved.log" 2>&1 &
    echo $! > "$W/resolved.pid"
    for _ in $(seq 200); do busctl --system status org.freedesktop.resolve1 >/dev/null 2>&1 && break; sleep 0.05; done
    busctl --system status org.freedesktop.resolve1 >/dev/null 2>&1 \
      || { echo "sandbox: systemd-resolved did not start:" >&2; cat "$W/resolved.log" >&2; exit 1; }
  fi

  if [ "$nm" = 1 ]; then
    R=$NORVANE_NM_ROOT
    # Without udev NetworkManager waits for links to be "initialised" unless sysfs is read-only.
    # A sysfs of the sandbox's own network namespace, read-only.
    mount -t sysfs -o ro sysfs /sys
    mkdir -p "$W/nm/conf.d" "$W/nm/system-connections" /var/lib/NetworkManager /run/NetworkManager
    cat > "$W/nm/NetworkManager.conf" <<CONF
[main]
plugins=keyfile
no-auto-default=*
dns=default
rc-manager=file
hostname-mode=none
# root-only: "false" would let every caller change the configuration
auth-polkit=root-only

[keyfile]
unmanaged-devices=*
path=$W/nm/system-connections

[connectivity]
enabled=false

[logging]
level=DEBUG
domains=DNS:TRACE,CORE:DEBUG
CONF
    LD_LIBRARY_PATH="$R/usr/lib/x86_64-linux-gnu" "$R/usr/sbin/NetworkManager" --no-daemon --debug \
      --config="$W/nm/NetworkManager.conf" --config-dir="$W/nm/conf.d" --system-config-dir="$W/nm/conf.d" \
      --intern-config="$W/nm/intern.conf" --state-file="$W/nm/nm.state" --pid-file="$W/nm/nm.pid" \
      > "$W/nm.log" 2>&1 &
    echo $! > "$W/nm.pid"
    # busctl status cannot read NetworkManager's credentials with a read-only sysfs; ask the bus.
    nm_on_bus() {
      busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s \
        org.freedesktop.NetworkManager 2>/dev/null | grep -q true
    }
    for _ in $(seq 400); do nm_on_bus && break; sleep 0.05; done
    nm_on_bus \
      || { echo "sandbox: NetworkManager did not start:" >&2; cat "$W/nm.log" >&2; exit 1; }
  fi

  set +e
  "$@" &
  wait $!
  exit $?
fi

[ "${1:-}" = run ] || { echo "usage: sandbox.sh run [--bus] [--polkit] [--rules FILE]... [--resolved] [--nm] -- CMD..." >&2; exit 2; }
shift
[ "$(id -u)" = 0 ] || { echo "sandbox: needs root (namespaces and mounts)" >&2; exit 1; }
bus=0; polkit=0; resolved=0; nm=0; rules=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  case $1 in
    --bus) bus=1 ;;
    --polkit) bus=1; polkit=1 ;;
    --rules) rules+=("$(realpath "$2")"); shift ;;
    --resolved) bus=1; resolved=1 ;;
    --nm) bus=1; nm=1 ;;
    *) echo "sandbox: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ "${1:-}" = -- ] && shift
[ $# -gt 0 ] || { echo "sandbox: no command" >&2; exit 2; }

# Unpacks Debian packages into $NORVANE_TEST_PKGS/NAME once; parallel runs wait for each other.
fetch_root() { # name package...
  local name=$1; shift
  local cache=${NORVANE_TEST_PKGS:-/var/cache/norvane-test-pkgs}
  mkdir -p "$cache"
  (
    flock 9
    [ -e "$cache/$name/.complete" ] && exit 0
    rm -rf "$cache/$name" "$cache/$name.debs"; mkdir -p "$cache/$name.debs"
    cd "$cache/$name.debs"
    apt-get download "$@" >/dev/null 2>&1 || { apt-get update -qq >/dev/null 2>&1; apt-get download "$@" >/dev/null; } \
      || { echo "sandbox: cannot download $*" >&2; exit 1; }
    for deb in *.deb; do dpkg -x "$deb" "$cache/$name"; done
    touch "$cache/$name/.complete"
  ) 9>"$cache/.lock" || exit 1
  echo "$cache/$name"
}
if [ "$resolved" = 1 ]; then
  NORVANE_RESOLVED_ROOT=$(fetch_root resolved-root systemd-resolved libsystemd-shared)
  export NORVANE_RESOLVED_ROOT
fi
if [ "$nm" = 1 ]; then
  NORVANE_NM_ROOT=$(fetch_root nm-root network-manager libnm0 libndp0 libmm-glib0 libteamdctl0 libbluetooth3 \
    libnewt0.52 libjansson4 libpsl5 libcurl3-gnutls libreadline8 libaudit1)
  export NORVANE_NM_ROOT
  missing=$(LD_LIBRARY_PATH="$NORVANE_NM_ROOT/usr/lib/x86_64-linux-gnu" ldd "$NORVANE_NM_ROOT/usr/sbin/NetworkManager" | grep 'not found' || true)
  [ -z "$missing" ] || { echo "sandbox: NetworkManager lacks libraries: $missing" >&2; exit 1; }
fi

W=$(mktemp -d /tmp/norvane-sandbox.XXXXXX)
trap 'rm -rf "$W"' EXIT
set +e
unshare --net --mount --pid --fork --kill-child --mount-proc --propagation private \
  bash "$0" __inner "$W" "$bus" "$polkit" "$resolved" "$nm" "${rules[@]}" -- "$@"
rc=$?
exit $rc
