"""The demo account of `make run`'s stand-in: load last, after the product,
notes and oauth routes (and the screen routes, when loaded):

    --routes notes,product,oauth,screen,live,demo

Seeds the product routes with one demo sign-in (the user every browser-trip
sign-in of the oauth routes lands on) that reaches two accounts, its
personal one and a company account, and a few finished meetings with
summaries and transcripts, dated relative to the stand-in's start so the
list shows today, yesterday and an older day (the company account has one
of its own); with the screen routes also the people met in them and a
question script. The notes routes then take every session token the
product routes know, each for its own account's recordings only: a
meeting recorded after signing in uploads with that session's token, and
a token of another account is refused (and listed under "refused").

With --demo-keep DIR the sessions made by signing in are kept in
DIR/sessions.json, so the app stays signed in across starts of the stand-in.

No routes of its own; GET /__fake/state has the demo's user under "demo".
"""

import datetime
import json
import os

DEMO = "demo"
USER = "u-me"
COMPANY = "u-demo-company"


def meetings(now):
    def iso(t):
        return t.astimezone(datetime.timezone.utc).isoformat(timespec="seconds").replace("+00:00", "Z")

    def at(days, hour, minute):
        return iso((now - datetime.timedelta(days=days)).replace(hour=hour, minute=minute, second=0, microsecond=0))

    # Today's meeting ended a little while ago, whatever the hour.
    earlier = iso((now - datetime.timedelta(minutes=45 + 31)).replace(second=0, microsecond=0))

    return {
        "demo-weekly": {
            "title": "Weekly product sync",
            "startedAt": earlier,
            "durationSec": 1860,
            "status": "done",
            "audioBytes": 2_400_000,
            "speakers": ["Ada", "Grace"],
            "speakerNames": {"speaker_0": "Ada", "speaker_1": "Grace"},
            "summary": (
                "## Decisions\n"
                "- Ship the offline notes to everyone on Monday [04:12]\n"
                "- Keep the old export for one more release [12:40]\n\n"
                "## Next steps\n"
                "- **Ada** writes the release note\n"
                "- **Grace** checks the crash reports [25:03]\n"),
            "transcript": (
                "speaker_0: Good morning. Shall we start with the offline notes?\n\n"
                "speaker_1: Yes. The last test round found nothing new, so I would ship on Monday.\n\n"
                "speaker_0: Agreed. And the old export stays for one more release."),
        },
        "demo-interview": {
            "title": "Interview: support lead",
            "startedAt": at(1, 15, 0),
            "durationSec": 2700,
            "status": "done",
            "audioBytes": 3_100_000,
            "speakers": ["Ada", "Linus"],
            "speakerNames": {"speaker_0": "Ada", "speaker_1": "Linus"},
            "summary": (
                "Linus has led a support team of six for three years [02:10].\n\n"
                "**Strengths**\n"
                "- Calm with difficult customers\n"
                "- Writes clear help pages [18:45]\n"),
            "transcript": (
                "speaker_0: Tell me about your current team.\n\n"
                "speaker_1: We are six people, spread over two time zones."),
        },
        "demo-planning": {
            "title": "Quarter planning",
            "startedAt": at(9, 11, 0),
            "durationSec": 3480,
            "status": "done",
            "audioBytes": 4_000_000,
            "speakers": [],
            "speakerNames": {},
            "summary": "- Three goals for the quarter [01:00]\n- Hiring: one designer [40:20]\n",
            "transcript": "speaker_0: Let us go through the goals one by one.",
        },
    }


def people():
    return [
        {"id": "p-ada", "name": "Ada", "email": "ada@nupi.example", "meetings": 2,
         "topics": ["release", "hiring"], "meetingIds": ["demo-weekly", "demo-interview"]},
        {"id": "p-grace", "name": "Grace", "email": "grace@nupi.example", "meetings": 1,
         "topics": ["crash reports"], "meetingIds": ["demo-weekly"]},
        {"id": "p-linus", "name": "Linus", "email": None, "meetings": 1,
         "topics": ["support"], "meetingIds": ["demo-interview"]},
    ]


def add_arguments(parser):
    parser.add_argument("--demo-keep", help="folder where the demo's sign-in sessions are kept")


class KeptTokens(dict):
    """The product routes' token table, written to a file at every change."""

    def __init__(self, path, *a):
        super().__init__(*a)
        self.path = path

    def save(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(dict(self), f)
        os.chmod(tmp, 0o600)
        os.replace(tmp, self.path)

    def __setitem__(self, k, v):
        super().__setitem__(k, v)
        self.save()

    def pop(self, *a):
        out = super().pop(*a)
        self.save()
        return out


def kept_tokens(folder, tokens):
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, "sessions.json")
    kept = KeptTokens(path, tokens)
    try:
        with open(path, encoding="utf-8") as f:
            dict.update(kept, json.load(f))
    except (OSError, ValueError):
        pass
    return kept


def setup(app, state, args):
    product = state.get("product")
    if product is None:
        raise SystemExit("the demo routes need the product routes loaded before them")
    now = datetime.datetime.now().astimezone()
    product["users"][USER] = {"name": "Demo User", "email": "demo@nupi.example"}
    product["users"][COMPANY] = {"name": "Demo Company", "email": "demo@company.example"}
    product["accounts"][USER] = [
        {"id": USER, "kind": "personal", "current": True, "left": False, "name": "Demo User"},
        {"id": COMPANY, "kind": "company", "current": False, "left": False, "name": "Demo Company"},
    ]
    for rid, rec in meetings(now).items():
        product["recordings"][rid] = {**rec, "owner": USER}
        product["owners"][rid] = USER
    product["recordings"]["demo-company-review"] = {
        "title": "Company quarterly review", "startedAt": meetings(now)["demo-interview"]["startedAt"],
        "durationSec": 2400, "status": "done", "audioBytes": 2_900_000, "speakers": [], "speakerNames": {},
        "summary": "- Budget for the next quarter agreed [05:30]\n", "transcript": "speaker_0: The numbers first.",
        "owner": COMPANY}
    product["owners"]["demo-company-review"] = COMPANY
    screens = state.get("screens")
    if screens is not None:
        screens["people"][USER] = people()
        screens["scripts"][USER] = [{"id": "s-interview", "title": "Interview questions",
                                     "questions": ["What does a good week look like for you?",
                                                   "Which tool would you drop first?"]}]
        screens["sessions"][USER] = 1
    if args.demo_keep:
        product["tokens"] = kept_tokens(args.demo_keep, product["tokens"])
    refused = []

    # A session made by signing in here may upload too, but only to the
    # recordings of its own account.
    def notes_token(token, rid):
        entry = product["tokens"].get(token)
        if not entry:
            return False
        owner = product["owners"].get(rid) or product["recordings"].get(rid, {}).get("owner")
        if owner is None or owner == entry["user"]:
            return True
        refused.append({"recording": rid, "tokenAccount": entry["user"], "owner": owner})
        return False

    state["notes_tokens"] = notes_token
    state["dumpers"][DEMO] = lambda: {"user": USER, "company": COMPANY, "refused": refused}
