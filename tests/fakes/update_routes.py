"""Update server routes of the fake: the updater's manifest path and a few
fixed answers for the native update probe.

Load with `--routes update`.

  GET /updates/{target}/{arch}/{version}  204 (no update) unless a release
      was set with POST /__fake/update/config {"latest": "0.2.303"}; then a
      newer latest answers 200 with a manifest {"version", "notes",
      "pub_date", "platforms"}.
  GET /updates/missing/...   404
  GET /updates/moved/...     301 to /updates/elsewhere
  GET /updates/hang/...      never answers

State summary (GET /__fake/state, key "update"): latest, and the paths asked.
"""

import asyncio

from aiohttp import web

KEY = "update"


def setup(app, state, args):
    mine = state[KEY] = {"latest": None, "asked": []}
    state["dumpers"][KEY] = lambda: {"latest": mine["latest"], "asked": list(mine["asked"])}

    def numbers(v):
        try:
            return tuple(int(x) for x in v.split("."))
        except ValueError:
            return None

    async def manifest(request):
        mine["asked"].append(request.path)
        first = request.match_info["target"]
        if first == "missing":
            return web.Response(status=404, text="no such release")
        if first == "moved":
            raise web.HTTPMovedPermanently("/updates/elsewhere")
        if first == "hang":
            while True:
                await asyncio.sleep(3600)
        latest = mine["latest"]
        current = request.match_info.get("version", "0.0.0")
        if not latest or numbers(latest) is None or numbers(current) is None or numbers(latest) <= numbers(current):
            return web.Response(status=204)
        return web.json_response({
            "version": latest,
            "notes": "fake release",
            "pub_date": "2026-12-01T00:00:00Z",
            "platforms": {},
        })

    async def config(request):
        import json
        body = json.loads(request["body"] or b"{}")
        if "latest" in body:
            mine["latest"] = body["latest"]
        return web.json_response({"latest": mine["latest"]})

    app.router.add_get("/updates/{target}/{arch}/{version}", manifest)
    app.router.add_get("/updates/{target}/{rest:.*}", manifest)
    app.router.add_post("/__fake/update/config", config)

