#!/usr/bin/env bash
# Tests the Debian package of this machine's architecture the way a user
# meets it: builds it (scripts/package.sh) and runs lintian on it (no error,
# no warning), checks that cmake --install --prefix /usr on a build
# configured with the default prefix puts the unit and the init script where
# the init systems look, installs the package with apt-get, checks the
# installed files, the manual page (man -l) and the systemd unit
# (systemd-analyze verify), starts
# the installed daemon through its init script in private network and mount
# namespaces beside the simulated producer, plays the stream with ffprobe,
# stops the daemon, removes and purges the package and checks that nothing of
# it is left. Needs root; refuses to run where ostra is installed already.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$0")/.."

checks=0
failures=0
check() {
  local what=$1
  shift
  checks=$((checks + 1))
  if "$@"; then
    echo "package-check: ok     $what"
  else
    echo "package-check: FAILED $what"
    failures=$((failures + 1))
  fi
}

# Inside the namespaces: the daemon's fixed paths are fresh tmpfs mounts.
if [ "${1:-}" = --inside ]; then
  producer=$2
  export _SYSTEMCTL_SKIP_REDIRECT=1  # the init script itself, even where systemd runs the host
  ip link set lo up
  mount -t tmpfs ostra-run /var/run
  mount -t tmpfs ostra-etc /var/etc
  mount -t tmpfs ostra-cfg /talpa/bin
  cp /usr/share/ostra/ostra.xml /talpa/bin/ostra.xml
  echo "check:secret" >/var/etc/httppasswd
  "$producer" >/dev/null 2>&1 &
  producer_pid=$!
  trap 'kill $producer_pid 2>/dev/null; wait 2>/dev/null' EXIT

  check "init script starts the daemon" /etc/init.d/ostra start
  pid=$(cat /var/run/ostra 2>/dev/null || true)
  check "pid file names the running daemon" test "$(cat "/proc/${pid:-0}/comm" 2>/dev/null)" = ostra
  check "status says running" /etc/init.d/ostra status
  listening() {
    for _ in $(seq 40); do
      (exec 3<>/dev/tcp/127.0.0.1/8554) 2>/dev/null && return 0
      sleep 1
    done
    return 1
  }
  check "daemon listens on 8554 after its start delay" listening
  streams=$(timeout 60 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 \
    rtsp://check:secret@127.0.0.1:8554/ch01 2>&1 || true)
  echo "$streams" | sed 's/^/package-check:   ffprobe: /'
  check "ffprobe plays H.264 video and u-law audio" test "$(echo "$streams" | sort | tr '\n' ' ')" = "h264 pcm_mulaw "
  check "a client without the credentials is refused" \
    bash -c '! timeout 30 ffprobe -v error -rtsp_transport tcp rtsp://127.0.0.1:8554/ch01 2>/dev/null'
  check "init script stops the daemon" /etc/init.d/ostra stop
  check "daemon is gone" test ! -d "/proc/${pid:-0}"
  stopped() {
    local rc=0
    /etc/init.d/ostra status >/dev/null || rc=$?
    [ "$rc" = 3 ]
  }
  check "status says not running (3)" stopped
  exit $((failures > 0))
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "package-check: needs root (installs the package, private namespaces)" >&2
  exit 1
fi
if dpkg-query -W -f='${Status}' ostra 2>/dev/null | grep -q "installed"; then
  echo "package-check: ostra is installed on this machine already; not touching it" >&2
  exit 1
fi

bash scripts/setup.sh lintian man-db
bash scripts/package.sh
arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
deb=$PWD/dist/ostra_${version}_${arch}.deb

lint_rc=0
lint=$(lintian --fail-on error,warning "$deb" 2>&1) || lint_rc=$?
grep -v -e 'running with root privileges' -e '^$' <<<"$lint" | sed 's/^/package-check:   lintian: /' || true
check "lintian: no error or warning" test "$lint_rc" = 0

# The daemon and the simulated producer of the normal build (configured with
# the default prefix, /usr/local): installed with the prefix given only now,
# and without one. (Configured with -DCMAKE_INSTALL_PREFIX=/usr: the package.)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target ostra ostra-producer >/dev/null
tree=$(mktemp -d)
for component in daemon producer; do
  DESTDIR=$tree/usr cmake --install build --prefix /usr --component $component >/dev/null
  DESTDIR=$tree/default cmake --install build --component $component >/dev/null
done
check "install --prefix /usr: /usr/lib/systemd/system/ostra.service runs /usr/sbin/ostra" \
  grep -qx ExecStart=/usr/sbin/ostra "$tree/usr/usr/lib/systemd/system/ostra.service"
check "install --prefix /usr: /etc/init.d/ostra runs /usr/sbin/ostra" \
  grep -qx DAEMON=/usr/sbin/ostra "$tree/usr/etc/init.d/ostra"
check "install --prefix /usr: ostra(8) and ostra-producer(1)" \
  test -f "$tree/usr/usr/share/man/man8/ostra.8" -a -f "$tree/usr/usr/share/man/man1/ostra-producer.1"
check "install, default prefix: /usr/local/lib/systemd/system, /usr/local/etc/init.d" \
  bash -c 'grep -qx ExecStart=/usr/local/sbin/ostra "$1/lib/systemd/system/ostra.service" &&
    grep -qx DAEMON=/usr/local/sbin/ostra "$1/etc/init.d/ostra"' - "$tree/default/usr/local"
renders() {  # a manual page that man renders without a warning, naming what it should
  [ -z "$(man --warnings -l "$1" 2>&1 >/dev/null)" ] && MANWIDTH=80 man -l "$1" | grep -q "$2"
}
check "man -l renders ostra-producer(1)" renders "$tree/usr/usr/share/man/man1/ostra-producer.1" "simulated local media producer"
rm -rf "$tree"

traces() { { find /etc /usr /lib /var/lib /talpa -name '*ostra*' 2>/dev/null || true; } | sort; }
before=$(traces)
talpa_before=$([ -e /talpa ] && echo present || echo absent)

echo "package-check: installing $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
files=(/usr/sbin/ostra /usr/lib/systemd/system/ostra.service /etc/init.d/ostra /usr/share/ostra/ostra.xml
  /usr/share/man/man8/ostra.8.gz /usr/share/doc/ostra/copyright /usr/share/doc/ostra/changelog.Debian.gz
  /usr/share/doc/ostra/examples/ostra-relay.py /usr/share/lintian/overrides/ostra)
for f in "${files[@]}"; do
  check "installed $f (in the package's list)" grep -qx "$f" <(dpkg -L ostra)
done
check "daemon is executable and stripped" bash -c '[ -x /usr/sbin/ostra ] && ! readelf -S /usr/sbin/ostra | grep -q "\.symtab"'
check "depends on libtinyxml2.6.2v5 and libssl3" \
  bash -c 'dpkg-query -W -f="\${Depends}" ostra | grep -q libtinyxml2.6.2v5 && dpkg-query -W -f="\${Depends}" ostra | grep -q libssl3'
check "unit and init script run /usr/sbin/ostra" \
  bash -c 'grep -qx "ExecStart=/usr/sbin/ostra" /usr/lib/systemd/system/ostra.service && grep -qx "DAEMON=/usr/sbin/ostra" /etc/init.d/ostra'
check "man -l renders the installed ostra(8)" renders /usr/share/man/man8/ostra.8.gz "/var/etc/httppasswd"
check "man finds ostra(8)" test "$(man -w ostra)" = /usr/share/man/man8/ostra.8.gz
check "copyright file in the machine-readable format, MIT (Expat)" \
  bash -c 'head -1 /usr/share/doc/ostra/copyright | grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" &&
    grep -qx "License: Expat" /usr/share/doc/ostra/copyright && grep -q "the ostra developers" /usr/share/doc/ostra/copyright'
check "settings made from the sample" cmp -s /usr/share/ostra/ostra.xml /talpa/bin/ostra.xml
check "systemd-analyze verify ostra.service" systemd-analyze verify /usr/lib/systemd/system/ostra.service
if [ -d /run/systemd/system ]; then
  check "systemd runs the service" systemctl is-active --quiet ostra.service
  systemctl stop ostra.service
fi

echo "package-check: the installed daemon through its init script, in private namespaces"
source scripts/mount-points.sh  # /var/etc, where this machine lacks it
rc=0
unshare --net --mount --propagation private bash "$self" --inside "$PWD/build/tools/producer/ostra-producer" || rc=$?
check "init script run in the namespaces" test "$rc" = 0

echo "package-check: removing and purging the package"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq ostra >/dev/null
for f in /usr/sbin/ostra /usr/lib/systemd/system/ostra.service /usr/share/ostra/ostra.xml /usr/share/man/man8/ostra.8.gz; do
  check "removed $f" test ! -e "$f"
done
check "kept the conffile /etc/init.d/ostra and the settings" test -e /etc/init.d/ostra -a -e /talpa/bin/ostra.xml
dpkg --purge ostra >/dev/null
after=$(traces)
check "nothing of ostra is left after purging" test "$before" = "$after"
[ "$before" = "$after" ] || diff <(echo "$before") <(echo "$after") | sed 's/^/package-check:   /'
check "/talpa is as before ($talpa_before)" test "$([ -e /talpa ] && echo present || echo absent)" = "$talpa_before"

echo "package-check: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
