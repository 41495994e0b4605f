#!/usr/bin/python3
"""Local stand-in for the product's HTTP services, for tests only.

Run with Debian's interpreter (it has aiohttp):

    /usr/bin/python3 tests/fakes/fake_server.py --routes notes,product --port 0 \
        [--tls-cert CERT --tls-key KEY] [--log FILE]

It binds 127.0.0.1 only and prints one JSON line with the bound port,
e.g. {"port": 43121}, then serves until it is killed.

Routes come from plug-ins beside this file: for every name in --routes it
imports <name>_routes.py and calls

    setup(app, state, args)

where `app` is the aiohttp application (add routes with app.router), `state`
is a dict shared by every plug-in (keep your data under your own key and add
a function to state["dumpers"][name] that returns a JSON-able summary for
GET /__fake/state), and `args` the parsed command line. A plug-in may also
define add_arguments(parser) to take options of its own. Handlers read the
request body from request["body"] (bytes; already read by the common part).

Common control surface:

  POST /__fake/script  {"rules": [RULE, ...], "replace": false}
       RULE = {"method": "PUT", "path": "<regex on the path>",
               "query": "<optional regex on the query string>",
               "responses": [ACTION, ...]}
       Each matching request takes the next ACTION of the first rule that
       still has one; when a rule runs out it no longer matches. ACTION:
         {"status": 503, "body": "text"} or {"status": 200, "json": {...}},
         optional "headers": {...};
         {"delay": 1.5}            wait, then answer as given or pass on;
         {"hang": true}            never answer (the client must time out);
         {"close": true}           drop the connection without an answer;
         {"pass": true}            let the real route answer (counts a turn).
  GET  /__fake/state     {"requests": n, "<plug-in>": summary, ...}
  GET  /__fake/requests  every request so far: method, target, headers in
                         order, bodyLength, sha256 (the same as --log writes)
  POST /__fake/reset     forgets scripts and the request list

--log FILE appends one JSON line per request with the same fields.
--exit-on-eof ends the fake when its standard input closes.
"""

import argparse
import asyncio
import hashlib
import importlib.util
import json
import os
import re
import signal
import ssl
import sys
import threading

from aiohttp import web

HERE = os.path.dirname(os.path.abspath(__file__))


def load_plugin(name):
    path = os.path.join(HERE, f"{name}_routes.py")
    spec = importlib.util.spec_from_file_location(f"{name}_routes", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def take_action(state, request):
    for rule in state["script"]:
        if not rule.get("responses"):
            continue
        if rule.get("method") and rule["method"].upper() != request.method:
            continue
        if rule.get("path") and not re.search(rule["path"], request.path):
            continue
        if rule.get("query") and not re.search(rule["query"], request.query_string):
            continue
        return rule["responses"].pop(0)
    return None


@web.middleware
async def common(request, handler):
    digest = hashlib.sha256()
    pieces = []
    async for block in request.content.iter_chunked(1 << 20):
        digest.update(block)
        pieces.append(block)
    body = b"".join(pieces)
    request["body"] = body
    state = request.app["state"]
    entry = {
        "method": request.method,
        "target": request.path_qs,
        "headers": [[k, v] for k, v in decoded_headers(request)],
        "bodyLength": len(body),
        "sha256": digest.hexdigest(),
    }
    if not request.path.startswith("/__fake/"):
        state["requests"].append(entry)
        if state["log"]:
            state["log"].write(json.dumps(entry) + "\n")
            state["log"].flush()
        action = take_action(state, request)
    else:
        action = None
    if action:
        if action.get("delay"):
            await asyncio.sleep(float(action["delay"]))
        if action.get("hang"):
            while True:
                await asyncio.sleep(3600)
        if action.get("close"):
            request.transport.close()
            raise asyncio.CancelledError()
        if "status" in action:
            headers = action.get("headers", {})
            if "json" in action:
                return web.json_response(action["json"], status=action["status"], headers=headers)
            return web.Response(status=action["status"], text=action.get("body", ""), headers=headers)
    return await handler(request)


def decoded_headers(request):
    return [(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers]


async def script(request):
    state = request.app["state"]
    data = json.loads(request["body"] or b"{}")
    if data.get("replace"):
        state["script"].clear()
    state["script"].extend(data.get("rules", []))
    return web.json_response({"rules": len(state["script"])})


async def show_state(request):
    state = request.app["state"]
    out = {"requests": len(state["requests"])}
    for name, dump in state["dumpers"].items():
        out[name] = dump()
    return web.json_response(out)


async def show_requests(request):
    return web.json_response(request.app["state"]["requests"])


async def reset(request):
    state = request.app["state"]
    state["script"].clear()
    state["requests"].clear()
    return web.json_response({})


async def main():
    parser = argparse.ArgumentParser(description="local fake of the product's services")
    parser.add_argument("--routes", default="notes")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--log")
    parser.add_argument("--exit-on-eof", action="store_true",
                        help="end when standard input closes (the test that started us is gone)")
    names = [n for n in parser.parse_known_args()[0].routes.split(",") if n]
    plugins = [load_plugin(n) for n in names]
    for p in plugins:
        if hasattr(p, "add_arguments"):
            p.add_arguments(parser)
    args = parser.parse_args()

    state = {
        "script": [],
        "requests": [],
        "dumpers": {},
        "log": open(args.log, "a", encoding="utf-8") if args.log else None,
    }
    app = web.Application(middlewares=[common], client_max_size=1 << 40)
    app["state"] = state
    app.router.add_post("/__fake/script", script)
    app.router.add_get("/__fake/state", show_state)
    app.router.add_get("/__fake/requests", show_requests)
    app.router.add_post("/__fake/reset", reset)
    for p in plugins:
        p.setup(app, state, args)

    context = None
    if args.tls_cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls_cert, args.tls_key)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(json.dumps({"port": port}), flush=True)
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.exit_on_eof:
        def wait_eof():
            sys.stdin.buffer.read()
            loop.call_soon_threadsafe(stop.set)
        threading.Thread(target=wait_eof, daemon=True).start()
    await stop.wait()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
