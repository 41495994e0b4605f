"""Authorization server and account doors of the fake, for the browser trips.

Load after the product routes, whose tokens it adds to:
    --routes product,oauth

GET  /oauth/authorize   checks the seven query pairs in order (client_id
     "nupi-desktop", redirect_uri http://127.0.0.1:53170-53174/callback,
     response_type "code", a 43-character S256 code_challenge,
     code_challenge_method "S256", state, provider) and answers 302 to the
     redirect with code and state, or with the scripted authorize query.
     A failed check answers 400 with the reason as text.
POST /oauth/token       checks the form fields in order (grant_type, code,
     code_verifier, client_id, redirect_uri, device_name), the verifier
     against the challenge, a single-use code and the same redirect; mints a
     token GET /v1/me knows: {"access_token": ..., "token_type": "Bearer"}.
     A failed check answers 400 {"error": "invalid_grant", "error_description"}.
POST on the door paths (/v1/me/summary-hook/slack, /v1/teams/connect,
     /v1/mailbox/connect, /v1/calendars/connect, /v1/identities) with a
     known bearer token answers {"url": <fake page>}; the page 302s to the
     body's redirect_uri with "code=door-code" (and the body's state when it
     had one) or the scripted door query.

Control:
  POST /__fake/oauth/config {"authorize_query": TEXT or null,
                             "door_query": TEXT or null}
       "{state}" and "{code}" in a scripted query are filled in.
State summary (key "oauth"): authorize (each check: ok, why, pairs),
exchanges (ok, why, device_name, pkce), doors (path and the raw body text),
last_code (the code the last authorize minted).
Faults of any of these paths go through the common /__fake/script.
"""

import base64
import hashlib
import json
import re
import urllib.parse
import uuid

from aiohttp import web

OAUTH = "oauth"
CLIENT_ID = "nupi-desktop"
REDIRECT = re.compile(r"^http://127\.0\.0\.1:5317[0-4]/callback$")
AUTHORIZE_KEYS = ["client_id", "redirect_uri", "response_type", "code_challenge",
                  "code_challenge_method", "state", "provider"]
TOKEN_KEYS = ["grant_type", "code", "code_verifier", "client_id", "redirect_uri", "device_name"]
DOORS = ["/v1/me/summary-hook/slack", "/v1/teams/connect", "/v1/mailbox/connect",
         "/v1/calendars/connect", "/v1/identities"]
B64URL = re.compile(r"^[A-Za-z0-9_-]+$")


def challenge_of(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).decode("ascii").rstrip("=")


def found(location):
    # Written as given: a scripted query must reach the listener byte for byte.
    return web.Response(status=302, headers={"Location": location})


def setup(app, state, args):
    oauth = {"codes": {}, "authorize": [], "exchanges": [], "doors": [],
             "authorize_query": None, "door_query": None, "last_code": None}
    state[OAUTH] = oauth
    state["dumpers"][OAUTH] = lambda: {k: oauth[k] for k in ("authorize", "exchanges", "doors", "last_code")}

    def fill(template, st, code):
        return template.replace("{state}", st or "").replace("{code}", code)

    async def authorize(request):
        pairs = urllib.parse.parse_qsl(request.query_string, keep_blank_values=True)
        keys = [k for k, _ in pairs]
        values = dict(pairs)
        why = None
        if keys != AUTHORIZE_KEYS:
            why = f"query keys {keys}"
        elif values["client_id"] != CLIENT_ID:
            why = "client_id"
        elif not REDIRECT.match(values["redirect_uri"]):
            why = "redirect_uri"
        elif values["response_type"] != "code":
            why = "response_type"
        elif values["code_challenge_method"] != "S256":
            why = "code_challenge_method"
        elif len(values["code_challenge"]) != 43 or not B64URL.match(values["code_challenge"]):
            why = "code_challenge"
        elif len(values["state"]) != 22 or not B64URL.match(values["state"]):
            why = "state"
        oauth["authorize"].append({"ok": why is None, "why": why, "pairs": pairs})
        if why:
            return web.Response(status=400, text=why)
        code = "code-" + uuid.uuid4().hex
        oauth["codes"][code] = {"challenge": values["code_challenge"], "redirect": values["redirect_uri"]}
        oauth["last_code"] = code
        query = oauth["authorize_query"]
        if query is None:
            query = "code={code}&state={state}"
        return found(values["redirect_uri"] + "?" + fill(query, values["state"], code))

    async def token(request):
        if request.headers.get("content-type", "").split(";")[0].strip() != "application/x-www-form-urlencoded":
            return refuse("content type", None)
        pairs = urllib.parse.parse_qsl(request["body"].decode("utf-8", "replace"), keep_blank_values=True)
        keys = [k for k, _ in pairs]
        values = dict(pairs)
        if keys != TOKEN_KEYS:
            return refuse(f"form keys {keys}", None)
        if values["grant_type"] != "authorization_code" or values["client_id"] != CLIENT_ID:
            return refuse("grant_type or client_id", values)
        made = oauth["codes"].pop(values["code"], None)
        if made is None:
            return refuse("unknown or used code", values)
        if challenge_of(values["code_verifier"]) != made["challenge"]:
            return refuse("code_verifier", values)
        if values["redirect_uri"] != made["redirect"]:
            return refuse("redirect_uri", values)
        minted = "tok-oauth-" + uuid.uuid4().hex
        state["product"]["tokens"][minted] = {"user": "u-me", "region": "eu"}
        oauth["exchanges"].append({"ok": True, "why": None, "device_name": values["device_name"], "pkce": True,
                                   "redirect": values["redirect_uri"]})
        return web.json_response({"access_token": minted, "token_type": "Bearer"})

    def refuse(why, values):
        oauth["exchanges"].append({"ok": False, "why": why,
                                   "device_name": (values or {}).get("device_name"), "pkce": False})
        return web.json_response({"error": "invalid_grant", "error_description": why}, status=400)

    async def door(request):
        auth = request.headers.get("authorization", "")
        known = auth.startswith("Bearer ") and auth[len("Bearer "):] in state["product"]["tokens"]
        text = request["body"].decode("utf-8", "replace")
        oauth["doors"].append({"path": request.path, "body": text, "known": known})
        if not known:
            return web.json_response({"error": "token refused"}, status=401)
        body = json.loads(text or "{}")
        page = urllib.parse.urlencode({"to": body.get("redirect_uri", ""), "state": body.get("state") or ""})
        return web.json_response({"url": f"{request.scheme}://{request.host}/__fake/oauth/door?{page}"})

    async def door_page(request):
        to = request.query.get("to", "")
        st = request.query.get("state") or None
        query = oauth["door_query"]
        if query is None:
            query = "code={code}&state={state}" if st else "code={code}"
        return found(to + "?" + fill(query, st, "door-code"))

    async def config(request):
        data = json.loads(request["body"] or b"{}")
        for k in ("authorize_query", "door_query"):
            if k in data:
                oauth[k] = data[k]
        return web.json_response({})

    r = app.router
    r.add_get("/oauth/authorize", authorize)
    r.add_post("/oauth/token", token)
    for path in DOORS:
        r.add_post(path, door)
    r.add_get("/__fake/oauth/door", door_page)
    r.add_post("/__fake/oauth/config", config)
