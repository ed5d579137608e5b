#!/usr/bin/env bash
# Runs a command with the rights to make and use namespaces. Root runs it as
# it is, in the namespaces the flags name (`unshare FLAGS... COMMAND`, or the
# command alone when none are given). Any other user runs it inside a user
# namespace of its own (`unshare -r`), with network and mount namespaces:
# there it is root, may bring adapters up, mount over its own view of the
# files and make network namespaces, and outside it is still the same user.
# The host's /run is not its own there, and `ip netns` keeps namespaces in
# /run/netns, so it gets an empty /run. QF_TEST_USER ("uid:gid") names the
# user outside. Where the kernel forbids such
# namespaces to ordinary users, says so in one line, naming the setting that
# allows them, and fails.
# Usage: as-ns-root.sh [UNSHARE FLAG...] -- COMMAND [ARG...]
#        as-ns-root.sh --check     (only the check; silent when allowed)
set -euo pipefail

# Prints the line for a kernel that refuses the user namespace, naming the
# setting that refuses it; `unshare`'s own error when no setting explains it.
refusal() {
  local why=$1 allow
  if [[ $(cat /proc/sys/kernel/unprivileged_userns_clone 2>/dev/null) == 0 ]]; then
    allow="sysctl -w kernel.unprivileged_userns_clone=1"
  elif [[ $(cat /proc/sys/user/max_user_namespaces 2>/dev/null) == 0 ]]; then
    allow="sysctl -w user.max_user_namespaces=15000 (any number above 0)"
  elif [[ $(cat /proc/sys/kernel/apparmor_restrict_unprivileged_userns 2>/dev/null) == 1 ]]; then
    allow="sysctl -w kernel.apparmor_restrict_unprivileged_userns=0"
  else
    allow="kernel.unprivileged_userns_clone=1 and user.max_user_namespaces above 0 (unshare: $why)"
  fi
  echo "tests: the kernel forbids user namespaces to ordinary users, and the tests need them unless run as root;" \
    "allow them with $allow" >&2
}

check() {
  [[ $(id -u) -eq 0 ]] && return 0
  local out
  if ! out=$(unshare -r -n -m true 2>&1); then
    refusal "${out##*: }"
    return 1
  fi
}

if [[ ${1:-} == --check ]]; then
  check
  exit
fi
if [[ ${1:-} == --inside ]]; then
  shift
  mount -t tmpfs -o mode=755 tmpfs /run
  exec "$@"
fi
flags=()
while [[ $# -gt 0 && $1 != -- ]]; do flags+=("$1"); shift; done
shift
if [[ $(id -u) -eq 0 ]]; then
  if ((${#flags[@]})); then
    exec unshare "${flags[@]}" "$@"
  fi
  exec "$@"
fi
check
# Who runs the tests, for a test that must start something as that user
# again inside (the script behind `make run`).
export QF_TEST_USER="$(id -u):$(id -g)"
exec unshare -r -n -m "$0" --inside "$@"
