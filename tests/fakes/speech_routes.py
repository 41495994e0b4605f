"""The speech services of the fake: Soniox, ElevenLabs and Microsoft
real-time recognition, each one WebSocket per dictation (`--routes speech`).

  GET /transcribe-websocket          Soniox: Authorization "Bearer KEY" (a
                                     page offers the subprotocols
                                     "soniox-api-key" and KEY instead); a
                                     JSON configuration text first, then
                                     PCM as binary messages, the text
                                     {"type":"finalize"}, and an empty
                                     binary message after "<fin>".
  GET /v1/speech-to-text/realtime    ElevenLabs: settings and "token" in the
                                     query; JSON text chunks with Base64 PCM
                                     in "audio_base_64", the last one with
                                     "commit": true.
  GET /speech/<anything>             Microsoft: Authorization and
                                     X-ConnectionId headers; text frames
                                     "Path: ...\r\n...\r\n\r\n{json}", binary
                                     frames with a 2-byte big-endian header
                                     length, the header, then the payload (a
                                     44-byte WAV header first in each turn; an
                                     empty payload ends the audio).

The upgrade itself can hang, close or get a status through the common
/__fake/script. What each connection does after the upgrade comes from a
plan, taken in order from a queue (one plan per connection):

  POST /__fake/speech/script  {"plans": [PLAN, ...], "replace": false}
       PLAN = {"replies": [REPLY, ...]}; without a plan the service answers
       as a quiet one would: Soniox sends a "<fin>" token after the
       finalise, ElevenLabs an empty committed transcript after the commit,
       Microsoft a "turn.end" after the end of audio.
       REPLY, acted on one after the other, each waiting for its trigger:
         trigger (optional; none: at once):
           "after_bytes": N    once N bytes of PCM have arrived
           "on": "finalize" | "commit" | "end"   Soniox's finalise, the
                                ElevenLabs commit, the end of audio
                                (Soniox's empty binary, Microsoft's empty
                                audio frame)
           "on": "turn"         Microsoft: the N-th "speech.context" ("n")
         "delay": seconds       then wait
         action:
           "json": VALUE         one text message, the value as JSON
           "text": "..."         one text message as given
           "ms": {"path": P, "body": VALUE}   a Microsoft text frame
           "close": {"code": 1008, "reason": "..."}   a close frame
           "drop": true          reset the TCP connection
           "stall": true         stop reading (the client's sends back up)
  GET  /__fake/speech/audio/<n>  the PCM of connection n as a WAV file
  POST /__fake/speech/reset      drops every socket, forgets plans and records

State summary (GET /__fake/state, key "speech"): per connection in order:
service, path, query, headers, the replies acted on so far ("sent"), every
message received (text as it came;
binary as {"binary": length, "head": first bytes in hex}), PCM bytes,
whether the end of audio came, the close the client sent, and "turns"
(Microsoft: the X-RequestId of each speech.context).
"""

import asyncio
import base64
import json
import socket
import struct

from aiohttp import WSMsgType, web

SPEECH = "speech"

DEFAULTS = {
    "soniox": [{"on": "finalize", "json": {"tokens": [{"text": "<fin>", "is_final": True}]}}],
    "elevenlabs": [{"on": "commit", "json": {"message_type": "committed_transcript", "text": ""}}],
    "microsoft": [{"on": "end", "ms": {"path": "turn.end", "body": {}}}],
}


def wav(pcm):
    header = b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", len(pcm))
    return header + pcm


def ms_frame(path, request_id, body):
    return (f"Path: {path}\r\nX-RequestId: {request_id}\r\nContent-Type: application/json\r\n\r\n"
            + json.dumps(body, separators=(",", ":")))


def ms_parse_text(text):
    head, _, body = text.partition("\r\n\r\n")
    headers = {}
    for line in head.split("\n"):
        name, _, value = line.rstrip("\r").partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return headers, body


def setup(app, state, args):
    speech = {"plans": [], "connections": [], "open": [], "pcm": []}
    state[SPEECH] = speech

    async def serve(request, service):
        # A page cannot set headers on a WebSocket: it offers the key as
        # the subprotocols "soniox-api-key" and KEY, and the service takes
        # the first, as a browser needs one of its offers taken.
        protocols = ("soniox-api-key",) if service == "soniox" else ()
        ws = web.WebSocketResponse(autoping=True, max_msg_size=1 << 24, protocols=protocols)
        await ws.prepare(request)
        entry = {
            "service": service,
            "path": request.path,
            "query": request.raw_path.partition("?")[2],
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "received": [],
            "pcm_bytes": 0,
            "end_of_audio": False,
            "finalize": False,
            "commit": False,
            "turns": [],
            "sent": 0,
            "close": None,
        }
        index = len(speech["connections"])
        speech["connections"].append(entry)
        speech["pcm"].append(bytearray())
        speech["open"].append(request)
        plan = speech["plans"].pop(0) if speech["plans"] else {"replies": DEFAULTS[service]}
        changed = asyncio.Condition()
        stalled = asyncio.Event()
        request_id = {"turn": ""}

        def reached(reply):
            if "after_bytes" in reply:
                return entry["pcm_bytes"] >= int(reply["after_bytes"])
            on = reply.get("on")
            if on == "finalize":
                return entry["finalize"]
            if on == "commit":
                return entry["commit"]
            if on == "end":
                return entry["end_of_audio"]
            if on == "turn":
                return len(entry["turns"]) >= int(reply.get("n", 1))
            return True

        async def act():
            for reply in plan.get("replies", []):
                async with changed:
                    await changed.wait_for(lambda: reached(reply) or ws.closed)
                if ws.closed:
                    return
                if reply.get("delay"):
                    await asyncio.sleep(float(reply["delay"]))
                entry["sent"] += 1
                if "json" in reply:
                    await ws.send_str(json.dumps(reply["json"]))
                if "text" in reply:
                    await ws.send_str(reply["text"])
                if "ms" in reply:
                    await ws.send_str(ms_frame(reply["ms"]["path"], request_id["turn"], reply["ms"].get("body")))
                if "close" in reply:
                    c = reply["close"]
                    await ws.close(code=int(c.get("code", 1000)), message=str(c.get("reason", "")).encode())
                    return
                if reply.get("drop"):
                    raw = request.transport.get_extra_info("socket")
                    if raw is not None:
                        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    request.transport.abort()
                    return
                if reply.get("stall"):
                    stalled.set()
                    request.transport.pause_reading()
                    # Reading nothing, the transport would not notice the
                    # client going: look at the socket itself.
                    raw = request.transport.get_extra_info("socket")
                    peek = socket.fromfd(raw.fileno(), socket.AF_INET, socket.SOCK_STREAM) if raw else None
                    try:
                        while peek is not None:
                            await asyncio.sleep(0.05)
                            # The first byte of TCP_INFO is the state; 1 is established.
                            if peek.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] != 1:
                                break
                    finally:
                        if peek is not None:
                            peek.close()
                    request.transport.abort()
                    return

        def heard(pcm):
            speech["pcm"][index].extend(pcm)
            entry["pcm_bytes"] += len(pcm)

        def take_text(data):
            entry["received"].append(data)
            if service == "soniox":
                if data == '{"type":"finalize"}':
                    entry["finalize"] = True
            elif service == "elevenlabs":
                try:
                    chunk = json.loads(data)
                except ValueError:
                    return
                if isinstance(chunk, dict):
                    heard(base64.b64decode(chunk.get("audio_base_64", "")))
                    if chunk.get("commit") is True:
                        entry["commit"] = True
            else:
                headers, _ = ms_parse_text(data)
                if headers.get("path") == "speech.context":
                    entry["turns"].append(headers.get("x-requestid", ""))
                    request_id["turn"] = headers.get("x-requestid", "")

        def take_binary(data):
            entry["received"].append({"binary": len(data), "head": data[:64].hex()})
            if service == "soniox":
                if len(data) == 0:
                    entry["end_of_audio"] = True
                else:
                    heard(data)
            elif service == "microsoft":
                if len(data) < 2:
                    return
                n = struct.unpack(">H", data[:2])[0]
                header = data[2:2 + n].decode("latin-1")
                payload = data[2 + n:]
                if "Content-Type: audio/x-wav" in header:
                    return
                if len(payload) == 0:
                    entry["end_of_audio"] = True
                else:
                    heard(payload)

        actor = asyncio.ensure_future(act())
        try:
            while True:
                msg = await ws.receive()
                if msg.type == WSMsgType.TEXT:
                    take_text(msg.data)
                elif msg.type == WSMsgType.BINARY:
                    take_binary(msg.data)
                elif msg.type == WSMsgType.CLOSE:
                    entry["close"] = {"code": msg.data, "reason": msg.extra or ""}
                    await ws.close()
                    break
                elif msg.type == WSMsgType.CLOSING:
                    # The plan is closing the socket: let it finish its close.
                    await asyncio.wait([actor], timeout=5)
                    # Then read on, as a service does after its close frame,
                    # discarding data until the client's own close: ending
                    # the TCP connection with the client's audio unread
                    # would reset it, and the reset can take the close frame
                    # with it before the client reads it.
                    async def drain():
                        while True:
                            m = await ws._reader.read()
                            if m.type in (WSMsgType.CLOSE, WSMsgType.CLOSED, WSMsgType.ERROR):
                                return
                    try:
                        await asyncio.wait_for(drain(), 2)
                    except Exception:
                        pass
                    break
                elif msg.type in (WSMsgType.CLOSED, WSMsgType.ERROR):
                    if entry["close"] is None and ws.close_code is not None:
                        entry["close"] = {"code": ws.close_code, "reason": ""}
                    break
                async with changed:
                    changed.notify_all()
                if stalled.is_set():
                    break
            if stalled.is_set():
                # Hold the socket open, reading nothing, until the client goes.
                while not request.transport.is_closing():
                    await asyncio.sleep(0.05)
        finally:
            async with changed:
                changed.notify_all()
            if not actor.done():
                actor.cancel()
            if request in speech["open"]:
                speech["open"].remove(request)
        return ws

    async def soniox(request):
        return await serve(request, "soniox")

    async def elevenlabs(request):
        return await serve(request, "elevenlabs")

    async def microsoft(request):
        return await serve(request, "microsoft")

    async def script(request):
        data = json.loads(request["body"] or b"{}")
        if data.get("replace"):
            speech["plans"].clear()
        speech["plans"].extend(data.get("plans", []))
        return web.json_response({"plans": len(speech["plans"])})

    async def audio(request):
        n = int(request.match_info["n"])
        if n >= len(speech["pcm"]):
            return web.Response(status=404, text="no such connection")
        return web.Response(body=wav(bytes(speech["pcm"][n])), content_type="audio/wav")

    async def reset(request):
        for r in list(speech["open"]):
            r.transport.abort()
        speech["open"].clear()
        speech["plans"].clear()
        speech["connections"].clear()
        speech["pcm"].clear()
        return web.json_response({})

    def dump():
        return {"connections": speech["connections"], "open": len(speech["open"]), "plans": len(speech["plans"])}

    state["dumpers"][SPEECH] = dump

    r = app.router
    r.add_get("/transcribe-websocket", soniox)
    r.add_get("/v1/speech-to-text/realtime", elevenlabs)
    r.add_get("/speech/{tail:.*}", microsoft)
    r.add_post("/__fake/speech/script", script)
    r.add_get("/__fake/speech/audio/{n}", audio)
    r.add_post("/__fake/speech/reset", reset)
