"""Screen data routes of the fake: what the main window's screens read
beside the meetings themselves (people, scripts, assistants, the ask
answer, calendar briefs, watch codes, shared meetings, and the counts the
settings screen shows).

Load after the product plug-in: `--routes product,screen`. It takes the
product plug-in's tokens and users (a request needs a known token, else
401 {"error": "token refused"}) and seeds its meetings.

Control:
  POST /__fake/screens/config  merges (or, with "reset": true, replaces):
    meetings   {USER ID: [{"id", "title", "startedAt", "durationSec",
               "status", "speakers", "speakerNames", "summary",
               "transcript", "notes"}, ...]}   added to the product's
               meetings, owned by that user
    people     {USER ID: [{"id", "name", "email", "meetings", "topics",
               "notes", "meetingIds"}, ...]}
    scripts    {USER ID: [{"id", "title", "questions"}, ...]}
    assistants {USER ID: [{"id", "name", "connected"}, ...]}
    answers    {QUESTION or "*": ANSWER TEXT}
    briefs     {EVENT ID: {"title", "startsAt", "people", "questions"}}
    watch      {CODE: DEVICE NAME}
    shared     {SHARE ID: {"title", "owner", "startedAt", "summary"}}
    calendars  {USER ID: [{"id", "provider", "email"}, ...]}
    sessions   {USER ID: N}   signed-in devices
    links      {USER ID: N}   share links
    keys       {USER ID: N}   API keys
State summary (GET /__fake/state, key "screens"): scripts, uses (script
ids used next), renamed (person id -> name), asked (questions), paired
(watch codes), kept (shared ids).
"""

import json
import uuid

from aiohttp import web

SCREENS = "screens"
EMPTY = ("people", "scripts", "assistants", "answers", "briefs", "watch", "shared", "calendars", "sessions", "links", "keys")


def setup(app, state, args):
    data = {k: {} for k in EMPTY}
    log = {"uses": [], "renamed": {}, "asked": [], "paired": [], "kept": []}
    state[SCREENS] = data

    def product():
        p = state.get("product")
        if p is None:
            raise web.HTTPInternalServerError(text="the screen routes need the product routes")
        return p

    def who(request):
        auth = request.headers.get("authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        entry = product()["tokens"].get(token) if token else None
        if not entry:
            raise web.HTTPUnauthorized(text=json.dumps({"error": "token refused"}), content_type="application/json")
        return entry["user"]

    def body_of(request):
        try:
            v = json.loads(request["body"] or b"{}")
        except ValueError:
            raise web.HTTPBadRequest(text=json.dumps({"error": "the body is not JSON"}), content_type="application/json")
        return v if isinstance(v, dict) else {}

    def not_found(what):
        return web.json_response({"error": f"no such {what}"}, status=404)

    async def config(request):
        body = body_of(request)
        if body.get("reset"):
            for k in EMPTY:
                data[k] = {}
            for k in log:
                log[k] = [] if isinstance(log[k], list) else {}
        for k in EMPTY:
            data[k].update(body.get(k) or {})
        for user, meetings in (body.get("meetings") or {}).items():
            for m in meetings:
                rid = str(m.get("id") or uuid.uuid4())
                product()["recordings"][rid] = {**{k: v for k, v in m.items() if k != "id"}, "owner": user}
        return web.json_response({k: len(v) for k, v in data.items()})

    async def people(request):
        user = who(request)
        listed = [{k: v for k, v in p.items() if k not in ("notes", "meetingIds")} for p in data["people"].get(user, [])]
        return web.json_response({"people": listed})

    def person_of(user, pid):
        return next((p for p in data["people"].get(user, []) if p.get("id") == pid), None)

    async def person(request):
        user = who(request)
        p = person_of(user, request.match_info["id"])
        if p is None:
            return not_found("person")
        recs = product()["recordings"]
        meetings = [dict(recs[m], id=m) for m in p.get("meetingIds", []) if m in recs]
        shown = {k: v for k, v in p.items() if k not in ("notes", "meetingIds")}
        return web.json_response({"person": shown, "meetings": meetings, "notes": p.get("notes", "")})

    async def person_patch(request):
        user = who(request)
        p = person_of(user, request.match_info["id"])
        if p is None:
            return not_found("person")
        name = body_of(request).get("name")
        if not isinstance(name, str) or not name.strip():
            return web.json_response({"error": "a name is needed"}, status=422)
        p["name"] = name
        log["renamed"][p["id"]] = name
        return web.json_response({"person": p})

    async def scripts(request):
        return web.json_response({"scripts": data["scripts"].get(who(request), [])})

    async def script_add(request):
        user = who(request)
        body = body_of(request)
        s = {"id": str(uuid.uuid4()), "title": str(body.get("title", "")), "questions": [str(q) for q in body.get("questions", [])]}
        data["scripts"].setdefault(user, []).append(s)
        return web.json_response(s, status=201)

    async def script_delete(request):
        user = who(request)
        mine = data["scripts"].get(user, [])
        kept = [s for s in mine if s["id"] != request.match_info["id"]]
        if len(kept) == len(mine):
            return not_found("script")
        data["scripts"][user] = kept
        return web.json_response({})

    async def script_use(request):
        user = who(request)
        sid = request.match_info["id"]
        if not any(s["id"] == sid for s in data["scripts"].get(user, [])):
            return not_found("script")
        log["uses"].append(sid)
        return web.json_response({"id": str(uuid.uuid4())}, status=201)

    async def assistants(request):
        return web.json_response({"assistants": data["assistants"].get(who(request), [])})

    async def ask(request):
        who(request)
        q = str(body_of(request).get("question", ""))
        log["asked"].append(q)
        a = data["answers"].get(q, data["answers"].get("*"))
        if a is None:
            return web.json_response({"error": "no answer"}, status=503)
        return web.json_response({"answer": a})

    async def brief(request):
        who(request)
        b = data["briefs"].get(request.query.get("event", ""))
        return web.json_response(b) if b is not None else not_found("event")

    async def watch_look(request):
        who(request)
        device = data["watch"].get(str(body_of(request).get("code", "")))
        return web.json_response({"device": device}) if device else not_found("code")

    async def watch_connect(request):
        who(request)
        code = str(body_of(request).get("code", ""))
        if code not in data["watch"]:
            return not_found("code")
        log["paired"].append(code)
        return web.json_response({"paired": True})

    async def shared(request):
        s = data["shared"].get(request.match_info["id"])
        return web.json_response(s) if s is not None else not_found("share link")

    async def shared_keep(request):
        who(request)
        sid = request.match_info["id"]
        if sid not in data["shared"]:
            return not_found("share link")
        log["kept"].append(sid)
        return web.json_response({"kept": True})

    def counted(key, name):
        async def handler(request):
            n = int(data[key].get(who(request), 0))
            return web.json_response({name: [{"id": f"{name}-{i}"} for i in range(n)]})
        return handler

    async def calendars(request):
        return web.json_response({"calendars": data["calendars"].get(who(request), [])})

    state["dumpers"][SCREENS] = lambda: {"scripts": data["scripts"], **log}

    r = app.router
    r.add_post("/__fake/screens/config", config)
    r.add_get("/v1/people", people)
    r.add_get("/v1/people/{id}", person)
    r.add_patch("/v1/people/{id}", person_patch)
    r.add_get("/v1/scripts", scripts)
    r.add_post("/v1/scripts", script_add)
    r.add_delete("/v1/scripts/{id}", script_delete)
    r.add_post("/v1/scripts/{id}/uses", script_use)
    r.add_get("/v1/meeting-assistant", assistants)
    r.add_post("/v1/ask", ask)
    r.add_get("/v1/calendar/brief", brief)
    r.add_post("/v1/watch-codes/look", watch_look)
    r.add_post("/v1/watch-codes/connect", watch_connect)
    r.add_get("/v1/shared/{id}", shared)
    r.add_post("/v1/shared/{id}/keep", shared_keep)
    r.add_get("/v1/calendars", calendars)
    r.add_get("/v1/sessions", counted("sessions", "sessions"))
    r.add_get("/v1/links", counted("links", "links"))
    r.add_get("/v1/api-keys", counted("keys", "keys"))
