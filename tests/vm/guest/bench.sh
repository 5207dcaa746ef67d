# The data-path benchmark, run inside the guest: for each of 3 rounds, each
# road in turn (interleaved), 64 sequential 1 MiB O_DIRECT reads and 300
# random 4 KiB O_DIRECT reads at queue depth 1 of the disk, one VMBENCH line
# per measurement: VMBENCH ROUND ROAD MB/s MEDIAN_US.
. /lib.sh
ROUNDS=${ROUNDS:-3}

measure() { # ROUND ROAD DEV
  local seq rnd
  seq=$(dread seq "$3" 64) && rnd=$(dread rand "$3" 300) || { echo "VMBENCH $1 $2 failed"; return 1; }
  echo "VMBENCH $1 $2 $seq $rnd"
}
remote_disk() { wait_until 60 has_disk remote && disk_of remote; }
settle_local() { wait_until 60 no_disk remote; wait_until 60 has_disk local; }

road_direct() { measure "$1" direct "$(disk_of local)"; }

road_kernel() {
  usbip bind -b $STICK >/dev/null || return 1
  start usbipd usbipd --tcp-port $KERNEL_SERVER_PORT
  wait_until 30 sh -c "usbip --tcp-port $KERNEL_SERVER_PORT list -r 127.0.0.1 >/dev/null 2>&1"
  usbip --tcp-port $KERNEL_SERVER_PORT attach -r 127.0.0.1 -b $STICK && measure "$1" kernel "$(remote_disk)"
  detach_all
  stop usbipd
  usbip unbind -b $STICK >/dev/null
  settle_local
}

road_attach() {
  serve server --share $STICK || return 1
  "$K" attach $STICK --remote 127.0.0.1:$SERVER_PORT >/dev/null && measure "$1" attach "$(remote_disk)"
  detach_all
  stop server
  settle_local
}

road_gateway() {
  serve server --share $STICK || return 1
  start gateway "$K" gateway --remote 127.0.0.1:$SERVER_PORT --listen 127.0.0.1:$GATEWAY_PORT
  wait_until 30 said gateway '^Gateway on' &&
    usbip --tcp-port $GATEWAY_PORT attach -r 127.0.0.1 -b $STICK && measure "$1" gateway "$(remote_disk)"
  detach_all
  stop gateway
  stop server
  settle_local
}

wait_until 60 has_disk local || { echo "VMBENCH no local disk"; exit 1; }
r=1
while [ $r -le "$ROUNDS" ]; do
  for road in direct kernel attach gateway; do "road_$road" $r; done
  r=$((r + 1))
done
