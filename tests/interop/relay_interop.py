#!/usr/bin/python3
"""Checks the test relay (qf_test_relay) against implementations written
elsewhere: Debian's python3-cryptography (Ed25519 through OpenSSL, not
libsodium) and hashlib.

- The update offer the relay signs verifies with python3-cryptography, over
  the update label, platform, version and digest; an altered version does not.
- Nick registrations signed with python3-cryptography are accepted; the same
  registration with one flipped signature bit is refused ("bad signature");
  the accepted signatures verify under the key the directory then reports.
- The relay's proof-of-work check agrees with hashlib for accepted and refused
  counters, and the golden vectors of the C++ tests hold under hashlib.
- The relay process ends cleanly when its standard input closes and on SIGTERM.

Usage: /usr/bin/python3 relay_interop.py PATH/TO/qf_test_relay
Exits non-zero on the first disagreement.
"""
import base64
import hashlib
import json
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import uuid

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

# The fixed labels of the product; a change there breaks every installed
# device and the relay, and this check.
UPDATE_LABEL = b"qf-update-offer-v01|"
NICK_SET_LABEL = b"qf-nick-register-v001|"
POW_LABEL = b"qf-nick-pow-v001"
POW_BITS = 12
TIMEOUT_S = 20

# (nick, sign_pub, hour, counter, digest, bits needed) as in
# tests/core/account/nick_pow_test.cpp, at production difficulty.
GOLDEN = [
    ("wren", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", 472000, 14976009,
     "0000001e5945dc7a5ba47678a6e12ae11125134cac79f74248632a86d66d1025", 26),
    ("wrens", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", 472000, 22081211,
     "0000005ea90a6a9ed92c6509444a52d136e84f72906e01c04bfb18ef26c66463", 23),
]


def check(name, ok):
    if not ok:
        raise SystemExit("FAILED: " + name)
    print("ok   " + name)


def pow_digest(nick, sign_pub, hour, counter):
    text = POW_LABEL + b"|" + nick.encode() + b"|" + sign_pub.encode() + b"|" + str(hour).encode() + b"|"
    return hashlib.sha256(text + counter.to_bytes(8, "little")).digest()


def zero_bits(digest):
    return 256 - int.from_bytes(digest, "big").bit_length()


def raw_hex(public_key):
    return public_key.public_bytes(Encoding.Raw, PublicFormat.Raw).hex()


class Connection:
    """One TLS connection to the relay, pinned to its certificate."""

    def __init__(self, port, fingerprint):
        raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # the pin below is the check
        self.sock = ctx.wrap_socket(raw, server_hostname="relay.test.invalid")
        der = self.sock.getpeercert(binary_form=True)
        check("the relay presents the certificate it announced",
              hashlib.sha256(der).hexdigest() == fingerprint)

    def send(self, message, payload=b""):
        body = json.dumps(message, separators=(",", ":")).encode()
        self.sock.sendall(struct.pack(">4sBIQ", b"MRLC", 2, len(body), len(payload)) + body + payload)

    def read_exact(self, n):
        out = bytearray()
        while len(out) < n:
            chunk = self.sock.recv(min(n - len(out), 1 << 20))
            if not chunk:
                raise SystemExit("relay closed the connection")
            out += chunk
        return bytes(out)

    def read(self):
        magic, version, json_len, payload_len = struct.unpack(">4sBIQ", self.read_exact(17))
        if magic != b"MRLC" or version != 2:
            raise SystemExit("not a frame from the relay")
        return json.loads(self.read_exact(json_len)), self.read_exact(payload_len)

    def ask(self, message):
        """Sends a request and returns the answer under its id (skipping keep-alives)."""
        self.send(message)
        while True:
            answer, payload = self.read()
            if answer.get("type") != message["type"] and answer.get("id") == message["id"]:
                return answer, payload


def start_relay(relay, *args):
    proc = subprocess.Popen([relay] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    line = proc.stdout.readline()
    if not line:
        proc.kill()
        raise SystemExit("relay did not start: " + proc.stderr.read().decode())
    return proc, json.loads(line)


def check_updates(conn, announced, installer):
    info, _ = conn.ask({"type": "relay_update_check", "id": str(uuid.uuid4()), "platform": "linux"})
    key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(announced["update_key"]))
    check("offer digest equals hashlib's", info["sha256"] == hashlib.sha256(installer).hexdigest())
    text = UPDATE_LABEL + b"linux|" + info["version"].encode() + b"|" + info["sha256"].encode()
    try:
        key.verify(bytes.fromhex(info["signature"]), text)
        verified = True
    except InvalidSignature:
        verified = False
    check("update offer signature verifies with python3-cryptography", verified)
    try:
        key.verify(bytes.fromhex(info["signature"]), text.replace(b"|2.0.1|", b"|2.0.2|"))
        altered = True
    except InvalidSignature:
        altered = False
    check("the same signature does not cover another version", not altered)
    data, payload = conn.ask({"type": "relay_update_get", "id": str(uuid.uuid4()), "platform": "linux"})
    check("installer arrives whole", data.get("error") is None and payload == installer)


def nick_set(nick, key, dh, vault, at, hour, counter, flip=False):
    sign_pub = raw_hex(key.public_key())
    devices = ["py-device"]
    text = NICK_SET_LABEL + "{}|{}|{}|{}|{}".format(
        nick, dh, ",".join(devices), hashlib.sha256(vault.encode()).hexdigest(), at).encode()
    sig = bytearray(key.sign(text))
    if flip:
        sig[10] ^= 0x01
    return {"type": "relay_nick_set", "id": str(uuid.uuid4()), "nick": nick, "sign_pub": sign_pub, "dh": dh,
            "devices": devices, "vault": vault, "at": at, "sig": sig.hex(), "pow_stamp": hour,
            "pow": counter}, text, bytes(sig)


def check_nicks(conn):
    key = Ed25519PrivateKey.generate()
    sign_pub = raw_hex(key.public_key())
    dh = raw_hex(X25519PrivateKey.generate().public_key())
    vault = base64.b64encode(os.urandom(48)).decode()
    hour = int(time.time() * 1000) // 3600000
    nick = "pyalice"

    # Counters hashlib calls refused (one just below the bar) and accepted.
    refused, just_below, accepted = [], None, []
    for counter in range(1 << 20):
        bits = zero_bits(pow_digest(nick, sign_pub, hour, counter))
        if bits >= POW_BITS:
            accepted.append(counter)
        elif bits == POW_BITS - 1 and just_below is None:
            just_below = counter
        elif len(refused) < 3:
            refused.append(counter)
        if len(accepted) >= 1 and just_below is not None and len(refused) >= 3:
            break
    check("hashlib found counters on both sides of the bar", accepted and just_below is not None)
    for counter in refused + [just_below]:
        message, _, _ = nick_set(nick, key, dh, vault, int(time.time() * 1000), hour, counter)
        answer, _ = conn.ask(message)
        check("counter %d (%d bits) refused as by hashlib" % (counter, zero_bits(pow_digest(
            nick, sign_pub, hour, counter))), answer.get("error") == "bad puzzle")

    message, _, _ = nick_set(nick, key, dh, vault, int(time.time() * 1000), hour, accepted[0], flip=True)
    answer, _ = conn.ask(message)
    check("a flipped signature bit is refused", answer.get("error") == "bad signature")

    message, text, sig = nick_set(nick, key, dh, vault, int(time.time() * 1000), hour, accepted[0])
    answer, _ = conn.ask(message)
    check("counter %d accepted as by hashlib, signature from OpenSSL accepted" % accepted[0],
          answer.get("error") is None and answer.get("found") is True)

    looked_up, _ = conn.ask({"type": "relay_nick_get", "id": str(uuid.uuid4()), "nick": nick})
    try:
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(looked_up["sign_pub"])).verify(sig, text)
        verified = True
    except InvalidSignature:
        verified = False
    check("the accepted signature verifies under the key the directory reports", verified)


def main():
    relay = sys.argv[1]
    for nick, sign_pub, hour, counter, digest, bits in GOLDEN:
        d = pow_digest(nick, sign_pub, hour, counter)
        check("golden proof of work for %s under hashlib" % nick, d.hex() == digest and zero_bits(d) >= bits)

    with tempfile.NamedTemporaryFile(suffix=".deb") as installer_file:
        installer = os.urandom(300000)
        installer_file.write(installer)
        installer_file.flush()
        proc, announced = start_relay(relay, "--pow-bits", str(POW_BITS), "--offer",
                                      "linux:2.0.1:" + installer_file.name)
        try:
            conn = Connection(announced["port"], announced["fingerprint"])
            conn.send({"type": "relay_login", "device_id": "py-device", "secret": "py-secret", "version": 1})
            welcome, _ = conn.read()
            check("login welcomed", welcome == {"type": "relay_welcome", "queued": 0})
            check_updates(conn, announced, installer)
            check_nicks(conn)
            conn.sock.close()
            proc.stdin.close()
            code = proc.wait(timeout=TIMEOUT_S)
            check("relay ends with code 0 when its input closes (3: threads left)", code == 0)
        finally:
            if proc.poll() is None:
                proc.kill()

    proc, _ = start_relay(relay, "--tls", "1.3")
    proc.send_signal(signal.SIGTERM)
    check("relay ends with code 0 on SIGTERM", proc.wait(timeout=TIMEOUT_S) == 0)
    print("relay interop: all checks passed")


if __name__ == "__main__":
    main()
