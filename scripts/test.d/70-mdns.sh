#!/usr/bin/env bash
# mDNS discovery between network namespaces joined by a veth pair (adapters
# named "lan0", private 10.77.0.0/24 addresses), so no packet reaches the
# host's interfaces: two of our devices find each other and see a
# withdrawal, and an independent stack (python3-zeroconf) checks our
# announcement and is found by us. Needs root for `ip netns`.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ $(id -u) -ne 0 ]]; then
  echo "70-mdns: needs root to create network namespaces" >&2
  exit 1
fi
scripts/build.sh build -- test_app_discovery
bin=$PWD/build/tests/test_app_discovery

a=qfmdns-a-$$
b=qfmdns-b-$$
cleanup() {
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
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
sleep 2  # IPv6 link-local addresses leave duplicate detection

id_a=a0a0a0a0-1111-4222-8333-444444444444
id_b=b0b0b0b0-1111-4222-8333-555555555555
id_py=c0c0c0c0-1111-4222-8333-666666666666
run() {  # namespace, then environment assignments
  local ns=$1
  shift
  ip netns exec "$ns" env QF_MDNS_NETNS=1 "$@" timeout 90 "$bin" --gtest_filter='Namespace.*' --gtest_brief=1
}

status=0
echo "70-mdns: two devices, withdrawal of a stranger"
run "$a" QF_MDNS_SELF_ID=$id_a QF_MDNS_PEER_ID=$id_b QF_MDNS_PEER_ADDR=10.77.0.2 QF_MDNS_ROLE=watch \
  QF_MDNS_PEER_NAME="Device B" QF_MDNS_PEER_PLATFORM=linux &
pa=$!
run "$b" QF_MDNS_SELF_ID=$id_b QF_MDNS_SELF_NAME="Device B" QF_MDNS_PEER_ID=$id_a QF_MDNS_PEER_ADDR=10.77.0.1 \
  QF_MDNS_ROLE=leave QF_MDNS_LINGER=4 &
pb=$!
wait $pb || status=1
wait $pa || status=1

echo "70-mdns: group member in two groups, withdrawal keeps it"
run "$a" QF_MDNS_SELF_ID=$id_a QF_MDNS_PEER_ID=$id_b QF_MDNS_PEER_ADDR=10.77.0.2 QF_MDNS_ROLE=watch \
  QF_MDNS_PEER_IS_MEMBER=1 &
pa=$!
run "$b" QF_MDNS_SELF_ID=$id_b QF_MDNS_PEER_ID=$id_a QF_MDNS_PEER_ADDR=10.77.0.1 QF_MDNS_ROLE=leave \
  QF_MDNS_LINGER=4 &
pb=$!
wait $pb || status=1
wait $pa || status=1

echo "70-mdns: restart on an address change"
run "$a" QF_MDNS_SELF_ID=$id_a QF_MDNS_PEER_ID=$id_b QF_MDNS_PEER_ADDR=10.77.0.2 QF_MDNS_ROLE=restart &
pa=$!
run "$b" QF_MDNS_SELF_ID=$id_b QF_MDNS_PEER_ID=$id_a QF_MDNS_PEER_ADDR=10.77.0.1 QF_MDNS_ROLE=leave \
  QF_MDNS_LINGER=12 &
pb=$!
sleep 6
ip -n "$a" addr add 10.77.0.11/24 dev lan0
wait $pa || status=1
wait $pb || status=1
ip -n "$a" addr del 10.77.0.11/24 dev lan0

echo "70-mdns: against python3-zeroconf"
run "$a" QF_MDNS_SELF_ID=$id_a QF_MDNS_SELF_NAME="Device A" QF_MDNS_PORT=47811 QF_MDNS_PEER_ID=$id_py \
  QF_MDNS_PEER_ADDR=10.77.0.2 QF_MDNS_PEER_NAME="Python peer" QF_MDNS_PEER_PLATFORM=test QF_MDNS_ROLE=leave \
  QF_MDNS_LINGER=8 &
pa=$!
ip netns exec "$b" timeout 60 /usr/bin/python3 tests/app/discovery/zeroconf_peer.py 10.77.0.2 $id_py $id_a \
  "Device A" 47811 || status=1
wait $pa || status=1
exit $status
