#!/usr/bin/env bash
# Size and memory table of the daemon for a camera: the stripped daemon for
# amd64, armhf and arm64, dynamic and static, and its resident set size idle
# and with one client (ffmpeg over interleaved TCP, H.264 + u-law).
#
#   sudo bash bench/sizes.sh            # all three architectures
#   sudo bash bench/sizes.sh amd64      # a subset
#   sudo SIZES_CODEC=h265 bash bench/sizes.sh amd64   # the H.265 (or mpeg4) daemon
#
# Builds the daemon alone into build-size-<arch>-<dynamic|static>/
# (RelWithDebInfo, as the package ships it), strips a copy with the target's
# strip, then runs each daemon in private network and mount namespaces beside
# the simulated producer (this machine's build). ARM daemons run under
# qemu-user: their RSS is the emulator's process with its translation cache,
# an indication only. Prints a Markdown table (the README's "Sizes").
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$0")/.."

# Inside the namespaces: RSS of one daemon (kB) idle and with one client.
if [ "${1:-}" = --inside ]; then
  producer=$2
  shift 2
  ip link set lo up
  mount -t tmpfs ostra-run /var/run
  mount -t tmpfs ostra-etc /var/etc
  mount -t tmpfs ostra-cfg /talpa/bin
  printf '<sys>\n\t<audio>1</audio>\n</sys>\n' >/talpa/bin/ostra.xml
  echo "size:check" >/var/etc/httppasswd
  # shellcheck disable=SC2086 # the producer's codec options, word-split on purpose
  "$producer" ${SIZES_PRODUCER_ARGS:-} >/dev/null 2>&1 &
  producer_pid=$!
  "$@" >/dev/null 2>&1 &
  daemon=$!
  trap 'kill $daemon $producer_pid 2>/dev/null; wait 2>/dev/null' EXIT
  for _ in $(seq 60); do
    (exec 3<>/dev/tcp/127.0.0.1/8554) 2>/dev/null && break
    sleep 1
  done
  rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$daemon/status"; }
  sleep 2
  idle=$(rss)
  ffmpeg -nostdin -v error -rtsp_transport tcp -i rtsp://size:check@127.0.0.1:8554/ch01 -map 0 -t 10 -f null - 2>/dev/null &
  client=$!
  sleep 8
  one=$(rss)
  wait $client || one="${one}(client-failed)"
  echo "$idle $one"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "sizes: needs root (private namespaces and tmpfs mounts)" >&2
  exit 1
fi
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(amd64 armhf arm64)
case "${SIZES_CODEC:-h264}" in
  h264) codec=5 suffix="" label="" ;;
  h265) codec=6 suffix=-h265 label=" (H.265)" ;;
  mpeg4) codec=4 suffix=-mpeg4 label=" (MPEG-4)" ;;
  *) echo "sizes: unknown SIZES_CODEC ${SIZES_CODEC}" >&2; exit 2 ;;
esac
export SIZES_PRODUCER_ARGS=""
[ "$codec" = 5 ] || SIZES_PRODUCER_ARGS="--codec ${SIZES_CODEC}"

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target ostra-producer >/dev/null
source scripts/mount-points.sh

rows=()
for arch in "${archs[@]}"; do
  case "$arch" in
    amd64) triplet=x86_64-linux-gnu toolchain=() emulator=() ;;
    armhf) triplet=arm-linux-gnueabihf emulator=(qemu-arm-static) ;;
    arm64) triplet=aarch64-linux-gnu emulator=(qemu-aarch64-static) ;;
    *) echo "sizes: unknown architecture $arch" >&2; exit 2 ;;
  esac
  if [ "$arch" != amd64 ]; then
    bash scripts/cross.sh "$arch" --setup >/dev/null
    toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$triplet.cmake)
  fi
  for link in dynamic static; do
    build=build-size-$arch-$link$suffix
    static=OFF
    [ "$link" = static ] && static=ON
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRA_BUILD_TESTS=OFF \
      -DOSTRA_BUILD_TOOLS=OFF -DOSTRA_STATIC=$static -DOSTRA_VIDEO_CODEC=$codec "${toolchain[@]}" >/dev/null
    cmake --build "$build" -j"$(nproc)" --target ostra >/dev/null 2>&1
    strip_tool=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
    "$strip_tool" -o "$build/ostra.stripped" "$build/src/ostra"
    size=$(stat -c %s "$build/ostra.stripped")
    read -r idle one < <(unshare --net --mount --propagation private bash "$self" --inside \
      "$PWD/build/tools/producer/ostra-producer" "${emulator[@]}" "$PWD/$build/ostra.stripped" | tail -1)
    note=""
    [ ${#emulator[@]} -gt 0 ] && note=" (under qemu)"
    rows+=("| $arch$label | $link | $((size / 1024)) kB | ${idle:-?} kB$note | ${one:-?} kB$note |")
  done
done
echo "| arch | link | stripped daemon | RSS idle | RSS, 1 client |"
echo "|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
