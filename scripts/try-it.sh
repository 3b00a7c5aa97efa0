#!/usr/bin/env bash
# Try vornex on this machine, as root on Debian 12:
#
#   scripts/try-it.sh [--no-shell]      (as root)
#
# Installs the build dependencies and a container engine, builds vornex
# (Release) and installs it to /usr/local/bin, makes sure an engine answers at
# /var/run/docker.sock (starting dockerd when none does), creates the host
# marker /opt/Mirevast, builds a tiny busybox image without any network,
# runs the container mirevast_demo from it, and finally opens a shell in that
# container through vornex.  Leave the shell with `exit` or detach with
# Ctrl-P Ctrl-Q.  Running it again reuses the image and the container.
# --no-shell does everything but the last step.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "try-it.sh: run as root" >&2
  exit 1
fi
open_shell=1
[ "${1:-}" = "--no-shell" ] && open_shell=0

# Everything here, the launcher included, talks to the default engine socket.
export DOCKER_HOST=unix:///var/run/docker.sock
IMAGE=vornex-demo:busybox
CONTAINER=mirevast_demo
DOCKERD_LOG=/var/log/vornex-try-dockerd.log

step() { printf '\n==> %s\n' "$*"; }

step "Installing dependencies"
bash scripts/install-deps.sh build run

step "Building vornex (Release) and installing it to /usr/local"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVORNEX_BUILD_TESTS=OFF
cmake --build build-release -j2
cmake --install build-release

engine_answers() { docker info >/dev/null 2>&1; }

wait_for_engine() {
  local pid=$1
  for _ in $(seq 1 120); do
    engine_answers && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.5
  done
  return 1
}

start_dockerd() {
  # Own session, no terminal, log under /var/log: it must outlive this script.
  setsid dockerd "$@" >>"$DOCKERD_LOG" 2>&1 </dev/null &
  wait_for_engine $!
}

step "Making sure a container engine answers at ${DOCKER_HOST}"
if ! engine_answers && [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
  systemctl start docker 2>/dev/null || true
fi
if ! engine_answers; then
  echo "no engine answers; starting dockerd (log: $DOCKERD_LOG)"
  if ! start_dockerd; then
    # Inside a container the engine may not set up iptables or a bridge; the
    # demo container needs neither.
    echo "dockerd did not come up; trying again without iptables and bridge"
    start_dockerd --iptables=false --bridge=none || {
      echo "try-it.sh: dockerd did not start; the end of $DOCKERD_LOG:" >&2
      tail -n 20 "$DOCKERD_LOG" >&2
      exit 1
    }
  fi
fi
docker version --format 'engine {{.Server.Version}}, API {{.Server.APIVersion}}'

step "Creating the host marker /opt/Mirevast"
mkdir -p /opt/Mirevast

step "Building the image $IMAGE from busybox-static"
if docker image inspect "$IMAGE" >/dev/null 2>&1; then
  echo "already there"
else
  rootfs=$(mktemp -d)
  trap 'rm -rf "$rootfs"' EXIT
  mkdir -p "$rootfs"/{bin,sbin,usr/bin,usr/sbin,etc,root,proc,sys,dev,run,var}
  install -d -m 1777 "$rootfs/tmp"
  cp /bin/busybox "$rootfs/bin/busybox"
  for applet in $(/bin/busybox --list-full); do
    [ -e "$rootfs/$applet" ] || ln -s /bin/busybox "$rootfs/$applet"
  done
  # Busybox has no bash applet and picks applets by name; vornex starts
  # /bin/bash when given no command, so hand that to sh.
  printf '#!/bin/sh\nexec /bin/sh "$@"\n' >"$rootfs/bin/bash"
  chmod 755 "$rootfs/bin/bash"
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$rootfs/etc/passwd"
  printf 'root:x:0:\n' >"$rootfs/etc/group"
  printf 'PS1="demo:\\w\\$ "\nexport PS1\n' >"$rootfs/etc/profile"
  tar -C "$rootfs" -c . | docker import --change 'ENV ENV=/etc/profile' - "$IMAGE"
  rm -rf "$rootfs"
  trap - EXIT
fi

step "Running the container $CONTAINER"
case "$(docker inspect -f '{{.State.Running}}' "$CONTAINER" 2>/dev/null || echo missing)" in
  true) echo "already running" ;;
  false) docker start "$CONTAINER" ;;
  *) docker run -d --network none --name "$CONTAINER" "$IMAGE" sleep 2147483647 ;;
esac

if [ "$open_shell" -eq 0 ]; then
  step "Ready: MV_CONTAINERNAME=demo vornex"
  exit 0
fi
step "Opening a shell in $CONTAINER: MV_CONTAINERNAME=demo USER=${USER:-root} vornex"
echo "(leave with 'exit', or detach with Ctrl-P Ctrl-Q)"
MV_CONTAINERNAME=demo USER=${USER:-root} exec /usr/local/bin/vornex
