#!/usr/bin/env bash
# Start-up faults that lose jobs, each against a real daemon:
# - a SIGTERM while the daemon resolves its addresses (reverse lookups run
#   on threads of their own, made slow here by a name server that never
#   answers) is held until the signal task runs, and the daemon then ends
#   in order with status 0 instead of dying by the signal;
# - a relative simulations folder still gives the launcher absolute paths,
#   so a job run from it completes.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

lc_start_dispatcher

# vexd_with CONFIG_BODY: the daemon with this configuration, started in
# $LC_VEXD_DIR (its working directory).
vexd_with() {
  mkdir -p "$LC_VEXD_DIR"
  cp "$(e2e_bin vexd)" "$LC_VEXD_DIR/vexd"
  [[ -n ${E2E_PID[maker]:-} ]] || lc_start_maker -versions 1.3-20241021T1621
  printf '{DispatcherURL: "%s", OrvixServerURL: "%s", MaxSimulations: 1, %s}\n' \
    "$LC_URL" "$LC_MAKER_URL" "$1" >"$LC_VEXD_DIR/vexdconf.json5"
  : >"$LC_VEXD_LOG"
  e2e_start -C "$LC_VEXD_DIR" vexd "$LC_VEXD_DIR/vexd"
}

# --- SIGTERM during the reverse lookups ---
# An address of our own that no hosts file names, and a name server that
# takes the queries and never answers.
ip addr add 192.0.2.7/32 dev lo
printf '127.0.0.1 localhost\n' >hosts
printf 'nameserver 127.0.0.53\noptions timeout:5 attempts:1\n' >resolv.conf
mount --bind "$E2E_DIR/hosts" /etc/hosts
mount --bind "$E2E_DIR/resolv.conf" /etc/resolv.conf
e2e_start silent_dns python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.53", 53))
while True:
    s.recvfrom(4096)  # taken, never answered
'
e2e_wait_until 10 "the silent name server" bash -c 'ss -uln | grep -q 127.0.0.53:53'

vexd_with "VexdSimulationsDir: '/var/lib/vexd'"
e2e_wait_line "$LC_VEXD_LOG" "Initiated:" 20
kill -TERM "$(e2e_pid vexd)"
e2e_wait_exit vexd 60
e2e_assert_eq 0 "${E2E_STATUS[vexd]}" "exit status of vexd after a SIGTERM during start-up"
e2e_assert_grep "$LC_VEXD_LOG" "Shutting down gracefully..."
e2e_stop silent_dns
umount /etc/resolv.conf /etc/hosts

# --- A relative simulations folder ---
printf '{SimulationName: "relative", Standin: {RunSeconds: 1, TellDispatcher: false}}\n' >rel.json5
sid=$(lc_submit rel.json5)
vexd_with "VexdSimulationsDir: 'jobs'"
e2e_wait_line "$LC_VEXD_LOG" "startSimulator:  hasDataDir = false, cmdArgs = [-c $LC_VEXD_DIR/jobs/simulations/$sid/rel.json5 -SID $sid " 30
lc_wait_state "$sid" 4 90
e2e_wait_until 10 "removal of the job folder" test ! -e "$LC_VEXD_DIR/jobs/simulations/$sid"
lc_stop_vexd
e2e_pass
