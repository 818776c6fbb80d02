#!/usr/bin/env bash
# RTSP over TLS against plain interleaved TCP: the daemon's CPU per delivered
# packet and its RSS with 1, 10 and 100 viewers of each kind (ffmpeg copying
# the stream to the null muxer), the RSS 200 idle TLS connections cost (goal:
# at most 8 MiB), and TLS handshakes per second of daemon CPU
# (openssl s_time, new sessions, client and server on this machine).
#
#   sudo bash bench/tls.sh [seconds per run, default 10] [viewer counts, default "1 10 100"]
#
# Runs the daemon of build/ beside the simulated producer in private network
# and mount namespaces. Prints one "tls-bench:" line per run.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$0")/.."
seconds=${1:-10}
counts=${2:-1 10 100}

if [ "${BENCH_INSIDE:-}" = 1 ]; then
  ip link set lo up
  mount -t tmpfs ostra-run /var/run
  mount -t tmpfs ostra-etc /var/etc
  mount -t tmpfs ostra-cfg /talpa/bin
  printf '<sys>\n\t<audio>1</audio>\n</sys>\n' >/talpa/bin/ostra.xml
  echo "bench:tls" >/var/etc/httppasswd
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench \
    -keyout /var/etc/key.pem -out /var/etc/cert.pem 2>/dev/null
  cat /var/etc/cert.pem /var/etc/key.pem >/var/etc/ostra.pem
  build/tools/producer/ostra-producer >/dev/null 2>&1 &
  producer=$!
  build/src/ostra >/dev/null 2>/var/run/ostra.err &
  daemon=$!
  trap 'kill $daemon $producer 2>/dev/null; wait 2>/dev/null' EXIT
  for _ in $(seq 60); do grep -q ':8322/ch01' /var/run/ostra.err && break; sleep 1; done
  ticks() { awk '{print $14 + $15}' "/proc/$daemon/stat"; }
  rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$daemon/status"; }
  hz=$(getconf CLK_TCK)
  for n in $counts; do
    for kind in tcp tls; do
      url=rtsp://bench:tls@127.0.0.1:8554/ch01
      [ "$kind" = tls ] && url=rtsps://bench:tls@127.0.0.1:8322/ch01
      pids=()
      for _ in $(seq "$n"); do
        ffmpeg -nostdin -v quiet -rtsp_transport tcp -i "$url" -map 0 -c copy -t $((seconds + 6)) -f null - &
        pids+=($!)
      done
      sleep 4
      t0=$(ticks)
      sleep "$seconds"
      t1=$(ticks)
      r=$(rss)
      wait "${pids[@]}" 2>/dev/null || true
      cpu=$(awk -v d=$((t1 - t0)) -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.1f", 100 * d / hz / s}')
      # Every viewer gets every packet of the stream: CPU per viewer-second is CPU per packet times the
      # stream's packet rate, the same for both kinds, so the ratio of the two is that of CPU per packet.
      ms=$(awk -v d=$((t1 - t0)) -v hz="$hz" -v n="$n" -v s="$seconds" 'BEGIN {printf "%.2f", 1000 * d / hz / (n * s)}')
      echo "tls-bench: $kind viewers=$n cpu=${cpu}% rss=${r}kB cpu_ms_per_viewer_second=$ms"
      sleep 2
    done
  done
  # 200 idle TLS connections (handshake done, no session): what they cost.
  r0=$(rss)
  python3 - "$daemon" <<'PY'
import socket, ssl, sys, time
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
held = [ctx.wrap_socket(socket.create_connection(("127.0.0.1", 8322))) for _ in range(200)]
rss = [l for l in open("/proc/%s/status" % sys.argv[1]) if l.startswith("VmRSS")][0].split()[1]
print("tls-bench: rss_with_200_idle_tls=%skB" % rss)
PY
  echo "tls-bench: rss_before_idle=${r0}kB"
  t0=$(ticks)
  made=$(openssl s_time -connect 127.0.0.1:8322 -new -time 5 2>/dev/null | sed -n 's/^\([0-9]*\) connections in [0-9.]* real.*/\1/p' | head -1)
  t1=$(ticks)
  echo "tls-bench: handshakes=$made in 5 s, daemon CPU $(awk -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN {printf "%.2f", d / hz}') s:" \
    "$(awk -v m="$made" -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN {if (d > 0) printf "%.0f", m / (d / hz); else print "?"}') per daemon CPU second"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || { echo "tls-bench: needs root (private namespaces)" >&2; exit 1; }
source scripts/mount-points.sh 2>/dev/null || true
BENCH_INSIDE=1 unshare -n -m bash "$self" "$seconds" "$counts"
