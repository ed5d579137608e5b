#!/usr/bin/env bash
# mDNS discovery between network namespaces joined by a veth pair (adapters
# named "lan0", private 10.77.0.0/24 addresses), so no packet reaches the
# host's interfaces: two of our devices find each other and see a
# withdrawal, and an independent stack (python3-zeroconf) checks our
# announcement, is found by us and is seen to withdraw. After the build, the
# script runs again with the rights `ip netns` needs: as root, or inside a
# user namespace with a private /run (scripts/as-ns-root.sh). The processes
# of one case signal each other through marker files in a folder of their
# own (see tests/app/discovery/netns_test.cpp): nothing here waits a fixed
# time for another process.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ ${1:-} != --in-namespaces ]]; then
  scripts/build.sh build -- test_app_discovery
  exec scripts/as-ns-root.sh -- "$0" --in-namespaces
fi
bin=$PWD/build/tests/test_app_discovery

a=qfmdns-a-$$
b=qfmdns-b-$$
signals=$(mktemp -d)
cleanup() {
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$signals"
}
trap cleanup EXIT
ip netns add "$a"
ip netns add "$b"
# Both ends are created inside the namespaces, never in the host's.
ip -n "$a" link add lan0 type veth peer name lan0 netns "$b"
ip -n "$a" addr add 10.77.0.1/24 dev lan0
ip -n "$b" addr add 10.77.0.2/24 dev lan0
for ns in "$a" "$b"; do
  ip -n "$ns" link set lo up
  ip -n "$ns" link set lan0 up
done

# Polls (every 0.1 s, at most `seconds`) until `check` succeeds.
wait_until() {  # seconds, what, then the check's command
  local seconds=$1 what=$2
  shift 2
  local tries=$((seconds * 10))
  until "$@"; do
    if ((--tries <= 0)); then
      echo "70-mdns: timed out waiting for $what" >&2
      return 1
    fi
    sleep 0.1
  done
}
# Both adapters have an IPv6 link-local address that has left duplicate
# detection (the responders announce on it too).
link_local_ready() {
  local ns=$1 out
  out=$(ip -n "$ns" -6 addr show dev lan0 scope link)
  [[ $out == *inet6* && $out != *tentative* ]]
}
for ns in "$a" "$b"; do
  wait_until 30 "the link-local address in $ns" link_local_ready "$ns"
done

id_a=a0a0a0a0-1111-4222-8333-444444444444
id_b=b0b0b0b0-1111-4222-8333-555555555555
id_py=c0c0c0c0-1111-4222-8333-666666666666
case_dir=
run() {  # namespace, then environment assignments
  local ns=$1
  shift
  ip netns exec "$ns" env QF_MDNS_NETNS=1 QF_MDNS_SIGNAL_DIR="$case_dir" "$@" timeout 90 "$bin" \
    --gtest_filter='Namespace.*' --gtest_brief=1
}
new_case() {  # a fresh marker folder per case
  echo "70-mdns: $1"
  case_dir=$signals/$2
  mkdir "$case_dir"
}

status=0
new_case "two devices, withdrawal of a stranger" 1
run "$a" QF_MDNS_SELF_ID=$id_a QF_MDNS_PEER_ID=$id_b QF_MDNS_PEER_ADDR=10.77.0.2 QF_MDNS_ROLE=watch \
  QF_MDNS_PEER_NAME="Device B" QF_MDNS_PEER_PLATFORM=linux &
pa=$!
run "$b" QF_MDNS_SELF_ID=$id_b QF_MDNS_SELF_NAME="Device B" QF_MDNS_PEER_ID=$id_a QF_MDNS_PEER_ADDR=10.77.0.1 \
  QF_MDNS_ROLE=leave &
pb=$!
wait $pb || status=1
wait $pa || status=1

new_case "group member in two groups, withdrawal keeps it" 2
run "$a" QF_MDNS_SELF_ID=$id_a QF_MDNS_PEER_ID=$id_b QF_MDNS_PEER_ADDR=10.77.0.2 QF_MDNS_ROLE=watch \
  QF_MDNS_PEER_IS_MEMBER=1 &
pa=$!
run "$b" QF_MDNS_SELF_ID=$id_b QF_MDNS_PEER_ID=$id_a QF_MDNS_PEER_ADDR=10.77.0.1 QF_MDNS_ROLE=leave &
pb=$!
wait $pb || status=1
wait $pa || status=1

new_case "restart on an address change" 3
run "$a" QF_MDNS_SELF_ID=$id_a QF_MDNS_PEER_ID=$id_b QF_MDNS_PEER_ADDR=10.77.0.2 QF_MDNS_ROLE=restart &
pa=$!
run "$b" QF_MDNS_SELF_ID=$id_b QF_MDNS_PEER_ID=$id_a QF_MDNS_PEER_ADDR=10.77.0.1 QF_MDNS_ROLE=leave &
pb=$!
# The address changes once A has found B in its first run; B stays until A
# has found it again.
if wait_until 60 "A to resolve B" test -e "$case_dir/$id_a.resolved"; then
  ip -n "$a" addr add 10.77.0.11/24 dev lan0
else
  status=1
fi
wait $pa || status=1
wait $pb || status=1
ip -n "$a" addr del 10.77.0.11/24 dev lan0 2>/dev/null || true

new_case "against python3-zeroconf" 4
run "$a" QF_MDNS_SELF_ID=$id_a QF_MDNS_SELF_NAME="Device A" QF_MDNS_PORT=47811 QF_MDNS_PEER_ID=$id_py \
  QF_MDNS_PEER_ADDR=10.77.0.2 QF_MDNS_PEER_NAME="Python peer" QF_MDNS_PEER_PLATFORM=test QF_MDNS_ROLE=watch &
pa=$!
ip netns exec "$b" timeout 80 /usr/bin/python3 tests/app/discovery/zeroconf_peer.py 10.77.0.2 $id_py $id_a \
  "Device A" 47811 "$case_dir" || status=1
wait $pa || status=1
exit $status
