// The relay client against a TLS server nobody here wrote: Python's ssl
// module (OpenSSL under another program's settings) with a certificate made
// by python3-cryptography. The server takes two connections, records what
// each sent and answers a login with a scripted ack.
#include <chrono>
#include <future>
#include <sstream>

#include "app/platform/process.h"
#include "app/relay/pinned.h"
#include "relay_fixture.h"
#include "support/eventually.h"
#include "support/files.h"

namespace qf::test {
namespace {

// argv: port file, "1.2" or "1.3". Writes "port fingerprint" to the port
// file, serves two connections, then prints one line per connection:
// "login <device id> <version>" or "refused <bytes read>".
constexpr const char* kServer = R"PY(
import datetime, hashlib, json, os, socket, ssl, struct, sys, tempfile
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

port_file, version = sys.argv[1], sys.argv[2]
key = ec.generate_private_key(ec.SECP256R1())
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "python-relay")])
now = datetime.datetime.utcnow()
cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
        .serial_number(7).not_valid_before(now - datetime.timedelta(minutes=1))
        .not_valid_after(now + datetime.timedelta(days=1)).sign(key, hashes.SHA256()))
tmp = tempfile.mkdtemp()
cert_path, key_path = os.path.join(tmp, "c.pem"), os.path.join(tmp, "k.pem")
open(cert_path, "wb").write(cert.public_bytes(serialization.Encoding.PEM))
open(key_path, "wb").write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                             serialization.NoEncryption()))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
v = ssl.TLSVersion.TLSv1_2 if version == "1.2" else ssl.TLSVersion.TLSv1_3
ctx.minimum_version = v
ctx.maximum_version = v
ctx.load_cert_chain(cert_path, key_path)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)
fingerprint = hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).hexdigest()
with open(port_file + ".tmp", "w") as f:
    f.write("%d %s" % (listener.getsockname()[1], fingerprint))
os.rename(port_file + ".tmp", port_file)

def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError()
        data += chunk
    return data

for _ in range(2):
    raw, _ = listener.accept()
    raw.settimeout(10)
    try:
        conn = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        print("refused 0", flush=True)
        raw.close()
        continue
    try:
        head = read_exact(conn, 17)
        assert head[:4] == b"MRLC" and head[4] == 2
        json_len = struct.unpack(">I", head[5:9])[0]
        login = json.loads(read_exact(conn, json_len))
        print("login %s %d" % (login["device_id"], login["version"]), flush=True)
        body = json.dumps({"type": "ack", "ok": False, "error": "scripted refusal"}, separators=(",", ":")).encode()
        conn.sendall(b"MRLC" + bytes([2]) + struct.pack(">I", len(body)) + struct.pack(">Q", 0) + body)
        conn.close()
    except (ssl.SSLError, OSError, EOFError) as e:
        print("refused %s" % e, flush=True)
)PY";

// Runs the script once per TLS version and makes two sessions against it: the right pin must get
// as far as the scripted ack, the wrong one must end in the handshake. The certificate is
// self-signed for a name unrelated to the address, so only the pin can vouch for it.
TEST_F(RelayClientTest, APythonTlsServerIsTrustedByItsPinAlone) {
  for (const char* version : {"1.2", "1.3"}) {
    SCOPED_TRACE(version);
    // A new folder for each version: a port file left from the first pass would satisfy the wait
    // below at once and name a port nobody serves.
    TempFolder folder;
    const auto port_file = folder.path() / "port";
    // The call blocks until the script exits, so it runs on its own thread. The future is declared
    // after what the lambda captures by reference, and its destructor waits for the thread, so a
    // failed ASSERT that returns early leaves no dangling references.
    auto server = std::async(std::launch::async, [&] {
      app::platform::ProcessSpec spec;
      spec.program = "/usr/bin/python3";
      // With -c, the script's sys.argv[1] is the port file and sys.argv[2] the version.
      spec.args = {"-c", kServer, port_file.string(), version};
      spec.deadline = std::chrono::seconds(60);
      return app::platform::run_process(spec);
    });
    // The script renames the finished file into place after it has begun to listen, so once the
    // file exists it is complete and the port takes connections.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(30)));
    std::istringstream in(read_file(port_file));
    std::string port;
    std::string pin;
    in >> port >> pin;
    ASSERT_EQ(pin.size(), 64u);

    auto d = device(kIdA);
    const std::string address = "127.0.0.1:" + port;
    // The refusal's text comes back only if the login went out and the ack was read, so it stands
    // for the whole exchange over this TLS version.
    EXPECT_EQ(session(*d, pin, address), "scripted refusal");
    std::string wrong = pin;
    // Changes one digit but keeps 64 hex digits, so the pin fails as a mismatch and not as
    // malformed.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_EQ(session(*d, wrong, address), "TLS: " + std::string(app::relay::kPinMismatch));

    // The script ends by itself after its second connection, so both sessions have to come before
    // this wait.
    auto ran = server.get();
    ASSERT_TRUE(ran) << ran.error().detail();
    EXPECT_TRUE(ran->succeeded()) << ran->err;
    // "refused 0" is printed only when the server's side of the handshake fails, so the second
    // line shows that the client broke off before it sent a login to a server with another pin.
    EXPECT_EQ(ran->out, std::string("login ") + kIdA + " 1\nrefused 0\n") << ran->err;
  }
}

}  // namespace
}  // namespace qf::test
