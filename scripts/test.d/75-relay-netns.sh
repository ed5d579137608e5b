#!/usr/bin/env bash
# Two devices that share no network meet through the relay: three network
# namespaces, A and B each joined by a veth pair (private 10.78.x.0/24
# addresses) only to R, where the test relay runs; R forwards nothing, so
# no packet goes between A and B, and none reaches the host's interfaces.
# B joins A's group by its code through the relay's pairing room, then a
# text copied on A's display is pasted on B's, and the rows of
# tests/e2e/relay_rooms_e2e.py print their figures: the first clips B->A,
# the relay frozen and back, a text held for a device that restarts. B's
# namespace routes a network of dead addresses (10.99.0.0/24) to R, which
# drops them silently: a connect there hangs until its deadline. After the
# build, the script runs again with the rights `ip netns` needs: as root, or
# inside a user namespace with a private /run (scripts/as-ns-root.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ ${1:-} != --in-namespaces ]]; then
  scripts/build.sh build -- qf_device_harness qf_test_relay
  exec scripts/as-ns-root.sh -- "$0" --in-namespaces
fi

a=qfrelay-a-$$
b=qfrelay-b-$$
r=qfrelay-r-$$
cleanup() {
  for ns in "$a" "$b" "$r"; do ip netns del "$ns" 2>/dev/null || true; done
}
trap cleanup EXIT
for ns in "$a" "$b" "$r"; do ip netns add "$ns"; done
# Both ends of each pair are created inside the namespaces, never in the
# host's.
ip -n "$a" link add wan0 type veth peer name to-a netns "$r"
ip -n "$b" link add wan0 type veth peer name to-b netns "$r"
ip -n "$a" addr add 10.78.1.1/24 dev wan0
ip -n "$r" addr add 10.78.1.2/24 dev to-a
ip -n "$b" addr add 10.78.2.1/24 dev wan0
ip -n "$r" addr add 10.78.2.2/24 dev to-b
# Written directly: sysctl lives in /usr/sbin, off an ordinary user's PATH.
ip netns exec "$r" sh -c 'echo 0 >/proc/sys/net/ipv4/ip_forward'
for ns in "$a" "$b" "$r"; do ip -n "$ns" link set lo up; done
ip -n "$a" link set wan0 up
ip -n "$b" link set wan0 up
ip -n "$r" link set to-a up
ip -n "$r" link set to-b up
ip -n "$b" route add 10.99.0.0/24 via 10.78.2.2

QF_NS_A=$a QF_NS_B=$b QF_NS_R=$r QF_RELAY_IP_A=10.78.1.2 QF_RELAY_IP_B=10.78.2.2 QF_DEAD_NET_B=10.99.0 \
  timeout 420 /usr/bin/python3 tests/e2e/relay_rooms_e2e.py build/qf_device_harness build/qf_test_relay
