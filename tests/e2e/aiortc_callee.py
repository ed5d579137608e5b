#!/usr/bin/python3
# The other device of a call, written by nobody here: Debian's aiortc as the
# callee. Reads the page's call signals as JSON lines on stdin ({kind,
# call_id, data}), writes its own the same way on stdout: accept after a
# ring, one answer SDP after the offer (aiortc gathers before it answers),
# then {"frames": n} whenever it has received more audio frames from the
# page, and {"error": text} when something fails.
import asyncio
import json
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def count_frames(track):
    frames = 0
    while True:
        try:
            await track.recv()
        except MediaStreamError:
            return
        frames += 1
        if frames in (1, 10, 50) or frames % 100 == 0:
            say({"frames": frames})


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    pc = None
    tasks = []
    while True:
        line = await reader.readline()
        if not line:
            break
        signal = json.loads(line)
        kind = signal.get("kind")
        call_id = signal.get("call_id", "")
        try:
            data = json.loads(signal.get("data") or "{}")
        except ValueError:
            data = {}
        if kind == "ring":
            pc = RTCPeerConnection()

            @pc.on("track")
            def on_track(track):
                if track.kind == "audio":
                    tasks.append(asyncio.ensure_future(count_frames(track)))

            say({"kind": "accept", "call_id": call_id, "data": "{}"})
        elif kind == "offer" and pc is not None:
            try:
                await pc.setRemoteDescription(RTCSessionDescription(sdp=data.get("sdp", ""), type="offer"))
                await pc.setLocalDescription(await pc.createAnswer())
                say({"kind": "answer", "call_id": call_id, "data": json.dumps({"sdp": pc.localDescription.sdp})})
            except Exception as e:  # reported to the test, which fails on it
                say({"error": repr(e)})
        elif kind == "hangup":
            break
    if pc is not None:
        await pc.close()
    for task in tasks:
        task.cancel()


asyncio.run(main())
