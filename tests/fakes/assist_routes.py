"""Live-assist WebSocket of the fake notes service, on
/v1/recordings/{meeting}/assist.

The handshake must offer the subprotocol list "nupi-assist, <token>" with a
token of --assist-token (default "fake-assist-token"; repeat the option for
more), and the headers x-nupi-copy-buffer "desktop-30" and
x-nupi-live-transcript "1". An unknown token is answered 401, missing
headers 400; other statuses (403, 409, 500) come from /__fake/script rules
on the path.

On a connection the fake says hello ({"t":"hello","epoch":...}), answers
each audio message with {"t":"audio_ack","seq":n} and the text "stop" with
{"t":"stopping"}, then waits for the close. Each audio message is checked:
compact JSON, keys in the order at, copy, seq, zpcm, seq counting from 0 on
the connection, no message while one is unacknowledged, zpcm raw DEFLATE of
whole 20-ms chunks matching the receipt's chunk numbers, one copy id per
session. Violations are listed in the state. Audio is kept by chunk number
(a chunk that comes again is counted as a duplicate and stored once).

Extra control:
  POST /__fake/assist/config  merges settings:
    hello: "now" (default), "never", or a delay in seconds;
    ack_delay (s), ack_withhold (bool), ack_wrong (bool: seq + 100);
    accepted_copy (bool: the next hello names the last unacknowledged receipt);
    from_record (bool), revision (text, sent in the hello when given);
    no_stopping (bool);
    close_after / reset_after (n: after the n-th audio message of the
      connection, unacknowledged, a close frame or a connection reset; once).
  POST /__fake/assist/wav {"path": FILE, "copy": ID (optional)}  writes the
    kept audio of that copy id (else of every copy, in chunk order) as a
    16 kHz mono 16-bit WAV and answers {"chunks": n, "samples": n}.
  GET /__fake/assist/arrivals  [receipt, CLOCK_MONOTONIC seconds] of each
    audio message as it arrived, for latency figures.
State summary (GET /__fake/state, key "assist"): handshakes, refused,
connections (hellos sent), messages, bytes (text length of audio messages),
duplicates, chunks, copies, stops (texts "stop" received), violations,
ends (how each connection ended).
"""

import asyncio
import base64
import json
import socket
import time
import wave
import zlib

from aiohttp import WSMsgType, web

ASSIST = "assist"
DEFAULT_TOKEN = "fake-assist-token"
CHUNK_BYTES = 640


def add_arguments(parser):
    parser.add_argument("--assist-token", action="append", default=None,
                        help="a token the assist socket accepts (repeatable)")


def setup(app, state, args):
    tokens = args.assist_token or [DEFAULT_TOKEN]
    assist = {
        "config": {},
        "tokens": set(tokens),
        "handshakes": 0,
        "refused": 0,
        "connections": 0,
        "messages": 0,
        "bytes": 0,
        "duplicates": 0,
        "stops": 0,
        "chunks": {},  # copy id -> {number: bytes}
        "violations": [],
        "ends": [],
        "pending": None,  # the last unacknowledged receipt
        "arrivals": [],  # [receipt, CLOCK_MONOTONIC seconds] per audio message
    }
    state[ASSIST] = assist

    def violation(text):
        assist["violations"].append(text)

    async def socket_route(request):
        assist["handshakes"] += 1
        offered = [p.strip() for p in request.headers.get("sec-websocket-protocol", "").split(",")]
        if len(offered) != 2 or offered[0] != "nupi-assist" or offered[1] not in assist["tokens"]:
            assist["refused"] += 1
            return web.Response(status=401, text="unknown token")
        if request.headers.get("x-nupi-copy-buffer") != "desktop-30" or \
                request.headers.get("x-nupi-live-transcript") != "1":
            return web.Response(status=400, text="missing live-assist headers")
        ws = web.WebSocketResponse(protocols=("nupi-assist",), autoping=True, max_msg_size=1 << 22)
        await ws.prepare(request)
        cfg = dict(assist["config"])
        hello = cfg.get("hello", "now")
        if hello != "never":
            if hello != "now":
                await asyncio.sleep(float(hello))
            msg = {"t": "hello", "epoch": "e1", "from_record": bool(cfg.get("from_record", False))}
            if cfg.get("revision") is not None:
                msg["revision"] = cfg["revision"]
            if cfg.get("accepted_copy") and assist["pending"]:
                msg["accepted_copy"] = assist["pending"]
            await ws.send_str(json.dumps(msg))
            assist["connections"] += 1
        seq = 0
        waiting = None  # seq of the unacknowledged message
        count = 0
        conn_copy = None
        end = "closed by client"
        async for m in ws:
            if m.type != WSMsgType.TEXT:
                continue
            text = m.data
            if text == "stop":
                assist["stops"] += 1
                if not assist["config"].get("no_stopping"):
                    await ws.send_str('{"t":"stopping"}')
                continue
            count += 1
            arrived = time.monotonic()
            assist["messages"] += 1
            assist["bytes"] += len(text.encode())
            try:
                pairs = json.loads(text, object_pairs_hook=lambda p: p)
            except ValueError:
                violation("not JSON")
                continue
            keys = [k for k, _ in pairs]
            obj = dict(pairs)
            if keys != ["at", "copy", "seq", "zpcm"]:
                violation(f"keys {keys}")
            if json.dumps(obj, separators=(",", ":")) != text:
                violation("not compact")
            if obj.get("seq") != seq:
                violation(f"seq {obj.get('seq')} expected {seq}")
            if waiting is not None:
                violation(f"message {obj.get('seq')} while {waiting} unacknowledged")
            seq += 1
            try:
                copy, first, last = obj["copy"].rsplit(":", 2)
                first, last = int(first), int(last)
                raw = zlib.decompress(base64.b64decode(obj["zpcm"], validate=True), -15)
            except Exception as e:  # noqa: BLE001 - any fault is a violation
                violation(f"audio unreadable: {e}")
                continue
            if len(raw) != (last - first + 1) * CHUNK_BYTES:
                violation(f"{len(raw)} bytes for chunks {first}..{last}")
            if conn_copy is not None and copy != conn_copy:
                violation(f"copy id {copy} after {conn_copy} on one connection")
            conn_copy = copy
            kept = assist["chunks"].setdefault(copy, {})
            for i in range(first, last + 1):
                piece = raw[(i - first) * CHUNK_BYTES:(i - first + 1) * CHUNK_BYTES]
                if i in kept:
                    assist["duplicates"] += 1
                else:
                    kept[i] = piece
            receipt = obj["copy"]
            assist["arrivals"].append([receipt, arrived])
            cfg = assist["config"]
            if cfg.get("close_after") == count:
                cfg.pop("close_after")
                assist["pending"] = receipt
                end = "close frame"
                await ws.close()
                break
            if cfg.get("reset_after") == count:
                cfg.pop("reset_after")
                assist["pending"] = receipt
                end = "reset"
                sock = request.transport.get_extra_info("socket")
                if sock is not None:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                request.transport.abort()
                break
            if cfg.get("ack_withhold"):
                waiting = obj.get("seq")
                assist["pending"] = receipt
                continue
            if cfg.get("ack_delay"):
                await asyncio.sleep(float(cfg["ack_delay"]))
            answer = obj["seq"] + 100 if cfg.get("ack_wrong") else obj["seq"]
            if cfg.get("ack_wrong"):
                waiting = obj.get("seq")
                assist["pending"] = receipt
            else:
                assist["pending"] = None
            await ws.send_str(json.dumps({"t": "audio_ack", "seq": answer}))
        assist["ends"].append(end)
        return ws

    async def config(request):
        assist["config"].update(json.loads(request["body"] or b"{}"))
        return web.json_response(assist["config"])

    async def wav(request):
        data = json.loads(request["body"] or b"{}")
        copies = [data["copy"]] if data.get("copy") else sorted(assist["chunks"])
        pcm = bytearray()
        chunks = 0
        for c in copies:
            kept = assist["chunks"].get(c, {})
            for i in sorted(kept):
                pcm += kept[i]
                chunks += 1
        with wave.open(data["path"], "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            w.writeframes(bytes(pcm))
        return web.json_response({"chunks": chunks, "samples": len(pcm) // 2})

    def dump():
        return {
            "handshakes": assist["handshakes"],
            "refused": assist["refused"],
            "connections": assist["connections"],
            "messages": assist["messages"],
            "bytes": assist["bytes"],
            "duplicates": assist["duplicates"],
            "stops": assist["stops"],
            "chunks": {c: len(k) for c, k in assist["chunks"].items()},
            "copies": sorted(assist["chunks"]),
            "violations": assist["violations"][:50],
            "ends": assist["ends"],
        }

    async def arrivals(request):
        return web.json_response(assist["arrivals"])

    state["dumpers"][ASSIST] = dump
    app.router.add_get("/__fake/assist/arrivals", arrivals)
    app.router.add_get("/v1/recordings/{meeting}/assist", socket_route)
    app.router.add_post("/__fake/assist/config", config)
    app.router.add_post("/__fake/assist/wav", wav)
