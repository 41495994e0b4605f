"""Product API routes of the fake: the /v1/ paths the pages call, with a
small account model, CORS for the app origin and the region header.

Load with `--routes notes,product` (or `--routes product`). Options:
  --product-origin ORIGIN   an origin whose pages may call (repeatable;
                            "nupi-app://localhost" is always allowed)

Accounts: every request but the token-free paths needs "authorization:
Bearer TOKEN" with a known token, else 401 {"error": "token refused"}.
Answers to a known token carry "x-nupi-region" with its region.

Extra control:
  POST /__fake/product/config  merges settings:
    tokens   {TOKEN: {"user": ID, "region": "eu"}}; a token mapped to null
             is removed
    users    {ID: {"name": ..., "email": ...}}
    accounts {USER ID: [{"id", "kind", "current", "left", "name"}, ...]};
             the first is the sign-in's own account
    owners   {RECORDING ID: ACCOUNT ID}
    origins  [ORIGIN, ...]  further origins allowed to call
    dictation_ticket {ticket record}  what POST /v1/dictation/key answers
             as it stands (engine, url, key, model, transcription, ...)
             instead of the default ticket; null gives the default back
Scripted scenarios (busy answers, failures, hangs) use the common
/__fake/script, on any /v1/ path, served or not; scripted answers get the
CORS headers too. Give such rules a method: a rule without one also takes
the browser's preflight (OPTIONS) as one of its turns.

    profiles {USER ID: {profile fields answered by GET /v1/me}}
    identities {USER ID: [{"id", "provider", "email", "created_at"}, ...]}
    claims   {CODE: {"provider": ..., "elsewhere": PROVIDER or absent}}
    joins    {JOIN: {"email": ..., "user": USER ID}}
    switch_without_token [ACCOUNT ID, ...]  the switch answers only a user
    code     the code every e-mail and join code is (default "123456")
    code_ttl seconds a handle counts (default 600)
  POST /__fake/product/reset  forgets the recorded bodies below

Imports: POST /v1/recordings/{id}/transcript {text, name} files a meeting's
text once (409 for a second, 422 for an empty text); a deleted meeting
answers 410 there and when it is created again.

Sign-in: POST /v1/auth/email/send {email} -> {handle}; POST /v1/auth/email
{handle, earlier, code, deviceName} -> {token, user, adoptedRecordings};
POST /v1/auth/join/send {join}, POST /v1/auth/join {join, code} likewise.
Failures answer {"code", "error"}: email_invalid, email_code_wrong,
email_code_expired, email_too_many (after 5 wrong codes), join_code_wrong,
join_gone. A session made there is a new known token.

Dictation: POST /v1/dictation/key -> a ticket (settings "dictation"
"ticket" replace its fields); POST /v1/dictation/clean {text, ...} -> {text:
the text with a capital and a full stop, tripped null, off false} ("clean"
replaces the answer); PUT /v1/dictations/{id} keeps the body per account
and answers {audio: whether it held audio}, 410 once the id was deleted;
DELETE /v1/dictations/{id} forgets it (204, again too); POST
/v1/dictations/{id}/again -> {dictation: {..., again: {heard}}, language,
engine} ("again_heard", default "heard again"), 404 for an id never sent,
410 once deleted, 409 {code "no_audio"} without audio; GET/PUT
/v1/me/dictation/settings (PUT {addWord, from} adds a word, "added" false
when it was known) and /v1/me/dictation/device (PUT merges the body).
GET /v1/dictations?limit=N&before=ID -> {dictations, total}: the account's
kept dictations newest first (by saidAt, then id), those after the entry ID
when before is given, at most N (1..100, default 100); "total" counts all.
Configure with "dictation" in /__fake/product/config; its "phone" {USER ID:
[dictation records with id]} seeds dictations made elsewhere.

Voice assistant: POST /v1/hey-nupi/session {sdp, request, language, talk}
-> {sdp: "answer", maxSeconds: "max_seconds"} after "delay" seconds (400
without an offer); POST /v1/hey-nupi/tool {name, arguments, ...} -> the
result scripted under "tools" by name ({"repeat": text, "times": n} makes
one of that size), else {ok: true, done: name}, after "tool_delay".
Configure with "hey"; the dump lists "sessions" and "calls".

Phone calls: POST /v1/calls {to, name, ring} -> {call} (400 without a
number); each GET /v1/calls/{id} moves the call one step along "steps"
(default ringing_you, ringing_them, connected, then stays); DELETE hangs up
("cancelled" before connected, "ended" after); POST .../decline makes it
"declined"; GET /v1/calls lists the account's calls, newest first.
GET/PUT /v1/me/phone answers the settings (PUT merges callsVia, shows,
announce, dismissPrompt); POST /v1/me/phone/proof {number} sets
proofPending (400 for a number of fewer than 7 digits); POST
/v1/me/phone/proof/code {code} confirms it as "own" when the code is
"phone_code" (default "1234"), else 400 {code "code_wrong"}; POST
/v1/me/phone/login -> {token, expiresAt}; POST
/v1/recordings/{id}/catch-up {question} -> {answer, throughSec}.
Configure with "phone" (steps, phone_code, settings, catch_up); the dump
lists "calls", "phone_requests" and "settings" under "phone".

State summary (GET /__fake/state, key "product"): recordings (id → owner
and fields), usage (events received), usage_posts (content type, key and
size of each batch), diag (count), diag_bodies, auth (bodies of the sign-in
requests), opened (bodies of /v1/accounts/opened with the user),
preflights (method, path, origin and the headers asked for, in order),
settings (user → reminder, recordingLimitHours, aloud), dictation_keys
(bodies of the ticket requests with the user).
"""

import asyncio
import json
import re
import time
import uuid

from aiohttp import web


def iso_after(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + seconds))


def iso_now():
    return iso_after(0)

PRODUCT = "product"
APP_ORIGIN = "nupi-app://localhost"
ALLOWED_HEADERS = {"authorization", "content-type", "x-nupi-lang"}
METHODS = "GET, HEAD, POST, PUT, PATCH, DELETE"


def add_arguments(parser):
    parser.add_argument("--product-origin", action="append", default=[])


def setup(app, state, args):
    product = {
        "origins": {APP_ORIGIN, *getattr(args, "product_origin", [])},
        "tokens": {"tok-session": {"user": "u-me", "region": "eu"}},
        "users": {"u-me": {"name": "Test User", "email": "me@example.test"}},
        "accounts": {},
        "owners": {},
        "recordings": {},
        "deleted": set(),
        "usage": [],
        "diag": 0,
        "preflights": [],
        "settings": {},
        "profiles": {},
        "identities": {},
        "claims": {},
        "joins": {},
        "switch_without_token": set(),
        "code": "123456",
        "code_ttl": 600,
        "handles": {},
        "usage_posts": [],
        "diag_bodies": [],
        "auth": [],
        "opened": [],
        "dictation": {
            "ticket": {},
            "clean": None,
            "again_heard": "heard again",
            "keys": [],
            "cleans": [],
            "store": {},
            "deleted": set(),
            "agains": [],
            "requests": [],
            "settings": {},
            "device": {},
        },
        "dictation_ticket": None,
        "dictation_keys": [],
        "phone": {"steps": ["ringing_you", "ringing_them", "connected"], "phone_code": "1234", "settings": {}, "calls": {}, "order": [], "requests": [], "catch_up": {"answer": "They agreed on Friday.", "throughSec": 42}, "seq": 0},
        "hey": {"answer": "v=0 fake-answer", "max_seconds": 600, "delay": 0.0, "tools": {}, "tool_delay": 0.0, "sessions": [], "calls": []},
    }
    state[PRODUCT] = product
    dictation = product["dictation"]
    hey = product["hey"]
    phone = product["phone"]

    def allowed(origin):
        return origin is not None and origin in product["origins"]

    async def add_cors(request, response):
        origin = request.headers.get("origin")
        if not allowed(origin) or not request.path.startswith("/v1/"):
            return
        response.headers["access-control-allow-origin"] = origin
        response.headers["access-control-expose-headers"] = "x-nupi-region"
        response.headers["vary"] = "origin"

    app.on_response_prepare.append(add_cors)

    async def preflight(request):
        origin = request.headers.get("origin")
        asked = [h.strip().lower() for h in request.headers.get("access-control-request-headers", "").split(",") if h.strip()]
        product["preflights"].append({
            "method": request.headers.get("access-control-request-method"),
            "path": request.path,
            "origin": origin,
            "headers": asked,
        })
        if not allowed(origin):
            return web.Response(status=403, text="origin not allowed")
        if any(h not in ALLOWED_HEADERS for h in asked):
            return web.Response(status=403, text="header not allowed")
        return web.Response(status=204, headers={
            "access-control-allow-methods": METHODS,
            "access-control-allow-headers": ", ".join(sorted(ALLOWED_HEADERS)),
            "access-control-max-age": "600",
        })

    def who(request):
        """(token, user id) of the request, or a 401 answer."""
        auth = request.headers.get("authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        entry = product["tokens"].get(token) if token else None
        if not entry:
            raise web.HTTPUnauthorized(text=json.dumps({"error": "token refused"}), content_type="application/json")
        return token, entry

    def answer(entry, data, status=200):
        headers = {}
        if entry and entry.get("region"):
            headers["x-nupi-region"] = entry["region"]
        return web.json_response(data, status=status, headers=headers)

    def body_of(request):
        raw = request["body"]
        if not raw:
            return {}
        try:
            value = json.loads(raw)
        except ValueError:
            raise web.HTTPBadRequest(text=json.dumps({"error": "the body is not JSON"}), content_type="application/json")
        return value if isinstance(value, dict) else {}

    def settings_of(user):
        return product["settings"].setdefault(user, {
            "reminder": {"how": "card", "leadMin": 5, "who": "others"},
            "recordingLimitHours": 12,
            "aloud": True,
        })

    async def me(request):
        _, entry = who(request)
        user = entry["user"]
        record = {"id": user, **product["users"].get(user, {})}
        profile = product["profiles"].get(user, {})
        named = profile.get("user")
        return answer(entry, {**settings_of(user), **profile, "user": named or record})

    async def me_notice(request):
        _, entry = who(request)
        profile = product["profiles"].get(entry["user"], {})
        profile.pop("featureNotice", None)
        profile.pop("notice", None)
        return answer(entry, {})

    async def put_setting(request):
        _, entry = who(request)
        body = body_of(request)
        name = request.match_info["name"]
        s = settings_of(entry["user"])
        if name == "reminder":
            s["reminder"] = body
            return answer(entry, {"reminder": body})
        if name == "recording-limit":
            hours = body.get("hours")
            if hours not in (2, 4, 8, 12):
                return answer(entry, {"error": "hours must be 2, 4, 8 or 12"}, 422)
            s["recordingLimitHours"] = hours
            return answer(entry, {"recordingLimitHours": hours})
        if name == "aloud":
            if not isinstance(body.get("aloud"), bool):
                return answer(entry, {"error": "aloud must be true or false"}, 422)
            s["aloud"] = body["aloud"]
            return answer(entry, {"aloud": body["aloud"]})
        raise web.HTTPNotFound()

    def owner_of(rid):
        return product["owners"].get(rid) or product["recordings"].get(rid, {}).get("owner")

    async def list_recordings(request):
        _, entry = who(request)
        mine = [dict(r, id=rid) for rid, r in product["recordings"].items() if r.get("owner") == entry["user"]]
        return answer(entry, {"recordings": mine})

    async def create_recording(request):
        _, entry = who(request)
        body = body_of(request)
        rid = str(body.get("id") or uuid.uuid4())
        if rid in product["deleted"]:
            return answer(entry, {"error": "that meeting was deleted"}, 410)
        if rid in product["recordings"]:
            return answer(entry, {"id": rid, "status": "exists"})
        product["recordings"][rid] = {**body, "owner": entry["user"], "status": "created"}
        product["owners"].setdefault(rid, entry["user"])
        return answer(entry, {"id": rid, "status": "created"}, 201)

    def own_recording(request):
        _, entry = who(request)
        rid = request.match_info["id"]
        rec = product["recordings"].get(rid)
        if rec is None or rec.get("owner") != entry["user"]:
            raise web.HTTPNotFound(text=json.dumps({"error": "no such meeting"}), content_type="application/json")
        return entry, rid, rec

    async def get_recording(request):
        entry, rid, rec = own_recording(request)
        return answer(entry, dict(rec, id=rid))

    async def patch_recording(request):
        entry, rid, rec = own_recording(request)
        rec.update(body_of(request))
        return answer(entry, dict(rec, id=rid))

    async def delete_recording(request):
        entry, rid, _ = own_recording(request)
        del product["recordings"][rid]
        product["deleted"].add(rid)
        return answer(entry, {})

    async def file_transcript(request):
        _, entry = who(request)
        rid = request.match_info["id"]
        if rid in product["deleted"]:
            return answer(entry, {"error": "that meeting was deleted"}, 410)
        entry, rid, rec = own_recording(request)
        body = body_of(request)
        if not isinstance(body.get("text"), str) or body["text"].strip() == "":
            return answer(entry, {"error": "a transcript needs its text"}, 422)
        if "transcript" in rec:
            return answer(entry, {"error": "a text is already filed for this meeting"}, 409)
        rec["transcript"] = {"text": body["text"], "name": body.get("name")}
        return answer(entry, {"status": "filed"})

    async def accounts(request):
        _, entry = who(request)
        user = entry["user"]
        listed = product["accounts"].get(user) or [{"id": user, "kind": "personal", "current": True, "left": False}]
        return answer(entry, {"accounts": listed, "signin": {"id": listed[0]["id"]}})

    async def account_for(request):
        _, entry = who(request)
        return answer(entry, {"account": owner_of(request.match_info["id"])})

    async def usage(request):
        body = body_of(request)
        events = body.get("batch") if isinstance(body.get("batch"), list) else [body]
        product["usage"].extend(events)
        product["usage_posts"].append({
            "contentType": request.headers.get("content-type", ""),
            "key": body.get("api_key"),
            "events": len(events),
            "raw": request["body"].decode("utf-8", "replace"),
        })
        return web.json_response({})

    async def diag(request):
        product["diag"] += 1
        product["diag_bodies"].append(request["body"].decode("utf-8", "replace"))
        return web.json_response({})

    # ---- sign-in by code ----------------------------------------------------

    def refuse(code, error, status=400):
        return web.json_response({"code": code, "error": error}, status=status)

    def new_session(user, email=None, adopted=0):
        token = "tok-" + uuid.uuid4().hex
        product["tokens"][token] = {"user": user, "region": "eu"}
        if email:
            product["users"].setdefault(user, {"name": email.split("@")[0], "email": email})
        record = {"id": user, **product["users"].get(user, {})}
        return {"token": token, "user": record, "adoptedRecordings": adopted}

    async def email_send(request):
        body = body_of(request)
        product["auth"].append({"path": request.path, **body})
        email = body.get("email")
        if not isinstance(email, str) or not re.fullmatch(r"[^@\s]+@[^@\s]+\.[^@\s.]+", email):
            return refuse("email_invalid", "that is not an e-mail address")
        handle = uuid.uuid4().hex
        product["handles"][handle] = {"email": email.lower(), "at": time.time(), "wrong": 0}
        return web.json_response({"handle": handle})

    async def email_check(request):
        body = body_of(request)
        product["auth"].append({"path": request.path, **body})
        handles = [body.get("handle"), *(body.get("earlier") or [])]
        known = [product["handles"][h] for h in handles if isinstance(h, str) and h in product["handles"]]
        live = [k for k in known if time.time() - k["at"] < product["code_ttl"]]
        if not live:
            return refuse("email_code_expired", "the code has expired")
        first = live[0]
        if first["wrong"] >= 5:
            return refuse("email_too_many", "too many tries", 429)
        if body.get("code") != product["code"]:
            first["wrong"] += 1
            return refuse("email_code_wrong", "that code is not right")
        for h in handles:
            product["handles"].pop(h, None)
        email = first["email"]
        return web.json_response(new_session("u-mail-" + email.split("@")[0], email))

    async def join_send(request):
        body = body_of(request)
        product["auth"].append({"path": request.path, **body})
        if body.get("join") not in product["joins"]:
            return refuse("join_gone", "that invitation is gone", 410)
        return web.json_response({})

    async def join_check(request):
        body = body_of(request)
        product["auth"].append({"path": request.path, **body})
        join = product["joins"].get(body.get("join"))
        if join is None:
            return refuse("join_gone", "that invitation is gone", 410)
        if body.get("code") != product["code"]:
            return refuse("join_code_wrong", "that code is not right")
        return web.json_response(new_session(join.get("user") or "u-joined", join.get("email")))

    # ---- identities -------------------------------------------------------

    async def identities(request):
        _, entry = who(request)
        return answer(entry, {"identities": product["identities"].get(entry["user"], [])})

    async def identity_delete(request):
        _, entry = who(request)
        mine = product["identities"].get(entry["user"], [])
        found = [i for i in mine if i.get("id") == request.match_info["id"]]
        if not found:
            return answer(entry, {"error": "no such sign-in method"}, 404)
        if len([i for i in mine if i.get("provider") != "admin"]) <= 1:
            return answer(entry, {"error": "the last way in cannot be removed"}, 409)
        mine.remove(found[0])
        return answer(entry, {})

    async def identity_claim(request):
        _, entry = who(request)
        claim = product["claims"].pop(body_of(request).get("code"), None)
        if claim is None:
            return answer(entry, {"error": "that link has expired", "code": "claim_expired"}, 410)
        if claim.get("elsewhere"):
            return answer(entry, {"error": "already on another account", "code": "linked_elsewhere:" + claim["elsewhere"]}, 409)
        ident = {"id": "id-" + uuid.uuid4().hex[:8], "provider": claim.get("provider", "google"), "created_at": "2026-12-01T00:00:00Z"}
        product["identities"].setdefault(entry["user"], []).append(ident)
        return answer(entry, {"linked": True})

    # ---- account switch ---------------------------------------------------

    def listed_for(user):
        return product["accounts"].get(user) or [{"id": user, "kind": "personal", "current": True, "left": False}]

    async def switch(request):
        _, entry = who(request)
        target = body_of(request).get("account")
        if not any(a.get("id") == target for a in listed_for(entry["user"])):
            return answer(entry, {"error": "not one of your accounts"}, 403)
        if target in product["switch_without_token"]:
            return answer(entry, {"user": {"id": entry["user"], **product["users"].get(entry["user"], {})}})
        made = new_session(target)
        # The new session's list marks the account it opened as current.
        if not product["accounts"].get(target):
            product["accounts"][target] = [dict(a, current=a.get("id") == target) for a in listed_for(entry["user"])]
        return answer(entry, {"token": made["token"], "user": made["user"]})

    async def opened(request):
        _, entry = who(request)
        product["opened"].append({"user": entry["user"], **body_of(request)})
        listed = listed_for(entry["user"])
        return answer(entry, {"accounts": listed, "signin": {"id": listed[0]["id"]}})

    async def product_reset(request):
        for k in ("usage", "usage_posts", "diag_bodies", "auth", "opened", "dictation_keys"):
            product[k].clear()
        product["diag"] = 0
        for k in ("keys", "cleans", "agains", "requests"):
            dictation[k].clear()
        hey["sessions"].clear()
        hey["calls"].clear()
        phone["requests"].clear()
        return web.json_response({})

    async def min_build(request):
        return web.json_response({"builds": {}})

    async def config(request):
        data = json.loads(request["body"] or b"{}")
        for token, entry in (data.get("tokens") or {}).items():
            if entry is None:
                product["tokens"].pop(token, None)
            else:
                product["tokens"][token] = entry
        product["users"].update(data.get("users") or {})
        product["accounts"].update(data.get("accounts") or {})
        product["owners"].update(data.get("owners") or {})
        product["origins"].update(data.get("origins") or [])
        for k in ("profiles", "identities", "claims", "joins"):
            product[k].update(data.get(k) or {})
        product["switch_without_token"].update(data.get("switch_without_token") or [])
        if "dictation_ticket" in data:
            product["dictation_ticket"] = data["dictation_ticket"]
        if "code" in data:
            product["code"] = str(data["code"])
        for k, v in (data.get("dictation") or {}).items():
            if k in ("ticket", "clean", "again_heard"):
                dictation[k] = v
            elif k == "phone":
                for user, rows in v.items():
                    for row in rows:
                        dictation["store"][str(row["id"])] = dict(row, user=user)
        if "code_ttl" in data:
            product["code_ttl"] = float(data["code_ttl"])
        for k, v in (data.get("hey") or {}).items():
            if k in ("answer", "max_seconds", "delay", "tools", "tool_delay"):
                hey[k] = v
        for k, v in (data.get("phone") or {}).items():
            if k in ("steps", "phone_code", "catch_up"):
                phone[k] = v
            elif k == "settings":
                for user, fields in v.items():
                    phone_of(user).update(fields)
            elif k == "calls":
                # Calls seeded as they stand: {USER ID: [call, ...]}.
                for user, calls in v.items():
                    for c in calls:
                        if c["id"] not in phone["calls"]:
                            phone["order"].append(c["id"])
                        phone["calls"][c["id"]] = {"user": user, "step": len(phone["steps"]), **c}
        return web.json_response({"origins": sorted(product["origins"]), "tokens": len(product["tokens"])})

    def dictation_seen(request, user):
        # The raw path as sent: an id reaches the fake only percent-encoded.
        dictation["requests"].append({"method": request.method, "path": request.raw_path, "user": user})

    async def dictation_key(request):
        _, entry = who(request)
        body = body_of(request)
        dictation["keys"].append(body)
        product["dictation_keys"].append({"user": entry["user"], **body})
        if isinstance(product["dictation_ticket"], dict):
            return answer(entry, product["dictation_ticket"])
        port = request.transport.get_extra_info("sockname")[1] if request.transport else 0
        ticket = {
            "engine": "soniox",
            "transcription": "soniox",
            "key": "k-fake-dictation-key",
            "model": "stt-rt-preview",
            "url": f"ws://127.0.0.1:{port}/transcribe-websocket",
            **dictation["ticket"],
        }
        return answer(entry, ticket)

    async def dictation_clean(request):
        _, entry = who(request)
        body = body_of(request)
        dictation["cleans"].append(body)
        if dictation["clean"] is not None:
            return answer(entry, dictation["clean"])
        text = str(body.get("text") or "").strip()
        if text:
            text = text[0].upper() + text[1:]
            if text[-1] not in ".!?":
                text += "."
        return answer(entry, {"text": text, "tripped": None, "off": False})

    async def dictation_put(request):
        _, entry = who(request)
        did = request.match_info["id"]
        dictation_seen(request, entry["user"])
        if did in dictation["deleted"]:
            return answer(entry, {"error": "that dictation was deleted"}, 410)
        body = body_of(request)
        audio = body.get("audio")
        kept = dict(body, audio=len(audio) if isinstance(audio, str) else None, user=entry["user"])
        dictation["store"][did] = kept
        return answer(entry, {"id": did, "audio": isinstance(audio, str) and audio != ""})

    async def dictation_delete(request):
        _, entry = who(request)
        did = request.match_info["id"]
        dictation_seen(request, entry["user"])
        dictation["store"].pop(did, None)
        dictation["deleted"].add(did)
        return web.Response(status=204)

    async def dictation_again(request):
        _, entry = who(request)
        did = request.match_info["id"]
        dictation_seen(request, entry["user"])
        dictation["agains"].append(did)
        if did in dictation["deleted"]:
            return answer(entry, {"error": "that dictation was deleted"}, 410)
        kept = dictation["store"].get(did)
        if kept is None or kept.get("user") != entry["user"]:
            return answer(entry, {"error": "no such dictation"}, 404)
        if not kept.get("audio"):
            return answer(entry, {"code": "no_audio", "error": "that dictation has no sound"}, 409)
        again = {"heard": dictation["again_heard"]}
        kept["again"] = again
        return answer(entry, {"dictation": dict(kept), "language": kept.get("language") or "en", "engine": "again"})

    async def dictation_list(request):
        _, entry = who(request)
        dictation_seen(request, entry["user"])
        try:
            limit = int(request.query.get("limit", "100"))
        except ValueError:
            return answer(entry, {"error": "limit must be a number"}, 400)
        if not 1 <= limit <= 100:
            return answer(entry, {"error": "limit must be 1 to 100"}, 400)
        mine = [dict(v, id=k) for k, v in dictation["store"].items() if v.get("user") == entry["user"]]
        mine.sort(key=lambda d: (str(d.get("saidAt") or ""), d["id"]), reverse=True)
        rows = mine
        before = request.query.get("before")
        if before is not None:
            at = next((i for i, d in enumerate(mine) if d["id"] == before), None)
            rows = mine[at + 1:] if at is not None else []
        return answer(entry, {"dictations": rows[:limit], "total": len(mine)})

    def dictation_settings_of(user):
        return dictation["settings"].setdefault(user, {"words": [], "styles": []})

    async def dictation_settings(request):
        _, entry = who(request)
        s = dictation_settings_of(entry["user"])
        if request.method == "GET":
            return answer(entry, s)
        body = body_of(request)
        word = body.get("addWord")
        added = None
        if isinstance(word, dict):
            known = any(w.get("heard") == word.get("heard") and w.get("written") == word.get("written") for w in s["words"])
            added = not known
            if added:
                s["words"].append({"heard": word.get("heard"), "written": word.get("written"), "learned": bool(word.get("learned"))})
        for k, v in body.items():
            if k not in ("addWord", "from"):
                s[k] = v
        return answer(entry, dict(s, added=added) if added is not None else s)

    async def dictation_device(request):
        _, entry = who(request)
        d = dictation["device"].setdefault(entry["user"], {})
        if request.method == "PUT":
            d.update(body_of(request))
        return answer(entry, d)

    async def hey_session(request):
        _, entry = who(request)
        body = body_of(request)
        if not isinstance(body.get("sdp"), str) or not body["sdp"]:
            return answer(entry, {"code": "no_offer", "error": "the session needs an SDP offer"}, 400)
        hey["sessions"].append({"user": entry["user"], **body})
        if hey["delay"]:
            await asyncio.sleep(float(hey["delay"]))
        return answer(entry, {"sdp": hey["answer"], "maxSeconds": hey["max_seconds"]})

    async def hey_tool(request):
        _, entry = who(request)
        body = body_of(request)
        hey["calls"].append({"user": entry["user"], **body})
        if hey["tool_delay"]:
            await asyncio.sleep(float(hey["tool_delay"]))
        name = str(body.get("name") or "")
        scripted = hey["tools"].get(name)
        if isinstance(scripted, dict) and "repeat" in scripted:
            # A result of the given size: {"repeat": text, "times": n}.
            return answer(entry, {"ok": True, "output": str(scripted["repeat"]) * int(scripted.get("times", 1))})
        if scripted is not None:
            return answer(entry, scripted)
        return answer(entry, {"ok": True, "done": name})

    ACTIVE = {"ringing_you", "ringing_them", "connected", "ringing"}

    def phone_of(user):
        return phone["settings"].setdefault(user, {
            "number": "+15550100200", "own": None, "mobile": None, "shows": "nupi", "announce": True,
            "callsVia": "phone", "promptDismissed": False, "proofPending": None, "settingUp": False,
            "recorder": None, "recorderCard": None,
        })

    def phone_seen(request, user, body=None):
        phone["requests"].append({"method": request.method, "path": request.path, "user": user, "body": body})

    def public(c):
        return {k: v for k, v in c.items() if k not in ("user", "step")}

    def own_call(request):
        _, entry = who(request)
        c = phone["calls"].get(request.match_info["id"])
        return entry, (c if c is not None and c["user"] == entry["user"] else None)

    async def calls_place(request):
        _, entry = who(request)
        body = body_of(request)
        phone_seen(request, entry["user"], body)
        to = str(body.get("to") or "")
        if sum(ch.isdigit() for ch in to) < 7:
            return answer(entry, {"code": "number_invalid", "error": "that is not a phone number"}, 400)
        phone["seq"] += 1
        cid = f"call-{phone['seq']}"
        settings = phone_of(entry["user"])
        c = {
            "user": entry["user"], "step": 0, "id": cid, "status": phone["steps"][0] if phone["steps"] else "ringing_you",
            "to": to, "name": body.get("name"), "createdAt": iso_now(), "connectedAt": None, "talkSec": None,
            "meetingId": None, "error": None, "from": settings["own"] or settings["number"],
            "shows": settings["shows"], "fellBack": None, "ring": body.get("ring"), "catchUpId": None,
        }
        phone["calls"][cid] = c
        phone["order"].append(cid)
        return answer(entry, {"call": public(c)})

    async def calls_list(request):
        _, entry = who(request)
        phone_seen(request, entry["user"])
        mine = [public(phone["calls"][i]) for i in reversed(phone["order"]) if phone["calls"][i]["user"] == entry["user"]]
        return answer(entry, {"calls": mine})

    async def call_read(request):
        entry, c = own_call(request)
        if c is None:
            return answer(entry, {"code": "no_call", "error": "no such call"}, 404)
        phone_seen(request, entry["user"])
        # Every read moves an active call one step along the script.
        if c["status"] in ACTIVE and c["step"] + 1 < len(phone["steps"]):
            c["step"] += 1
            c["status"] = phone["steps"][c["step"]]
            if c["status"] == "connected" and c["connectedAt"] is None:
                c["connectedAt"] = iso_now()
                c["catchUpId"] = f"rec-{c['id']}"
        return answer(entry, {"call": public(c)})

    async def call_hang_up(request):
        entry, c = own_call(request)
        if c is None:
            return answer(entry, {"code": "no_call", "error": "no such call"}, 404)
        phone_seen(request, entry["user"])
        if c["status"] in ACTIVE:
            c["status"] = "ended" if c["connectedAt"] else "cancelled"
        return answer(entry, {"call": public(c)})

    async def call_decline(request):
        entry, c = own_call(request)
        if c is None:
            return answer(entry, {"code": "no_call", "error": "no such call"}, 404)
        phone_seen(request, entry["user"])
        if c["status"] in ACTIVE:
            c["status"] = "declined"
        return answer(entry, {"call": public(c)})

    async def me_phone(request):
        _, entry = who(request)
        s = phone_of(entry["user"])
        if request.method == "PUT":
            body = body_of(request)
            phone_seen(request, entry["user"], body)
            for k in ("callsVia", "shows", "announce"):
                if k in body:
                    s[k] = body[k]
            if body.get("dismissPrompt") is True:
                s["promptDismissed"] = True
        return answer(entry, s)

    async def phone_proof(request):
        _, entry = who(request)
        body = body_of(request)
        phone_seen(request, entry["user"], body)
        number = str(body.get("number") or "")
        if sum(ch.isdigit() for ch in number) < 7:
            return answer(entry, {"code": "number_invalid", "error": "that is not a phone number"}, 400)
        s = phone_of(entry["user"])
        s["proofPending"] = number
        return answer(entry, s)

    async def phone_proof_code(request):
        _, entry = who(request)
        body = body_of(request)
        phone_seen(request, entry["user"], body)
        s = phone_of(entry["user"])
        if not s["proofPending"]:
            return answer(entry, {"code": "no_proof", "error": "no number is waiting for a code"}, 409)
        if str(body.get("code") or "") != str(phone["phone_code"]):
            return answer(entry, {"code": "code_wrong", "error": "that code is not right"}, 400)
        s["own"], s["proofPending"], s["shows"] = s["proofPending"], None, "own"
        return answer(entry, s)

    async def phone_login(request):
        _, entry = who(request)
        phone_seen(request, entry["user"])
        return answer(entry, {"token": f"line-{entry['user']}", "expiresAt": iso_after(3600)})

    async def catch_up(request):
        _, entry = who(request)
        body = body_of(request)
        phone_seen(request, entry["user"], body)
        if not str(body.get("question") or "").strip():
            return answer(entry, {"code": "no_question", "error": "ask a question"}, 400)
        return answer(entry, phone["catch_up"])

    def dump():
        return {
            "recordings": product["recordings"],
            "usage": product["usage"],
            "diag": product["diag"],
            "usage_posts": product["usage_posts"],
            "diag_bodies": product["diag_bodies"],
            "auth": product["auth"],
            "opened": product["opened"],
            "preflights": product["preflights"],
            "settings": product["settings"],
            "dictation": {
                "keys": dictation["keys"],
                "cleans": dictation["cleans"],
                "store": dictation["store"],
                "deleted": sorted(dictation["deleted"]),
                "agains": dictation["agains"],
                "requests": dictation["requests"],
                "settings": dictation["settings"],
                "device": dictation["device"],
            },
            "dictation_keys": product["dictation_keys"],
            "hey": {"sessions": hey["sessions"], "calls": hey["calls"]},
            "phone": {
                "calls": {i: phone["calls"][i] for i in phone["order"]},
                "phone_requests": phone["requests"],
                "settings": phone["settings"],
            },
        }

    state["dumpers"][PRODUCT] = dump

    r = app.router
    r.add_post("/__fake/product/config", config)
    r.add_post("/__fake/product/reset", product_reset)
    r.add_route("OPTIONS", "/v1/{tail:.*}", preflight)
    r.add_get("/v1/me", me)
    r.add_put("/v1/me/{name:reminder|recording-limit|aloud}", put_setting)
    r.add_get("/v1/recordings", list_recordings)
    r.add_post("/v1/recordings", create_recording)
    r.add_get("/v1/recordings/{id}", get_recording)
    r.add_patch("/v1/recordings/{id}", patch_recording)
    r.add_delete("/v1/recordings/{id}", delete_recording)
    r.add_post("/v1/recordings/{id}/transcript", file_transcript)
    r.add_get("/v1/accounts", accounts)
    r.add_get("/v1/accounts/for/{id}", account_for)
    r.add_post("/v1/usage", usage)
    r.add_post("/v1/diag", diag)
    r.add_get("/v1/min-build", min_build)
    r.add_post("/v1/me/notice", me_notice)
    r.add_post("/v1/auth/email/send", email_send)
    r.add_post("/v1/auth/email", email_check)
    r.add_post("/v1/auth/join/send", join_send)
    r.add_post("/v1/auth/join", join_check)
    r.add_get("/v1/identities", identities)
    r.add_delete("/v1/identities/{id}", identity_delete)
    r.add_post("/v1/identities/claim", identity_claim)
    r.add_post("/v1/accounts/switch", switch)
    r.add_post("/v1/accounts/opened", opened)
    r.add_post("/v1/dictation/key", dictation_key)
    r.add_post("/v1/dictation/clean", dictation_clean)
    r.add_post("/v1/hey-nupi/session", hey_session)
    r.add_post("/v1/hey-nupi/tool", hey_tool)
    r.add_post("/v1/calls", calls_place)
    r.add_get("/v1/calls", calls_list)
    r.add_get("/v1/calls/{id}", call_read)
    r.add_delete("/v1/calls/{id}", call_hang_up)
    r.add_post("/v1/calls/{id}/decline", call_decline)
    r.add_route("GET", "/v1/me/phone", me_phone)
    r.add_put("/v1/me/phone", me_phone)
    r.add_post("/v1/me/phone/proof", phone_proof)
    r.add_post("/v1/me/phone/proof/code", phone_proof_code)
    r.add_post("/v1/me/phone/login", phone_login)
    r.add_post("/v1/recordings/{id}/catch-up", catch_up)
    r.add_route("GET", "/v1/dictations", dictation_list)
    r.add_put("/v1/dictations/{id}", dictation_put)
    r.add_delete("/v1/dictations/{id}", dictation_delete)
    r.add_post("/v1/dictations/{id}/again", dictation_again)
    r.add_route("GET", "/v1/me/dictation/settings", dictation_settings)
    r.add_put("/v1/me/dictation/settings", dictation_settings)
    r.add_route("GET", "/v1/me/dictation/device", dictation_device)
    r.add_put("/v1/me/dictation/device", dictation_device)
