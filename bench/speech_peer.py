#!/usr/bin/python3
"""The peer of speech_bench: aiohttp's WebSocket client streaming the same
audio to the same fake, timing the release (finalise, commit or end of
audio) to the final answer. Each line read names an engine; the peer runs
one dictation and writes one line: its overhead in ms, or "none".

    speech_peer.py --port P --ca CA.pem --delay-ms 50
"""

import argparse
import asyncio
import base64
import json
import ssl
import sys
import struct
import time
import uuid

import aiohttp

PCM = bytes(i * 7 & 0xFF for i in range(3200))


def ms_frame(path, rid, body):
    return (f"Path: {path}\r\nX-RequestId: {rid}\r\nContent-Type: application/json\r\n\r\n"
            + json.dumps(body, separators=(",", ":")))


def ms_audio(rid, payload, first=False):
    head = f"Path: audio\r\nX-RequestId: {rid}\r\n" + ("Content-Type: audio/x-wav\r\n" if first else "")
    return struct.pack(">H", len(head)) + head.encode() + payload


async def one(session, base, engine, delay, ctx):
    if engine == "soniox":
        plan = [{"on": "finalize", "delay": delay, "json": {"tokens": [{"text": "ok", "is_final": True}, {"text": "<fin>"}]}}]
        url = base + "/transcribe-websocket"
    elif engine == "elevenlabs":
        plan = [{"on": "commit", "delay": delay, "json": {"message_type": "committed_transcript", "text": "ok"}}]
        url = base + "/v1/speech-to-text/realtime?token=k"
    else:
        plan = [{"on": "end", "delay": delay, "ms": {"path": "speech.phrase", "body": {
            "RecognitionStatus": "Success", "DisplayText": "ok", "Offset": 0, "Duration": 50_000_000}}},
            {"on": "end", "ms": {"path": "turn.end", "body": {}}}]
        url = base + "/speech/v1"
    async with session.post(base.replace("wss:", "https:") + "/__fake/speech/script",
                            data=json.dumps({"plans": [{"replies": plan}]}), ssl=ctx) as r:
        await r.read()
    rid = uuid.uuid4().hex.upper()
    async with session.ws_connect(url, ssl=ctx, headers={"Authorization": "Bearer k"}) as ws:
        if engine == "soniox":
            await ws.send_str(json.dumps({"audio_format": "pcm_s16le", "sample_rate": 16000, "num_channels": 1}))
            for _ in range(50):
                await ws.send_bytes(PCM)
        elif engine == "elevenlabs":
            chunk = base64.b64encode(PCM).decode()
            for _ in range(50):
                await ws.send_str(json.dumps({"audio_base_64": chunk, "commit": False,
                                              "message_type": "input_audio_chunk", "sample_rate": 16000}))
        else:
            await ws.send_str(ms_frame("speech.config", rid, {}))
            await ws.send_str(ms_frame("speech.context", rid, {}))
            await ws.send_bytes(ms_audio(rid, b"\0" * 44, True))
            for _ in range(50):
                await ws.send_bytes(ms_audio(rid, PCM))
        await asyncio.sleep(0.1)
        start = time.monotonic()
        if engine == "soniox":
            await ws.send_str('{"type":"finalize"}')
        elif engine == "elevenlabs":
            await ws.send_str(json.dumps({"audio_base_64": "", "commit": True,
                                          "message_type": "input_audio_chunk", "sample_rate": 16000}))
        else:
            await ws.send_bytes(ms_audio(rid, b""))
        async for msg in ws:
            if msg.type != aiohttp.WSMsgType.TEXT:
                continue
            done = (engine == "soniox" and "<fin>" in msg.data) or \
                   (engine == "elevenlabs" and "committed_transcript" in msg.data) or \
                   (engine == "microsoft" and "Path: turn.end" in msg.data)
            if done:
                # Our Microsoft client's time includes its close handshake.
                if engine == "microsoft":
                    await ws.close()
                return (time.monotonic() - start) * 1000 - delay * 1000
    return None


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--delay-ms", type=int, default=50)
    a = p.parse_args()
    ctx = ssl.create_default_context(cafile=a.ca)
    base = f"wss://127.0.0.1:{a.port}"
    loop = asyncio.get_running_loop()
    async with aiohttp.ClientSession() as session:
        while True:
            engine = (await loop.run_in_executor(None, sys.stdin.readline)).strip()
            if not engine:
                break
            got = await one(session, base, engine, a.delay_ms / 1000, ctx)
            print("none" if got is None else f"{got:.3f}", flush=True)


if __name__ == "__main__":
    asyncio.run(main())
