#!/bin/bash
# Installs the build into a DESTDIR as a user does (the configured prefix) and as a package does
# (--prefix /usr), and checks that systemd and polkitd would find what was laid out: the action in
# polkitd's own folder and valid against polkit's DTD, the unit in a folder of systemd's unit path,
# its ExecStart the service binary of that very install, and `systemd-analyze verify` clean on the
# tree. Nothing is started: verify only loads the unit files.
#
#   test_install.sh CMAKE BUILD_DIR      (runs in tests/support/sandbox.sh; /usr is made read-only,
#                                         so an install that ignores DESTDIR fails instead of landing)
set -euo pipefail
cmake=$1
build=$2

# An install rule that writes past DESTDIR hits a read-only /usr (and the sandbox's overlay on /etc
# and /var) instead of the machine.
mount --bind /usr /usr
mount -o remount,bind,ro /usr

failures=0
fail() {
  echo "FAIL [$case]: $*"
  failures=$((failures + 1))
}

# Where polkitd reads actions: compiled into it, it is not configurable.
polkitd=/usr/lib/polkit-1/polkitd
action_dir=$(grep -aoE '/[[:alnum:]_./-]*/polkit-1/actions' "$polkitd" | head -n 1)
[ -n "$action_dir" ] || { echo "cannot find the action folder of $polkitd"; exit 1; }
dtd=/usr/share/polkit-1/policyconfig-1.dtd
[ -f "$dtd" ] || { echo "polkit's DTD $dtd is missing"; exit 1; }
mapfile -t unit_paths < <(systemd-analyze unit-paths)

configured_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
work=$(mktemp -d /tmp/norvane-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work" # the binary is also run as another user

check_install() { # case-name prefix [cmake --install options...]
  case=$1
  local prefix=$2
  shift 2
  local root=$work/$case
  mkdir -p "$root"
  if ! DESTDIR=$root "$cmake" --install "$build" "$@" >"$work/$case.log" 2>&1; then
    cat "$work/$case.log"
    fail "cmake --install $* failed"
    return
  fi

  local action=$root$action_dir/com.norvane.Norvane.policy
  if [ ! -f "$action" ]; then
    fail "the action is not in polkitd's folder $action_dir; installed: $(cd "$root" && find . -name '*.policy')"
  elif ! xmllint --noout --nonet --dtdvalid "$dtd" "$action"; then
    fail "the action is not valid against $dtd"
  fi

  local units=()
  local dir
  for dir in "${unit_paths[@]}"; do
    [ -f "$root$dir/norvane-daemon.service" ] && units+=("$root$dir/norvane-daemon.service")
  done
  if [ ${#units[@]} -ne 1 ]; then
    fail "want the unit in exactly one folder of systemd's unit path, found ${#units[@]}; installed:" \
      "$(cd "$root" && find . -name '*.service')"
    return
  fi

  local exec
  exec=$(sed -n 's/^ExecStart=//p' "${units[0]}")
  if [ "$exec" != "$prefix/sbin/norvane-daemon" ]; then
    fail "ExecStart=$exec, the install put the binary at $prefix/sbin/norvane-daemon"
  fi
  if [ ! -f "$root$exec" ] || [ ! -x "$root$exec" ]; then
    fail "ExecStart=$exec is no executable file of the install"
  else
    # The service binary itself: run as another user it says so and exits before touching anything.
    local said
    said=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$root$exec" 2>&1 || true)
    [[ $said == "norvane-daemon must run as root"* ]] || fail "ExecStart=$exec is not the service: $said"
  fi

  # verify resolves the unit's dependencies (sysinit.target, multi-user.target...) in the same root:
  # systemd's own units come from this machine, never over the installed ones.
  mkdir -p "$root/usr/lib/systemd/system"
  find /usr/lib/systemd/system -mindepth 1 -maxdepth 1 ! -name norvane-daemon.service \
    -exec cp -r --no-clobber -t "$root/usr/lib/systemd/system" {} +
  local out
  if ! out=$(systemd-analyze verify --man=no --root="$root" norvane-daemon.service 2>&1); then
    fail "systemd-analyze verify: $out"
  elif [ -n "$out" ]; then
    echo "systemd-analyze verify [$case]: $out"
  fi
  echo "[$case] action $action_dir, unit ${units[0]#"$root"}, ExecStart=$exec"
}

check_install configured "$configured_prefix"
check_install usr /usr --prefix /usr

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
