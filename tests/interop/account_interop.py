#!/usr/bin/python3
"""Nick-account texts of qf_account_tool against implementations written elsewhere: recovery phrases against
Debian's python3-mnemonic (both directions, random seeds), proof-of-work counters against hashlib, and nick-set
signatures against python3-cryptography's Ed25519, and the contact id, contact key and safety code of two nicks
against python3-cryptography's X25519 and hashlib.
Usage: account_interop.py path/to/qf_account_tool"""
import hashlib
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from mnemonic import Mnemonic

TOOL = sys.argv[1]
POW_LABEL = b"qf-nick-pow-v001"
KDF_PREFIX = b"qf-kdf-v001|"
ACCOUNT_DH = b"account-dh"
CONTACT_KEY = b"contact|"
CONTACT_ID = b"qf-contact-groupid-1|"
SAFETY = b"qf-safety-number-v1|"


def run(*args):
    return subprocess.run([TOOL, *args], check=True, capture_output=True, text=True, timeout=60).stdout.splitlines()


def leading_zero_bits(digest):
    bits = 0
    for byte in digest:
        if byte:
            return bits + 8 - byte.bit_length()
        bits += 8
    return bits


def kdf(secret, label):
    return hashlib.sha256(KDF_PREFIX + label + b"|" + secret).digest()


def ordered(label, a, b):
    low, high = sorted([a, b])
    return hashlib.sha256(label + low + b"|" + high).digest()


def safety(a, b):
    d = ordered(SAFETY, a, b)
    return " ".join("%04d" % (int.from_bytes(d[5 * g:5 * g + 5], "big") % 10000) for g in range(6))


def check_contact(nick_a, nick_b):
    seed_a, seed_b = os.urandom(16), os.urandom(16)
    pub_a, pub_b, cid, key_a, key_b, code_a, code_b = run("contact", seed_a.hex(), nick_a, seed_b.hex(), nick_b)
    # Only A's seed and the two public keys are used here.
    secret = X25519PrivateKey.from_private_bytes(kdf(seed_a, ACCOUNT_DH))
    own_pub = secret.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    assert own_pub.hex() == pub_a, "account key-exchange public key"
    expected_id = "ct-" + ordered(CONTACT_ID, nick_a.encode(), nick_b.encode())[:16].hex()
    assert cid == expected_id, (cid, expected_id)
    shared = secret.exchange(X25519PublicKey.from_public_bytes(bytes.fromhex(pub_b)))
    expected_key = kdf(shared, CONTACT_KEY + cid.encode()).hex()
    assert key_a == expected_key and key_b == expected_key, "contact key on both sides"
    expected_code = safety(pub_a.encode(), pub_b.encode())
    assert code_a == expected_code and code_b == expected_code, (code_a, code_b, expected_code)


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
    for nick_a, nick_b in [("alice", "bob"), ("zed", "amy"), ("marta", "marta-2")]:
        check_contact(nick_a, nick_b)
    print("account interop: ok")


if __name__ == "__main__":
    main()
