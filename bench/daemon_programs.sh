# Sourced by the daemon benchmarks outside the harness's namespaces:
# daemon_programs BUILD builds (unless SKIP_BUILD is set) the release
# programs a daemon scenario needs and prints them one per line as the
# harness's NAME=PATH arguments, for: mapfile -t args < <(daemon_programs B).
daemon_programs() {
  local build=$1
  if [[ -z ${SKIP_BUILD:-} ]]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
    cmake --build "$build" -j 2 \
      --target vexd dispatcher_standin maker_standin simulator orvshell orvlink >/dev/null
  fi
  local name path
  for name in vexd:src/vexd/vexd dispatcher_standin:testbed/dispatcher_standin \
    simulator:testbed/orvix/simulator orvshell:testbed/orvix/orvshell \
    orvlink:testbed/orvix/orvlink maker_standin:testbed/maker/maker_standin; do
    path=$(realpath "$build/${name#*:}")
    printf '%s=%s\n' "${name%%:*}" "$path"
  done
}
