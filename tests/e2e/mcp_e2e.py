"""The tool server as AI clients run it: `quillfern --mcp` fed raw lines on
standard input, its replies compared byte for byte; tool calls carried to a
fake control server (the request it gets) and to a device harness's real
control channel; and after the device has stopped, the "not running" text.

Usage: mcp_e2e.py PATH_TO_quillfern PATH_TO_qf_device_harness GOLDEN_CATALOGUE"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "device_harness"))
from harness_client import Device  # noqa: E402

QUILLFERN, HARNESS, GOLDEN = sys.argv[1:4]
NOT_RUNNING = ("Quillfern не запущен на этом компьютере. Попросите пользователя открыть приложение "
               "Quillfern. (Quillfern app is not running.)")
ACCESS_OFF = "Доступ ИИ-агентов выключен в окне Quillfern (раздел «ИИ-агенты»)."


def run_mcp(lines, env_home, timeout=60):
    """Runs one tool server over the given input; returns its output lines."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": env_home, "XDG_DATA_HOME": env_home}
    data = "".join(line + "\n" for line in lines).encode()
    done = subprocess.run([QUILLFERN, "--mcp"], input=data, capture_output=True, env=env, timeout=timeout)
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert done.stderr == b"", done.stderr
    out = done.stdout.decode()
    assert out == "" or out.endswith("\n"), out
    return out.split("\n")[:-1]


def compact(obj):
    return json.dumps(obj, ensure_ascii=False, sort_keys=True, separators=(",", ":"))


def error_result(text):
    return {"content": [{"text": text, "type": "text"}], "isError": True}


def check_raw_lines(home):
    nested_ok = "[" * 126 + "]" * 126  # with the object around it: 127 levels
    nested_bad = "[" * 127 + "]" * 127
    golden = open(GOLDEN, encoding="utf-8").read().rstrip("\n")
    cases = [
        ('{"jsonrpc":"2.0","method":"notifications/initialized"}', [], "a notification gets nothing"),
        ('{"jsonrpc":"2.0","id":7,"method":"ping"}', ['{"id":7,"jsonrpc":"2.0","result":{}}'], "ping"),
        ('{"id":null,"method":"ping"}', ['{"id":null,"jsonrpc":"2.0","result":{}}'], "null id"),
        ('{"id":"s","method":"ping"}', ['{"id":"s","jsonrpc":"2.0","result":{}}'], "string id"),
        ('{"id":{"k":[1]},"method":"ping"}', ['{"id":{"k":[1]},"jsonrpc":"2.0","result":{}}'], "object id"),
        ('{"id":1,"method":"resources/list"}',
         ['{"error":{"code":-32601,"message":"method not found: resources/list"},"id":1,"jsonrpc":"2.0"}'],
         "another method"),
        ('{"id":2,"method":"tools/call","params":"x"}',
         ['{"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool ","type":"text"}],"isError":true}}'],
         "tools/call with params that are not an object"),
        ('[{"id":1,"method":"ping"},{"method":"notifications/x"},{"id":2,"method":"ping"}]',
         ['{"id":1,"jsonrpc":"2.0","result":{}}', '{"id":2,"jsonrpc":"2.0","result":{}}'],
         "a batch: one line per reply"),
        ("[]", [], "an empty batch"),
        ("42", [], "not an object"),
        ("   ", [], "a blank line"),
        ('{"id":3,"method":"ping","params":%s}' % nested_ok, ['{"id":3,"jsonrpc":"2.0","result":{}}'],
         "127 levels"),
        ('{"id":1,"method":"tools/list"}', ['{"id":1,"jsonrpc":"2.0","result":{"tools":%s}}' % golden],
         "the catalogue"),
        ('{"id":1,"method":"tools/list"}', ['{"id":1,"jsonrpc":"2.0","result":{"tools":%s}}' % golden],
         "the catalogue again, byte for byte"),
    ]
    out = run_mcp([c[0] for c in cases], home)
    expected = [line for c in cases for line in c[1]]
    assert out == expected, "\n".join(difference(out, expected))
    assert "—" in out[-1] and "…" in out[-1] and "·" in out[-1] and "\\u" not in out[-1]

    # Faults of the JSON text itself: -32700 with the reader's position.
    for line, why in [('{"id":1,"method":"ping","params":%s}' % nested_bad, "128 levels"),
                      ("{\"id\":1,", "cut short"), ("{} x", "trailing text")]:
        out = run_mcp([line], home)
        assert len(out) == 1, (why, out)
        reply = json.loads(out[0])
        assert reply["id"] is None and reply["error"]["code"] == -32700, (why, reply)
        assert " at line 1 column " in reply["error"]["message"], (why, reply)
        assert out[0].startswith('{"error":{"code":-32700,"message":"'), (why, out)

    # The client's version is echoed; a number, or none, gives the default.
    out = run_mcp(['{"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}',
                   '{"id":2,"method":"initialize","params":{"protocolVersion":5}}',
                   '{"id":3,"method":"initialize"}'], home)
    assert [json.loads(line)["result"]["protocolVersion"] for line in out] == \
        ["2024-11-05", "2025-06-18", "2025-06-18"], out
    first = json.loads(out[0])["result"]
    assert first["serverInfo"] == {"name": "quillfern", "title": "Quillfern", "version": "0.14.3"}, first
    assert first["capabilities"] == {"tools": {}} and len(first["instructions"]) == 848, first


def difference(got, want):
    lines = []
    for i in range(max(len(got), len(want))):
        g = got[i] if i < len(got) else "<none>"
        w = want[i] if i < len(want) else "<none>"
        if g != w:
            lines.append("line %d:\n  got  %s\n  want %s" % (i, g[:300], w[:300]))
    return lines


class FakeControl:
    """Accepts connections, records each request line and answers it."""

    def __init__(self, data_dir, reply):
        self.reply = reply
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(30)
        os.makedirs(data_dir, mode=0o700, exist_ok=True)
        with open(os.path.join(data_dir, "control.json"), "w") as f:
            f.write(compact({"port": self.sock.getsockname()[1], "token": "t0k"}))
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            while True:
                conn, _ = self.sock.accept()
                with conn:
                    conn.settimeout(30)
                    buf = b""
                    while b"\n" not in buf:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        buf += chunk
                    self.requests.append(json.loads(buf))
                    conn.sendall(self.reply.encode() + b"\n")
        except OSError:
            return

    def close(self):
        self.sock.close()


def check_label_and_request(home):
    data_dir = os.path.join(home, "app.marlicot.desktop")
    fake = FakeControl(data_dir, '{"ok":true,"result":{"device":"x"}}')
    try:
        out = run_mcp([
            '{"id":1,"method":"initialize","params":{"clientInfo":{"name":"openai-codex"}}}',
            '{"id":2,"method":"initialize","params":{"clientInfo":{"name":"claude-code"}}}',
            '{"id":3,"method":"tools/call","params":{"name":"marlicot_chat_send",'
            '"arguments":{"author":"me","text":"hi","file_path":"notes/a.txt"}}}',
        ], home)
    finally:
        fake.close()
    assert len(out) == 3, out
    assert json.loads(out[2])["result"] == {
        "content": [{"text": '{\n  "device": "x"\n}', "type": "text"}],
        "isError": False, "structuredContent": {"device": "x"}}, out[2]
    # The first client's label, whatever the request said; the path made
    # absolute against the tool server's folder (this script's).
    assert fake.requests == [{"method": "chat_send", "token": "t0k", "params": {
        "author": "Codex", "text": "hi", "file_path": os.path.join(os.getcwd(), "notes", "a.txt")}}], fake.requests


def check_real_device(root):
    home = os.path.join(root, "device")
    device = Device(HARNESS, home)
    call = '{"id":9,"method":"tools/call","params":{"name":"marlicot_status"}}'
    try:
        reply, _ = device.call("set_agent_access", {"enabled": False})
        assert reply["ok"], reply
        out = run_mcp([call], home)
        assert out == [compact({"id": 9, "jsonrpc": "2.0", "result": error_result(ACCESS_OFF)})], out
        reply, _ = device.call("set_agent_access", {"enabled": True})
        assert reply["ok"], reply
        out = run_mcp([call], home)
        assert len(out) == 1, out
        reply = json.loads(out[0])
        assert reply["id"] == 9 and not reply["result"]["isError"], out
        assert reply["result"]["structuredContent"]["devices"] == [], out
    finally:
        device.finish("quit")
    # A clean stop removes "control.json": nothing sends requests to a port
    # another program may hold by now.
    assert not os.path.exists(os.path.join(home, "app.marlicot.desktop", "control.json"))
    out = run_mcp([call], home)
    assert out == [compact({"id": 9, "jsonrpc": "2.0", "result": error_result(NOT_RUNNING)})], out


def main():
    with tempfile.TemporaryDirectory() as root:
        check_raw_lines(os.path.join(root, "raw"))
        check_label_and_request(os.path.join(root, "fake"))
        check_real_device(root)
    print("mcp e2e: ok")


if __name__ == "__main__":
    main()
