"""The change channel of the fake: "/v1/live" as a WebSocket.

Load after the product routes (`--routes product,live`), whose tokens it
checks; alone it takes any token. The client offers the subprotocols
"nupi-live" and its session token; the fake picks "nupi-live" and refuses
the upgrade (401) for a token the product routes do not know.

Messages: "ping" is answered "pong" (unless switched off); the fake sends
{"t": "hello", "at": MS} when a socket opens (unless switched off) and
{"t": "changed", "kind": ..., "at": MS} on command.

Extra control:
  POST /__fake/live/config   {"on": bool, "pong": bool, "hello": bool,
                              "offset_ms": n}  what the fake does from now
                              ("on": false refuses every upgrade with 503)
  POST /__fake/live/hello    {"at": MS optional}  hello to every open socket
  POST /__fake/live/changed  {"kind": ..., "at": MS optional}  to every open socket
  POST /__fake/live/close    {"code": 1011, "reason": ""}  the server closes all
  POST /__fake/live/reset    closes every socket, forgets them, config back

State summary (GET /__fake/state, key "live"): config, and per connection
in order: protocols offered, protocol chosen, token, surface, origin,
messages received, and the close code and reason the client sent (null
while open).
"""

import json
import time

from aiohttp import WSMsgType, web

LIVE = "live"
SUBPROTOCOL = "nupi-live"


def setup(app, state, args):
    live = {
        "config": {"on": True, "pong": True, "hello": True, "offset_ms": 0},
        "connections": [],
        "open": [],
    }
    state[LIVE] = live

    def now_ms():
        return int(time.time() * 1000) + int(live["config"]["offset_ms"])

    def known(token):
        product = state.get("product")
        if product is None:
            return True
        return token in product["tokens"]

    async def channel(request):
        if not live["config"]["on"]:
            return web.Response(status=503, text="the change channel is switched off")
        offered = [p.strip() for p in request.headers.get("sec-websocket-protocol", "").split(",") if p.strip()]
        tokens = [p for p in offered if p != SUBPROTOCOL]
        token = tokens[0] if tokens else None
        if SUBPROTOCOL not in offered or token is None or not known(token):
            return web.Response(status=401, text="token refused")
        ws = web.WebSocketResponse(protocols=(SUBPROTOCOL,), autoping=True)
        await ws.prepare(request)
        entry = {
            "protocols": offered,
            "chosen": ws.ws_protocol,
            "token": token,
            "surface": request.query.get("surface"),
            "origin": request.headers.get("origin"),
            "received": [],
            "close": None,
        }
        live["connections"].append(entry)
        live["open"].append(ws)
        try:
            if live["config"]["hello"]:
                await ws.send_str(json.dumps({"t": "hello", "at": now_ms()}))
            while True:
                msg = await ws.receive()
                if msg.type == WSMsgType.TEXT:
                    entry["received"].append(msg.data)
                    if msg.data == "ping" and live["config"]["pong"]:
                        await ws.send_str("pong")
                elif msg.type == WSMsgType.CLOSE:
                    entry["close"] = {"code": msg.data, "reason": msg.extra or ""}
                    await ws.close()
                    break
                elif msg.type in (WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR):
                    if entry["close"] is None:
                        entry["close"] = {"code": ws.close_code, "reason": ""}
                    break
        finally:
            if ws in live["open"]:
                live["open"].remove(ws)
        return ws

    async def broadcast(message):
        sent = 0
        for ws in list(live["open"]):
            if not ws.closed:
                await ws.send_str(json.dumps(message))
                sent += 1
        return sent

    def body(request):
        return json.loads(request["body"] or b"{}")

    async def config(request):
        data = body(request)
        for k in ("on", "pong", "hello"):
            if k in data:
                live["config"][k] = bool(data[k])
        if "offset_ms" in data:
            live["config"]["offset_ms"] = int(data["offset_ms"])
        return web.json_response(live["config"])

    async def hello(request):
        data = body(request)
        sent = await broadcast({"t": "hello", "at": data.get("at", now_ms())})
        return web.json_response({"sent": sent})

    async def changed(request):
        data = body(request)
        sent = await broadcast({"t": "changed", "kind": data.get("kind", "recordings"), "at": data.get("at", now_ms())})
        return web.json_response({"sent": sent})

    async def close_all(request):
        data = body(request)
        n = 0
        for ws in list(live["open"]):
            await ws.close(code=int(data.get("code", 1011)), message=str(data.get("reason", "")).encode())
            n += 1
        return web.json_response({"closed": n})

    async def reset(request):
        for ws in list(live["open"]):
            await ws.close(code=1001, message=b"reset")
        live["open"].clear()
        live["connections"].clear()
        live["config"] = {"on": True, "pong": True, "hello": True, "offset_ms": 0}
        return web.json_response({})

    def dump():
        return {"config": live["config"], "connections": live["connections"], "open": len(live["open"])}

    state["dumpers"][LIVE] = dump

    r = app.router
    r.add_get("/v1/live", channel)
    r.add_post("/__fake/live/config", config)
    r.add_post("/__fake/live/hello", hello)
    r.add_post("/__fake/live/changed", changed)
    r.add_post("/__fake/live/close", close_all)
    r.add_post("/__fake/live/reset", reset)
