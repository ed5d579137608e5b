#!/usr/bin/python3
"""Nick-account texts of qf_account_tool against implementations written elsewhere: recovery phrases against
Debian's python3-mnemonic (both directions, random seeds), proof-of-work counters against hashlib, and nick-set
signatures against python3-cryptography's Ed25519.
Usage: account_interop.py path/to/qf_account_tool"""
import hashlib
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from mnemonic import Mnemonic

TOOL = sys.argv[1]
POW_LABEL = b"qf-nick-pow-v001"


def run(*args):
    return subprocess.run([TOOL, *args], check=True, capture_output=True, text=True, timeout=60).stdout.splitlines()


def leading_zero_bits(digest):
    bits = 0
    for byte in digest:
        if byte:
            return bits + 8 - byte.bit_length()
        bits += 8
    return bits


def main():
    words = Mnemonic("english")
    for i in range(40):
        seed = os.urandom(16)
        ours = run("phrase", seed.hex())[0]
        assert ours == words.to_mnemonic(seed), f"phrase of {seed.hex()}"
        assert bytes(words.to_entropy(ours)) == seed, f"their decoding of our phrase for {seed.hex()}"

    for nick, pub, hour, bits in [("alice", "ab" * 32, 493000, 14), ("bob", "0f" * 32, 7, 10)]:
        counter = int(run("pow", nick, pub, str(hour), str(bits))[0])
        pre = POW_LABEL + b"|" + nick.encode() + b"|" + pub.encode() + b"|" + str(hour).encode() + b"|"
        digest = hashlib.sha256(pre + struct.pack("<Q", counter)).digest()
        assert leading_zero_bits(digest) >= bits, f"pow of {nick}"
        for earlier in range(counter):
            d = hashlib.sha256(pre + struct.pack("<Q", earlier)).digest()
            assert leading_zero_bits(d) < bits, f"an earlier counter {earlier} of {nick} solves already"

    for devices in ["dev-a,dev-b", ""]:
        seed = os.urandom(16)
        pub, text_hex, sig = run("nickset", seed.hex(), "marta", devices, "dmF1bHQ=", "1700000000123")
        text = bytes.fromhex(text_hex)
        expected_hash = hashlib.sha256(b"dmF1bHQ=").hexdigest()
        assert text.startswith(b"qf-nick-register-v001|marta|"), text
        assert text.endswith(("|" + devices + "|" + expected_hash + "|1700000000123").encode()), text
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(pub)).verify(bytes.fromhex(sig), text)
    print("account interop: ok")


if __name__ == "__main__":
    main()
