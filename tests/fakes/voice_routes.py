"""The realtime voice service's signalling for tests: a POST of an SDP offer
to /v1/realtime is answered with the SDP answer of a real webrtcbin peer
that this fake runs itself. The peer plays a 440 Hz tone, measures the
audio it receives, opens the negotiated data channel (id 4, "oai-events")
and echoes each text message with the prefix "echo:".

    --routes voice [--voice-ice 127.0.0.1]

--voice-ice adds the peer's only local ICE address (loopback in a private
network namespace, where libnice would otherwise find none).

GET /__fake/state has under "voice": offers (count), answered (count),
open (the channel opened), messages (received), heard (the received audio's
last levels in dB, newest last, at most 50), errors.
"""

import asyncio
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

VOICE = "voice"

PEER = (
    "webrtcbin name=peer bundle-policy=max-bundle "
    "audiotestsrc is-live=true wave=sine freq=440 volume=0.25 ! audioconvert ! audioresample ! "
    "audio/x-raw,rate=48000,channels=1 ! opusenc ! rtpopuspay pt=111 ! "
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111 ! peer."
)


def add_arguments(parser):
    parser.add_argument("--voice-ice", default="", help="the peer's only local ICE address")


def setup(app, state, args):
    Gst.init(None)
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    voice = {"offers": 0, "answered": 0, "open": False, "messages": [], "heard": [], "errors": []}
    state[VOICE] = voice
    peers = []
    kept = []

    def promise_wait(emit):
        done = threading.Event()
        p = Gst.Promise.new_with_change_func(lambda *_: done.set())
        emit(p)
        done.wait(5)
        return p.get_reply()

    def on_pad(_, pad, pipeline):
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        sink = Gst.parse_bin_from_description(
            "queue ! rtpopusdepay ! opusdec ! audioconvert ! level name=heard interval=100000000 ! fakesink sync=false",
            True,
        )
        pipeline.add(sink)
        sink.sync_state_with_parent()
        pad.link(sink.get_static_pad("sink"))

    def on_bus(_, msg):
        if msg.type == Gst.MessageType.ELEMENT:
            s = msg.get_structure()
            if s and s.get_name() == "level":
                rms = s.get_value("rms")
                if rms:
                    voice["heard"] = (voice["heard"] + [max(rms)])[-50:]
        elif msg.type == Gst.MessageType.ERROR:
            err, _ = msg.parse_error()
            voice["errors"].append(err.message)
        return True

    def answer(offer_text):
        pipeline = Gst.parse_launch(PEER)
        rtc = pipeline.get_by_name("peer")
        if args.voice_ice:
            # The binding drops one reference too many when its wrapper
            # goes: the wrapper is kept as long as the peer.
            ice = rtc.get_property("ice-agent")
            ice.emit("add-local-ip-address", args.voice_ice)
            kept.append(ice)
        rtc.connect("pad-added", on_pad, pipeline)
        bus = pipeline.get_bus()
        bus.add_signal_watch()
        bus.connect("message", on_bus)
        pipeline.set_state(Gst.State.READY)
        opts = Gst.Structure.new_from_string("application/data-channel,negotiated=true,id=4")
        channel = rtc.emit("create-data-channel", "oai-events", opts)

        def opened(ch):
            voice["open"] = True

        def message(ch, text):
            voice["messages"].append(text)
            ch.emit("send-string", "echo:" + text)

        channel.connect("on-open", opened)
        channel.connect("on-message-string", message)
        pipeline.set_state(Gst.State.PLAYING)
        _, sdp = GstSdp.SDPMessage.new_from_text(offer_text)
        offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, sdp)
        promise_wait(lambda p: rtc.emit("set-remote-description", offer, p))
        reply = promise_wait(lambda p: rtc.emit("create-answer", None, p))
        ans = reply.get_value("answer")
        promise_wait(lambda p: rtc.emit("set-local-description", ans, p))
        for _ in range(200):
            if rtc.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
                break
            threading.Event().wait(0.01)
        peers.append((pipeline, channel))
        return rtc.get_property("local-description").sdp.as_text()

    async def realtime(request):
        voice["offers"] += 1
        text = await asyncio.get_running_loop().run_in_executor(None, answer, request["body"].decode())
        voice["answered"] += 1
        return web_response(text)

    from aiohttp import web

    def web_response(text):
        return web.Response(text=text, content_type="application/sdp")

    def dump():
        return dict(voice)

    state["dumpers"][VOICE] = dump
    app.router.add_post("/v1/realtime", realtime)
