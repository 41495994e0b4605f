"""Notes service routes of the fake: uploads, multipart, joins, live chunks,
attachments. Everything lives under /v1/recordings/{id}/.

Every request there must carry "authorization: Bearer <token>" with the
token of --notes-token (default "fake-notes-token") or one that
state["notes_tokens"](token, recording id) accepts; a missing or other one
is answered 401 "missing or wrong token". A multipart part or complete must
name the recording its upload was begun for, else 404.

Extra control:
  POST /__fake/notes/config  merges settings:
    partSize (8 MiB), singleLimit (none: a larger single PUT gets 413),
    have + haveFrom (parts the next begin reports as held; their bytes are
    copied from the haveFrom file, zeros without one), receivedBytes (the
    next video begin reports it), max (chunk size limit of the ask),
    answer (the ask's "answer" object), status (what a finished upload
    answers as its "status", default "uploaded").
  GET /__fake/notes/bytes/{id}  the bytes the recording's audio arrived as
    (its single upload, multipart or joined live chunks), else 404.
State summary (GET /__fake/state, key "notes"): objects (id/piece → size,
sha256, mime, query), uploads, joins, chunks (id → stream → index → size),
chunkJoins (id → query, mime, streams with size and sha256), attachments.
"""

import hashlib
import json

from aiohttp import web

NOTES = "notes"
DEFAULT_TOKEN = "fake-notes-token"


def add_arguments(parser):
    parser.add_argument("--notes-token", default=DEFAULT_TOKEN,
                        help="the account token the notes routes accept")


def raw_query(request):
    """The query as sent, still percent-encoded."""
    return request.rel_url.raw_query_string


def sha(data):
    return hashlib.sha256(data).hexdigest()


def setup(app, state, args):
    notes = {
        "config": {"partSize": 8 * 1024 * 1024},
        "objects": {},
        "uploads": {},
        "next_upload": 0,
        "joins": [],
        "chunks": {},
        "chunk_joins": {},
        "attachments": {},
        "replaced": 0,
        "bytes": {},
    }
    state[NOTES] = notes

    want = "Bearer " + args.notes_token

    def token_ok(auth, rid):
        if auth == want:
            return True
        # Another plug-in may name further accepted tokens (the demo's
        # sessions, each for its own account's recordings).
        more = state.get("notes_tokens")
        return more is not None and auth is not None and auth.startswith("Bearer ") and more(auth[len("Bearer "):], rid)

    def authorized(handler):
        async def checked(request):
            # The answer never repeats what was sent.
            if not token_ok(request.headers.get("authorization"), request.match_info.get("id")):
                return web.Response(status=401, text="missing or wrong token")
            return await handler(request)
        return checked

    def upload_of(request):
        """The open upload named by the query, when it belongs to this path's recording."""
        up = notes["uploads"].get(request.query.get("uploadId"))
        if up is None or up["recordingId"] != request.match_info["id"]:
            return None
        return up

    def store(rid, piece, blocks, mime, query):
        notes["bytes"][f"{rid}/{piece}"] = b"".join(blocks)
        # The hash is taken when the state is asked for, off the upload's path.
        notes["objects"][f"{rid}/{piece}"] = {
            "size": sum(len(b) for b in blocks), "blocks": blocks, "mime": mime, "query": query}

    def settled(obj):
        if "blocks" in obj:
            digest = hashlib.sha256()
            for b in obj.pop("blocks"):
                digest.update(b)
            obj["sha256"] = digest.hexdigest()
        return obj

    def finished():
        return notes["config"].get("status", "uploaded")

    async def config(request):
        notes["config"].update(json.loads(request["body"] or b"{}"))
        return web.json_response(notes["config"])

    async def single(request):
        rid = request.match_info["id"]
        data = request["body"]
        limit = notes["config"].get("singleLimit")
        if limit is not None and len(data) > limit:
            return web.Response(status=413, text="too large for one request")
        piece = int(request.query.get("piece", "0"))
        store(rid, piece, [data], request.headers.get("content-type"), raw_query(request))
        return web.json_response({"status": finished()})

    async def begin(request):
        rid = request.match_info["id"]
        plan = json.loads(request["body"])
        total = int(plan["totalBytes"])
        cfg = notes["config"]
        size = int(cfg["partSize"])
        parts = max(1, -(-total // size))
        notes["next_upload"] += 1
        uid = f"up {notes['next_upload']}/x"  # needs encoding in a query
        have = [int(n) for n in cfg.pop("have", [])]
        source = cfg.pop("haveFrom", None)
        held = {}
        for n in have:
            start = (n - 1) * size
            length = max(0, min(size, total - start))
            if source:
                with open(source, "rb") as f:
                    f.seek(start)
                    held[n] = f.read(length)
            else:
                held[n] = bytes(length)
        notes["uploads"][uid] = {
            "recordingId": rid, "piece": int(request.query.get("piece", "0")),
            "partSize": size, "totalParts": parts, "totalBytes": total,
            "mime": plan.get("mime"), "resumeVideo": plan.get("resumeVideo"),
            "parts": held, "sent": [], "done": False}
        answer = {"uploadId": uid, "partSize": size, "totalParts": parts, "have": have}
        if plan.get("resumeVideo") and "receivedBytes" in cfg:
            answer["receivedBytes"] = cfg.pop("receivedBytes")
        return web.json_response(answer)

    async def part(request):
        up = upload_of(request)
        if up is None or up["done"]:
            return web.Response(status=404, text="no such upload")
        n = int(request.match_info["n"])
        if n < 1 or n > up["totalParts"]:
            return web.Response(status=400, text="no such part")
        want = min(up["partSize"], up["totalBytes"] - (n - 1) * up["partSize"])
        data = request["body"]
        if len(data) != want:
            return web.Response(status=400, text=f"part {n} must be {want} bytes")
        up["parts"][n] = data
        up["sent"].append(n)
        return web.json_response({"part": n})

    async def complete(request):
        up = upload_of(request)
        if up is None:
            return web.Response(status=404, text="no such upload")
        missing = [n for n in range(1, up["totalParts"] + 1) if n not in up["parts"]]
        if missing:
            return web.Response(status=409, text=f"parts missing: {missing}")
        blocks = [up["parts"][n] for n in range(1, up["totalParts"] + 1)]
        up["done"] = True
        up["parts"] = {n: len(b) for n, b in up["parts"].items()}
        query = "&".join(p for p in raw_query(request).split("&") if not p.startswith("uploadId="))
        store(up["recordingId"], up["piece"], blocks, up["mime"], query)
        return web.json_response({"status": finished()})

    async def pieces(request):
        rid = request.match_info["id"]
        count = int(json.loads(request["body"])["count"])
        missing = [k for k in range(1, count + 1) if f"{rid}/{k}" not in notes["objects"]]
        if missing:
            return web.Response(status=409, text=f"pieces missing: {missing}")
        notes["joins"].append({"recordingId": rid, "count": count, "query": raw_query(request)})
        return web.json_response({"status": "joined"})

    def held_of(rid):
        out = []
        for stream, chunks in sorted(notes["chunks"].get(rid, {}).items()):
            lens, reach, k = [], 0, 1
            while k in chunks:
                lens.append(len(chunks[k]))
                reach += len(chunks[k])
                k += 1
            out.append({"stream": stream, "chunks": lens, "reach": reach})
        return out

    async def ask(request):
        rid = request.match_info["id"]
        answer = {"held": held_of(rid), "max": notes["config"].get("max", 0)}
        if "answer" in notes["config"]:
            answer["answer"] = notes["config"]["answer"]
        return web.json_response(answer)

    async def chunk(request):
        rid = request.match_info["id"]
        stream = int(request.match_info["stream"])
        index = int(request.match_info["index"])
        chunks = notes["chunks"].setdefault(rid, {}).setdefault(stream, {})
        if index < 1 or index > len(chunks) + 1:
            return web.Response(status=409, text=f"chunk {index} leaves a gap")
        if index in chunks:
            notes["replaced"] += 1
        chunks[index] = request["body"]
        return web.json_response({"stream": stream, "index": index})

    async def drop(request):
        rid = request.match_info["id"]
        if rid not in notes["chunks"]:
            return web.Response(status=404, text="no chunks")
        del notes["chunks"][rid]
        return web.Response(status=204)

    async def join_chunks(request):
        rid = request.match_info["id"]
        body = json.loads(request["body"])
        have = notes["chunks"].get(rid, {})
        streams = []
        for entry in body["streams"]:
            chunks = have.get(entry["stream"], {})
            data = b"".join(chunks[k] for k in sorted(chunks))
            if len(body["streams"]) == 1:
                notes["bytes"][f"{rid}/0"] = data
            if len(data) != entry["bytes"]:
                return web.Response(status=409, text=f"stretch {entry['stream']} holds {len(data)} bytes")
            streams.append({"stream": entry["stream"], "size": len(data), "sha256": sha(data)})
        # Several stretches become the pieces 1…n that a pieces join then joins.
        if len(streams) > 1:
            for k, entry in enumerate(streams, start=1):
                notes["objects"][f"{rid}/{k}"] = {"size": entry["size"], "sha256": entry["sha256"],
                                                 "mime": body.get("mime"), "query": "stretch"}
        notes["chunk_joins"][rid] = {"query": raw_query(request), "mime": body.get("mime"),
                                     "streams": streams}
        return web.json_response({"status": finished()})

    async def attachment(request):
        key = f"{request.match_info['id']}/{request.match_info['aid']}"
        data = request["body"]
        notes["attachments"][key] = {
            "headers": [[k, v] for k, v in request.headers.items()],
            "size": len(data), "sha256": sha(data)}
        return web.json_response({"ok": True}, status=201)

    def dump():
        uploads = {}
        for uid, up in notes["uploads"].items():
            uploads[uid] = {k: v for k, v in up.items() if k != "parts"}
            uploads[uid]["held"] = sorted(up["parts"])
        chunks = {rid: {str(s): {str(i): len(b) for i, b in c.items()} for s, c in streams.items()}
                  for rid, streams in notes["chunks"].items()}
        objects = {k: settled(v) for k, v in notes["objects"].items()}
        return {"objects": objects, "uploads": uploads, "joins": notes["joins"],
                "chunks": chunks, "chunkJoins": notes["chunk_joins"],
                "attachments": notes["attachments"], "replaced": notes["replaced"]}

    state["dumpers"][NOTES] = dump
    r = app.router
    async def audio_bytes(request):
        data = notes["bytes"].get(request.match_info["id"] + "/0")
        if data is None:
            return web.Response(status=404, text="no audio")
        return web.Response(body=data, content_type="audio/ogg")

    r.add_post("/__fake/notes/config", config)
    r.add_get("/__fake/notes/bytes/{id}", audio_bytes)
    base = "/v1/recordings/{id}"
    for method, path, handler in [
            ("PUT", "/audio", single),
            ("POST", "/audio/multipart", begin),
            ("POST", "/audio/multipart/complete", complete),
            ("PUT", "/audio/multipart/{n:\\d+}", part),
            ("POST", "/audio/pieces", pieces),
            ("POST", "/audio/chunks", ask),
            ("DELETE", "/audio/chunks", drop),
            ("POST", "/audio/chunks/join", join_chunks),
            ("PUT", "/audio/chunks/{stream:\\d+}/{index:\\d+}", chunk),
            ("PUT", "/attachments/{aid}", attachment)]:
        r.add_route(method, base + path, authorized(handler))
