#!/usr/bin/env bash
# The service as installed: `make install` into a staging root, the Debian
# package built from the same build directory and unpacked with `dpkg -x`
# into a scratch root, its metadata, the files where they belong, the unit
# checked by systemd-analyze, the maintainer scripts run against the scratch
# root, and the installed program started on its installed sample
# configuration, answering /api/health-check and stopping on SIGTERM with
# status 0. Rebuilds nothing.
# Usage: package_test.sh <build dir>
BUILD=$(realpath "$1")
SRC=$(cd "$(dirname "$0")/../.." && pwd)
R7_BIN=unused
source "$SRC/tests/e2e/service_lib.sh"

CONF_DIR=etc/vantorix/platform/plugins/r7
UNIT=lib/systemd/system/r7-office.service
VERSION=$(cat "$BUILD/r7-office.version")

# 1. make install, honouring DESTDIR and PREFIX.
STAGE=$WORK/stage
make --no-print-directory -C "$SRC" install BUILD_DIR="$BUILD" DESTDIR="$STAGE" PREFIX=/usr > "$WORK/install.log" ||
  fail "make install failed: $(tail -5 "$WORK/install.log")"
for f in usr/bin/r7-office usr/share/man/man1/r7-office.1.gz "$UNIT" "$CONF_DIR/config.json" "$CONF_DIR/r7-office.env"; do
  [ -f "$STAGE/$f" ] || fail "make install did not install /$f"
done

# 2. The package and its metadata.
DEB=$(bash "$SRC/scripts/make-deb.sh" "$BUILD" "$WORK") || fail "make-deb.sh failed"
[ "$(basename "$DEB")" = "r7-office_${VERSION}_$(dpkg --print-architecture).deb" ] || fail "package named $DEB"
field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = r7-office ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version), want $VERSION"
for dep in libc6 libstdc++6 libcurl4 librabbitmq4 libboost-json1.81.0 libzip4 libexpat1 passwd; do
  [[ ", $(field Depends)," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $(field Depends)"
done
dpkg-deb -I "$DEB" > "$WORK/info.txt"
for script in postinst prerm postrm conffiles; do
  grep -q " $script" "$WORK/info.txt" || fail "no $script in the control archive: $(cat "$WORK/info.txt")"
done
dpkg-deb -e "$DEB" "$WORK/control"
[ "$(cat "$WORK/control/conffiles")" = "$(printf '/%s\n' "$CONF_DIR/config.json" "$CONF_DIR/r7-office.env")" ] ||
  fail "conffiles: $(cat "$WORK/control/conffiles")"
for script in postinst prerm postrm; do
  sh -n "$WORK/control/$script" || fail "$script is not valid sh"
done

# 3. Unpacked into a scratch root: the same files as make install put, where
# they belong, with their modes.
ROOT=$WORK/root
dpkg -x "$DEB" "$ROOT"
list() { (cd "$1" && find . -type f | sort); }
diff <(list "$STAGE") <(list "$ROOT" | grep -vx ./usr/share/doc/r7-office/copyright) ||
  fail "the package holds other files than make install"
[ "$(stat -c %a "$ROOT/usr/bin/r7-office")" = 755 ] || fail "the program is not mode 755"
[ "$(stat -c %a "$ROOT/$CONF_DIR/r7-office.env")" = 600 ] || fail "the environment file is readable by others"
[ "$(stat -c %a "$ROOT/$CONF_DIR/config.json")" = 644 ] || fail "config.json is not mode 644"
[ -f "$ROOT/usr/share/doc/r7-office/copyright" ] || fail "no copyright file"
[ "$(dpkg-deb -c "$DEB" | awk '{print $2}' | sort -u)" = root/root ] || fail "files not owned by root"
! grep -qi password "$ROOT/$CONF_DIR/config.json" || fail "the sample configuration holds a password"
/usr/bin/python3 -m json.tool "$ROOT/$CONF_DIR/config.json" > /dev/null || fail "the sample configuration is not JSON"

# The man page is the --help text.
MAN=$(zcat "$ROOT/usr/share/man/man1/r7-office.1.gz")
grep -q '^\.TH R7\\-OFFICE 1 ' <<<"$MAN" || fail "the man page has no title"
grep -qF "r7-office $VERSION" <<<"$MAN" || fail "the man page does not name version $VERSION"
HELP=$("$ROOT/usr/bin/r7-office" --help && "$ROOT/usr/bin/r7-office" echo --help) || fail "--help exits with an error"
for line in "Config path" "Run server" "What format to use for output: env/yaml/json" \
            "/etc/vantorix/platform/plugins/r7/config.json" "SIGINT, SIGTERM"; do
  grep -qF "$line" <<<"$HELP" || fail "--help lacks '$line'"
  grep -qF "$(sed 's/-/\\-/g' <<<"$line")" <<<"$MAN" || fail "the man page lacks '$line'"
done
if command -v man > /dev/null; then
  man -l "$ROOT/usr/share/man/man1/r7-office.1.gz" 2> "$WORK/man.err" > /dev/null || fail "man cannot render the page"
  [ ! -s "$WORK/man.err" ] || fail "man warns: $(cat "$WORK/man.err")"
fi

# 4. The unit: the installed program on the service's default configuration
# path, and a stop timeout above the 30 s the shutdown may take.
want_line() { grep -qx "$1" "$ROOT/$UNIT" || fail "the unit lacks '$1'"; }
want_line "ExecStart=/usr/bin/r7-office --config=/$CONF_DIR/config.json run"
want_line "User=r7-office"
want_line "KillSignal=SIGTERM"
want_line "Restart=on-failure"
want_line "CapabilityBoundingSet="
want_line "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"
want_line "SystemCallFilter=@system-service"
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$ROOT/$UNIT")
[ -n "$stop" ] && [ "$stop" -gt 30 ] || fail "TimeoutStopSec=${stop:-?} is not above the 30 s shutdown limit"
if command -v systemd-analyze > /dev/null; then
  # The unit's dependencies (multi-user.target, ...) come from this
  # machine's systemd, laid under a copy of the scratch root.
  VROOT=$WORK/verify-root
  cp -a "$ROOT" "$VROOT"
  cp -an /lib/systemd/system/. "$VROOT/lib/systemd/system/"
  systemd-analyze verify --man=no --root="$VROOT" "$UNIT" > "$WORK/verify.txt" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$WORK/verify.txt")"
  [ ! -s "$WORK/verify.txt" ] || fail "systemd-analyze verify warns: $(cat "$WORK/verify.txt")"
  score=$(systemd-analyze security --offline=true --root="$ROOT" "$UNIT" 2>&1 |
    sed -n 's/.*Overall exposure level for r7-office.service: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security: exposure $score"
  awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' || fail "exposure level '$score' is above 2.0"
else
  echo "SKIP systemd-analyze verify: systemd-analyze is missing (scripts/install-deps.sh installs systemd)"
fi

# 5. The maintainer scripts against the scratch root (DPKG_ROOT, as dpkg
# gives it to scripts run outside a chroot). systemctl and deb-systemd-* are
# stand-ins that record their calls.
if [ "$(id -u)" = 0 ]; then
  mkdir -p "$ROOT/etc" "$WORK/bin"
  printf 'root:x:0:0:root:/root:/bin/bash\n' > "$ROOT/etc/passwd"
  printf 'root:x:0:\n' > "$ROOT/etc/group"
  printf 'root:*:19000:0:99999:7:::\n' > "$ROOT/etc/shadow"
  printf 'root:*::\n' > "$ROOT/etc/gshadow"
  # The unit was never enabled before: was-enabled answers no.
  for cmd in systemctl deb-systemd-helper deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >> "%s"\ncase "$*" in *was-enabled*) exit 1;; esac\n' \
      "$cmd" "$WORK/calls" > "$WORK/bin/$cmd"
    chmod +x "$WORK/bin/$cmd"
  done
  script() { DPKG_ROOT=$ROOT PATH=$WORK/bin:$PATH sh "$WORK/control/$1" "${@:2}" > "$WORK/script.out" 2>&1 ||
    fail "$1 $*: $(cat "$WORK/script.out")"; }

  # As in a container: no systemd running, so no systemd call at all.
  script postinst configure
  script postinst configure  # again: the user exists already
  [ ! -e "$WORK/calls" ] || fail "postinst called systemd without systemd running: $(cat "$WORK/calls")"
  entry=$(grep '^r7-office:' "$ROOT/etc/passwd") || fail "postinst created no user"
  [ "$(grep -c '^r7-office:' "$ROOT/etc/passwd")" = 1 ] || fail "postinst created the user twice"
  IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
  [ "$uid" -lt 1000 ] && [ "$shell" = /usr/sbin/nologin ] && [ "$home" = /nonexistent ] ||
    fail "not a system user: $entry"
  [ "$(grep '^r7-office:' "$ROOT/etc/group" | cut -d: -f3)" = "$gid" ] || fail "the user's group is not r7-office"
  [ "$(stat -c '%u:%g %a' "$ROOT/var/log/r7-office")" = "$uid:$gid 700" ] ||
    fail "log directory: $(stat -c '%u:%g %a' "$ROOT/var/log/r7-office")"
  ! grep -q r7-office /etc/passwd || echo "note: this machine has an r7-office user of its own"

  # With systemd running: the unit is made known, never started or enabled
  # on a first install; an upgrade restarts it only if it runs.
  mkdir -p "$ROOT/run/systemd/system"
  script postinst configure
  grep -q '^systemctl --system daemon-reload' "$WORK/calls" || fail "no daemon-reload: $(cat "$WORK/calls")"
  ! grep -Eq ' (start|restart|try-restart|reload-or-restart|enable)( |$)|--now' "$WORK/calls" ||
    fail "a first install starts or enables the service: $(cat "$WORK/calls")"
  : > "$WORK/calls"
  script postinst configure 2.5.0
  grep -qx 'deb-systemd-invoke try-restart r7-office.service' "$WORK/calls" ||
    fail "an upgrade does not restart a running service: $(cat "$WORK/calls")"
  ! grep -Eq ' start ' "$WORK/calls" || fail "an upgrade starts the service: $(cat "$WORK/calls")"
  script prerm remove
  grep -qx 'deb-systemd-invoke stop r7-office.service' "$WORK/calls" || fail "prerm does not stop the service"

  script postrm remove
  grep -q '^r7-office:' "$ROOT/etc/passwd" && [ -d "$ROOT/var/log/r7-office" ] ||
    fail "remove (without purge) took the user or the logs"
  script postrm purge
  ! grep -q '^r7-office:' "$ROOT/etc/passwd" "$ROOT/etc/group" || fail "purge left the user or group"
  [ ! -e "$ROOT/var/log/r7-office" ] || fail "purge left the log directory"
  rm -rf "$ROOT/run"
else
  echo "SKIP maintainer scripts: they create accounts, which needs root"
fi

# 6. The installed program on the installed sample configuration, moved to a
# free loopback port and a scratch log file through the environment (as the
# unit's environment file would), with discovery and broker unreachable.
PORT=$(free_port)
VANTORIX_PLUGIN_R7_HTTP_PORT=$PORT VANTORIX_PLUGIN_R7_MODULE_BACK_URL=http://127.0.0.1:$PORT \
VANTORIX_PLUGIN_R7_LOG_PATH=$WORK/r7.log VANTORIX_PLUGIN_R7_DISCOVERY_URL=http://127.0.0.1:1 \
VANTORIX_PLUGIN_R7_RABBIT_MQ_PORT=1 \
  "$ROOT/usr/bin/r7-office" --config="$ROOT/$CONF_DIR/config.json" run > "$WORK/service.out" 2> "$WORK/service.err" &
SERVICE=$!
PIDS+=("$SERVICE")
wait_http "http://127.0.0.1:$PORT/api/health-check" || fail "the installed service did not start: $(cat "$WORK/service.err")"
health=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$PORT/api/health-check")
[[ "$health" == *" 200" ]] || fail "health check answered '$health'"
! grep -q MergeInConfig "$WORK/service.err" || fail "the sample configuration does not load: $(cat "$WORK/service.err")"
grep -q "Using config file: $ROOT/$CONF_DIR/config.json" "$WORK/service.err" ||
  fail "the service did not read the installed configuration: $(cat "$WORK/service.err")"
kill -TERM "$SERVICE"
status=0
wait "$SERVICE" || status=$?
PIDS=()
[ "$status" = 0 ] || fail "SIGTERM ended the service with status $status: $(tail -5 "$WORK/service.out")"
grep -F 'component: \"httpServer\"' "$WORK/service.out" | grep -qF 'finished termination in' ||
  fail "no orderly shutdown in the log"
echo "PASS: package $(basename "$DEB"), installed service answered and stopped with status 0"
