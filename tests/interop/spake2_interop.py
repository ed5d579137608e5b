#!/usr/bin/python3
"""Runs full SPAKE2 exchanges between our pairing (through qf_spake2_tool) and
Debian's python3-spake2, an implementation written elsewhere, in both roles.

Usage: /usr/bin/python3 spake2_interop.py PATH/TO/qf_spake2_tool
Exits non-zero on the first disagreement.
"""
import hashlib
import subprocess
import sys

from spake2 import SPAKE2_A, SPAKE2_B
from spake2.parameters.ed25519 import ParamsEd25519

# The fixed identities and key-derivation labels of the product; an accidental
# change there breaks pairing with every installed device, and this check.
JOINER_ID = b"qf-pair-joiner1"
INVITER_ID = b"qf-pair-inviter1"
KDF_PREFIX = b"qf-kdf-v001|"
ENC_LABEL = b"pair-enc"
CONFIRM_LABEL = b"pair-confirm"
TIMEOUT_S = 10


def derive_key(secret, label):
    return hashlib.sha256(KDF_PREFIX + label + b"|" + secret).digest()


def exchange(tool, args, python_side, upper_case=False):
    """Runs the tool with args against python_side; returns (tool line, python key)."""
    proc = subprocess.Popen([tool] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        tool_msg = proc.stdout.readline().strip()
        ours = python_side.start().hex()
        if upper_case:
            ours = ours.upper()
        out, err = proc.communicate((ours + "\n").encode(), timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise SystemExit("tool timed out: %s" % args)
    if proc.returncode != 0:
        raise SystemExit("tool failed (%d) for %s: %s" % (proc.returncode, args, err.decode()))
    if len(tool_msg) != 66:
        raise SystemExit("tool message of %d hex digits: %r" % (len(tool_msg), tool_msg))
    key = python_side.finish(bytes.fromhex(tool_msg.decode()))
    return out.decode().split(), key


def check(name, ok):
    print("%-58s %s" % (name, "ok" if ok else "FAILED"))
    return ok


def main():
    tool = sys.argv[1]
    ok = True
    for our_role, make_python in (("joiner", SPAKE2_B), ("inviter", SPAKE2_A)):
        for python_code, same in ((b"123456", True), (b"654321", False)):
            python_side = make_python(python_code, idA=JOINER_ID, idB=INVITER_ID,
                                      params=ParamsEd25519)
            words, key = exchange(tool, ["pair", our_role, "123456"], python_side,
                                  upper_case=our_role == "inviter")
            expected = [derive_key(key, ENC_LABEL).hex(), derive_key(key, CONFIRM_LABEL).hex()]
            agreed = words == expected
            ok &= check("pairing as %s, %s code" % (our_role, "same" if same else "other"),
                        agreed == same)
    # The bare exchange with other identities and passwords, both roles.
    for our_side, make_python in (("A", SPAKE2_B), ("B", SPAKE2_A)):
        for password, ida, idb in ((b"password", b"idA", b"idB"), (b"000000", b"", b"")):
            python_side = make_python(password, idA=ida, idB=idb, params=ParamsEd25519)
            words, key = exchange(tool, ["raw", our_side, password.decode(), ida.decode(),
                                         idb.decode()], python_side)
            ok &= check("raw side %s, password %r, ids %r/%r" % (our_side, password, ida, idb),
                        words == [key.hex()])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
