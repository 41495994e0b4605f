/*
 * Runs one voice connection over webrtcbin and trades frames with the parent program on standard
 * input and output. A detached thread turns input frames into commands on a queue, while session
 * on the main thread builds the pipeline, creates the data channel, sends out the local offer and
 * then loops over commands, bus messages and the connection state. GStreamer's callbacks and that
 * loop both report through event, where one mutex keeps frames whole. A remote answer is applied
 * only in the loop, so it has to arrive after the offer went out. When session returns, its
 * outcome becomes an optional error frame followed by "finished".
 */
#include "linux.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "base/files.hpp"
#include "linux/talk_wire.hpp"
#include "talk_settings.hpp"

namespace nupi_talk::linux {

using Json = nlohmann::ordered_json;

namespace {

// Two chains share this text. The microphone chain ends in rtc; the playback chain starts at
// voice_in with nothing linked to it until on_pad_added joins the remote track. The probe name
// nupi_echo must match on both sides for echo cancelling, and session looks up rtc, voice_in and
// voice_level by name. Payload type 111 appears twice and must agree. The level intervals are
// nanoseconds, so 100 ms. async=false lets the pipeline change state without waiting for playback
// data, which cannot come before the connection stands.
constexpr const char* PIPELINE =
    "webrtcbin name=rtc bundle-policy=max-bundle "
    "pulsesrc provide-clock=false ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! "
    "webrtcdsp probe=nupi_echo ! level name=mic_level interval=100000000 ! opusenc audio-type=voice ! "
    "rtpopuspay pt=111 ! application/x-rtp,media=audio,encoding-name=OPUS,payload=111 ! rtc. "
    "queue name=voice_in ! rtpopusdepay ! opusdec ! audioconvert ! audioresample ! "
    "audio/x-raw,rate=48000,channels=1 ! webrtcechoprobe name=nupi_echo ! "
    "level name=voice_level interval=100000000 ! pulsesink sync=true async=false";

// Both limits count the bytes of the decoded text and are inclusive. An answer of 100,001 bytes is
// not skipped: it ends the run through Stop.
constexpr std::size_t SEND_LIMIT = 128'000;
constexpr std::size_t ANSWER_LIMIT = 100'000;

// Held for a whole frame, since callbacks on GStreamer threads write beside the main thread.
std::mutex OUTPUT;

struct Answer {
  std::string sdp;
};
struct Send {
  std::string text;
};
// Ends the run quietly. It stands for the end of input as well as for a frame that cannot be
// accepted.
struct Stop {};
using Command = std::variant<Answer, Send, Stop>;

// The standard-input reader's hand-over to the main thread.
class Commands {
 public:
  void push(Command c) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(c));
    cv_.notify_all();
  }
  // A command, or nothing after `wait`.
  std::optional<Command> take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    // The condition is checked before any sleep, so a wait of zero simply polls the queue, and a
    // spurious wake-up does not return early.
    cv_.wait_for(lock, wait, [&] { return !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    Command c = std::move(items_.front());
    items_.pop_front();
    return c;
  }

 private:
  // Guards items_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Command> items_;
};

// Each way out pushes a Stop first; without it session would not learn that the input is over.
void read_stdin(Commands& commands) {
  linux_talk::wire::Reader reader(0);
  for (;;) {
    auto frame = linux_talk::wire::read_frame(reader);
    if (!frame) {
      // The failure text goes out from here, because the Stop that follows makes session end
      // without one.
      event("error", fmt::format("voice input framing: {}", frame.error()));
      commands.push(Stop{});
      return;
    }
    if (!*frame) {
      commands.push(Stop{});
      return;
    }
    auto parsed = linux_talk::wire::parse(**frame);
    // The string check has to come before get, which would throw on another type and, on this
    // thread, bring down the process.
    if (!parsed || !parsed->kind || !parsed->data.is_string()) {
      commands.push(Stop{});
      return;
    }
    auto data = parsed->data.get<std::string>();
    if (*parsed->kind == "send" && data.size() <= SEND_LIMIT) {
      commands.push(Send{std::move(data)});
    } else if (*parsed->kind == "answer" && data.size() <= ANSWER_LIMIT) {
      commands.push(Answer{std::move(data)});
    } else {
      commands.push(Stop{});
      return;
    }
  }
}

// How a helper run ends: quietly, or with a failure text.
struct Quiet {};
using End = std::variant<Quiet, std::string>;

// Takes over the error and frees it, so the message is copied first. Null is accepted and gives
// "unknown error".
std::string gerror_text(GError* e) {
  std::string t = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return t;
}

// The outcome of one webrtcbin promise.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// Runs on whichever thread settles the promise, hence the lock around done.
void promise_changed(GstPromise*, gpointer data) {
  auto* o = static_cast<Outcome*>(data);
  std::lock_guard lock(o->mu);
  o->done = true;
  o->cv.notify_all();
}

struct Reply {
  // The promise owns the original, which goes away with it, so the reply has to be copied to
  // outlive the call.
  GstStructure* s = nullptr;  // a copy, or none
  ~Reply() {
    if (s) gst_structure_free(s);
  }
};

// Emits `action` on `rtc` with `arg` (or none) and a new promise, and waits
// up to 5 seconds; the reply structure, or the failure text.
std::expected<std::unique_ptr<Reply>, std::string> promise(GstElement* rtc, const char* action,
                                                          gpointer arg) {
  // Lives on the heap and is freed by the promise itself, so promise_changed finds it alive even
  // if webrtcbin keeps a reference after this function returns.
  auto* outcome = new Outcome;
  GstPromise* p = gst_promise_new_with_change_func(promise_changed, outcome, [](gpointer d) {
    delete static_cast<Outcome*>(d);
  });
  gst_promise_ref(p);  // ours while we look at it
  if (arg)
    g_signal_emit_by_name(rtc, action, arg, p);
  else
    g_signal_emit_by_name(rtc, action, nullptr, p);
  {
    std::unique_lock lock(outcome->mu);
    outcome->cv.wait_for(lock, std::chrono::seconds(5), [&] { return outcome->done; });
  }
  const GstPromiseResult r = gst_promise_wait(p);  // returns at once once answered
  std::expected<std::unique_ptr<Reply>, std::string> got = std::unexpected("voice negotiation timed out");
  switch (r) {
    case GST_PROMISE_RESULT_REPLIED: {
      auto reply = std::make_unique<Reply>();
      // A reply may carry no structure. That still counts as success, and reply_error reads it as
      // no error.
      if (const GstStructure* s = gst_promise_get_reply(p)) reply->s = gst_structure_copy(s);
      got = std::move(reply);
      break;
    }
    case GST_PROMISE_RESULT_INTERRUPTED:
      got = std::unexpected("voice negotiation: Interrupted");
      break;
    case GST_PROMISE_RESULT_EXPIRED:
      got = std::unexpected("voice negotiation: Expired");
      break;
    case GST_PROMISE_RESULT_PENDING:
      break;
  }
  if (r == GST_PROMISE_RESULT_PENDING) gst_promise_interrupt(p);
  // Two references are let go: the one from creation and the extra one taken above.
  gst_promise_unref(p);
  gst_promise_unref(p);
  return got;
}

// webrtcbin answers a refused request with an "error" field.
std::optional<std::string> reply_error(const Reply& r) {
  if (!r.s || !gst_structure_has_field_typed(r.s, "error", G_TYPE_ERROR)) return std::nullopt;
  GError* e = nullptr;
  // This hands out a copy of the error, which gerror_text then frees.
  gst_structure_get(r.s, "error", G_TYPE_ERROR, &e, nullptr);
  return gerror_text(e);
}

// Set on a GStreamer thread and polled by session. It is never reset, so it serves one connection
// per process.
std::atomic<bool> channel_closed{false};

void on_open(GstWebRTCDataChannel*, gpointer) { event("open", nullptr); }
void on_close(GstWebRTCDataChannel*, gpointer) { channel_closed = true; }
void on_message(GstWebRTCDataChannel*, gchar* text, gpointer) {
  if (text) event("message", std::string(text));
}

void on_pad_added(GstElement*, GstPad* pad, gpointer voice_in) {
  // The signal also fires for webrtcbin's sink pads, such as the microphone's; just a source pad
  // carries remote audio.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstPad* sink = gst_element_get_static_pad(GST_ELEMENT(voice_in), "sink");
  if (!sink) return;
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

// The bounded wait: up to about one second, a look at the commands every
// 10 ms. False when the input ended.
template <class Ready>
bool bounded_wait(Commands& commands, Ready ready) {
  for (int i = 0; i < 100; ++i) {
    if (ready()) return true;
    // Commands are taken here merely to notice a Stop. An answer or a send that arrives during the
    // wait is discarded.
    if (auto c = commands.take(std::chrono::milliseconds(0)); c && std::holds_alternative<Stop>(*c)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Running out of time also gives true: the caller goes on with what it has, such as an offer
  // with the candidates gathered so far.
  return true;
}

// Loads a missing element's plug-in from our own folder.
std::optional<std::string> fallback(const char* factory, const char* file) {
  // An installed element wins; our folder is tried only when the registry has none.
  if (GstElementFactory* f = gst_element_factory_find(factory)) {
    gst_object_unref(f);
    return std::nullopt;
  }
  const std::string path = fmt::format("{}/{}", NUPI_TALK_PLUGIN_DIR, file);
  GError* e = nullptr;
  GstPlugin* plugin = gst_plugin_load_file(path.c_str(), &e);
  if (!plugin) return gerror_text(e);
  // This drops just our reference. The registry keeps the plug-in, so its elements can be created
  // afterwards.
  gst_object_unref(plugin);
  return std::nullopt;
}

const char* state_name(GstWebRTCDataChannelState s) {
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return "Open";
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return "Closing";
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return "Closed";
    default: return "Connecting";
  }
}

// Everything the run holds, let go of at the end.
struct Held {
  GstElement* pipeline = nullptr;
  GstElement* rtc = nullptr;
  GstElement* voice_in = nullptr;
  GstWebRTCDataChannel* channel = nullptr;
  GstBus* bus = nullptr;
  ~Held() {
    // Stopping comes first: on_pad_added holds voice_in as a bare pointer, so the streaming
    // threads must be finished before that reference is dropped. It also brings the elements to
    // NULL, which GStreamer requires before they are freed.
    if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
    if (bus) gst_object_unref(bus);
    if (channel) g_object_unref(channel);
    if (voice_in) gst_object_unref(voice_in);
    if (rtc) gst_object_unref(rtc);
    if (pipeline) gst_object_unref(pipeline);
  }
};

#ifdef NUPI_TESTING
// Test builds: the only local ICE address, so that no candidate leaves.
void test_ice(GstElement* rtc) {
  const char* addr = std::getenv("NUPI_TEST_TALK_ICE");
  if (!addr || !*addr) return;
  GstWebRTCICE* ice = nullptr;
  g_object_get(rtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
  gboolean added = FALSE;
  // Emitting a signal the agent's type does not have would only log a warning, so its presence is
  // checked first.
  if (g_signal_lookup("add-local-ip-address", G_OBJECT_TYPE(ice)))
    g_signal_emit_by_name(ice, "add-local-ip-address", addr, &added);
  gst_object_unref(ice);
}
#endif

End session(Commands& commands) {
  GError* e = nullptr;
  if (!gst_init_check(nullptr, nullptr, &e)) return gerror_text(e);
  // Sources on GLib's default context need a thread that runs it, and session is busy with its own
  // loop. This one runs until the process ends.
  std::thread([] {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
  }).detach();
  if (auto failed = fallback("webrtcbin", "libgstwebrtc.so")) return *failed;
  if (auto failed = fallback("webrtcdsp", "libgstwebrtcdsp.so")) return *failed;

  // From here on each return cleans up through this object, whatever has been filled in so far.
  Held h;
  e = nullptr;
  GstElement* built = gst_parse_launch(PIPELINE, &e);
  if (!built) return gerror_text(e);
  if (e) g_error_free(e);  // a recoverable warning: the pipeline stands
  if (!GST_IS_PIPELINE(built)) {
    gst_object_unref(built);
    return std::string("voice pipeline");
  }
  h.pipeline = built;
  h.rtc = gst_bin_get_by_name(GST_BIN(h.pipeline), "rtc");
  if (!h.rtc) return std::string("voice RTC missing");
  h.voice_in = gst_bin_get_by_name(GST_BIN(h.pipeline), "voice_in");
  if (!h.voice_in) return std::string("voice receiver missing");
#ifdef NUPI_TESTING
  test_ice(h.rtc);
#endif
  g_signal_connect(h.rtc, "pad-added", G_CALLBACK(on_pad_added), h.voice_in);
  // webrtcbin creates data channels only once it has reached READY, so this step must precede the
  // one below.
  if (gst_element_set_state(h.pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    return std::string("Element failed to change its state");

  // With "negotiated" set the channel is not announced in-band: both sides must open it under the
  // same id, here 4. It is created before the offer so that the offer describes it.
  GstStructure* opts =
      gst_structure_new("application/data-channel", "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, 4, nullptr);
  g_signal_emit_by_name(h.rtc, "create-data-channel", "oai-events", opts, &h.channel);
  gst_structure_free(opts);
  if (!h.channel) return std::string("voice channel missing");
  // Connected before the pipeline plays, so an early open or message is not missed.
  g_signal_connect(h.channel, "on-close", G_CALLBACK(on_close), nullptr);
  g_signal_connect(h.channel, "on-open", G_CALLBACK(on_open), nullptr);
  g_signal_connect(h.channel, "on-message-string", G_CALLBACK(on_message), nullptr);

  if (gst_element_set_state(h.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return std::string("Element failed to change its state");

  GstPad* send_pad = nullptr;
  {
    // The pipeline text links one chain into rtc, so the first sink pad is the microphone's.
    GstIterator* it = gst_element_iterate_sink_pads(h.rtc);
    GValue v = G_VALUE_INIT;
    if (gst_iterator_next(it, &v) == GST_ITERATOR_OK) send_pad = GST_PAD(g_value_dup_object(&v));
    g_value_unset(&v);
    gst_iterator_free(it);
  }
  if (!send_pad) return std::string("voice send pad missing");
  // The offer describes its audio from this pad's caps, which appear once microphone data flows.
  const bool going = bounded_wait(commands, [&] { return gst_pad_has_current_caps(send_pad); });
  gst_object_unref(send_pad);
  if (!going) return Quiet{};

  auto offer_reply = promise(h.rtc, "create-offer", nullptr);
  if (!offer_reply) return offer_reply.error();
  // Borrowed from offer_reply, which must stay alive while this is in use.
  const GstStructure* r = (*offer_reply)->s;
  if (!r) return std::string("no voice offer");
  if (!gst_structure_has_field(r, "offer")) return std::string("GetError: Structure field with name offer not found");
  GstWebRTCSessionDescription* offer = nullptr;
  if (!gst_structure_get(r, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr) || !offer)
    return std::string("GetError: Structure field with name offer not retrieved");
  // Setting the local description is what starts ICE gathering.
  auto local = promise(h.rtc, "set-local-description", offer);
  gst_webrtc_session_description_free(offer);
  if (!local) return local.error();
  if (auto refused = reply_error(**local)) return *refused;

  // Candidates are not sent in frames of their own, so the offer text has to hold them; hence the
  // wait for gathering to complete.
  if (!bounded_wait(commands, [&] {
        GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(h.rtc, "ice-gathering-state", &s, nullptr);
        return s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
      }))
    return Quiet{};

  GstWebRTCSessionDescription* desc = nullptr;
  // Read back instead of reusing offer, because the gathered candidates are added to webrtcbin's
  // own description.
  g_object_get(h.rtc, "local-description", &desc, nullptr);
  if (!desc) return std::string("no local voice offer");
  gchar* text = desc->sdp ? gst_sdp_message_as_text(desc->sdp) : nullptr;
  gst_webrtc_session_description_free(desc);
  if (!text) return std::string("Failed to convert the contents of message to a text string");
  event("offer", std::string(text));
  g_free(text);

  h.bus = gst_element_get_bus(h.pipeline);
  if (!h.bus) return std::string("voice bus missing");

  for (;;) {
    if (channel_closed) return Quiet{};
    // This wait paces the loop: at most one command a round, then every waiting bus message, then
    // the connection state. An idle round takes about 50 ms.
    if (auto c = commands.take(std::chrono::milliseconds(50))) {
      if (std::holds_alternative<Stop>(*c)) return Quiet{};
      if (auto* a = std::get_if<Answer>(&*c)) {
        GstSDPMessage* sdp = answer_sdp(a->sdp);
        if (!sdp) {
          // A text that does not parse is reported and the loop goes on, so a later answer can
          // still be applied.
          event("answer", "Failed to parse buffer");
        } else {
          // Takes over sdp, so freeing answer below frees both.
          GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
          auto set = promise(h.rtc, "set-remote-description", answer);
          gst_webrtc_session_description_free(answer);
          // One "answer" frame goes out per answer: a failure text, or null for success.
          if (!set) event("answer", set.error());
          else if (auto refused = reply_error(**set)) event("answer", *refused);
          else event("answer", nullptr);
        }
      } else if (auto* s = std::get_if<Send>(&*c)) {
        // Before the channel is open webrtcbin has nowhere to send it and
        // refuses by assertion: the message is dropped either way.
        GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
        g_object_get(h.channel, "ready-state", &st, nullptr);
        if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) g_signal_emit_by_name(h.channel, "send-string", s->text.c_str());
      }
    }
    while (GstMessage* m = gst_bus_pop(h.bus)) {
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT) {
        const GstStructure* s = gst_message_get_structure(m);
        // level reports in a GValueArray, deprecated by GLib but still its form.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (s && gst_structure_has_name(s, "level") && gst_structure_has_field_typed(s, "rms", g_value_array_get_type())) {
          const GValue* arr = gst_structure_get_value(s, "rms");
          auto* va = static_cast<GValueArray*>(g_value_get_boxed(arr));
          std::vector<double> rms;
          for (guint i = 0; va && i < va->n_values; ++i) {
            const GValue* x = g_value_array_get_nth(va, i);
            if (G_VALUE_HOLDS_DOUBLE(x)) rms.push_back(g_value_get_double(x));
          }
          // True for the remote voice being played, false for the microphone.
          const bool output = GST_MESSAGE_SRC(m) && std::string_view(GST_MESSAGE_SRC_NAME(m)) == "voice_level";
          event("level", level_of(rms.data(), rms.size(), output));
        }
        G_GNUC_END_IGNORE_DEPRECATIONS
      } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        gst_message_parse_error(m, &err, nullptr);
        // Copied before the message is released, as the name belongs to the message's source. This
        // branch returns, so it has to release the message itself.
        const std::string source = GST_MESSAGE_SRC(m) ? GST_MESSAGE_SRC_NAME(m) : "audio";
        const std::string why = gerror_text(err);
        gst_message_unref(m);
        GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
        g_object_get(h.channel, "ready-state", &st, nullptr);
        // An error that comes with a closing channel is taken as part of the hang-up and ends the
        // run quietly.
        if (channel_closed || st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING || st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED)
          return Quiet{};
        return fmt::format("Linux voice {} ({}): {}", source, state_name(st), why);
      }
      gst_message_unref(m);
    }
    GstWebRTCPeerConnectionState cs = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(h.rtc, "connection-state", &cs, nullptr);
    if (cs == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED || cs == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED)
      return std::string("voice connection dropped");
  }
}

}  // namespace

void event(std::string_view kind, const Json& data) {
  auto text = linux_talk::wire::frame_text(kind, data);
  // If the data cannot be framed, the kind still goes out, with null as its data.
  if (!text) text = linux_talk::wire::frame_text(kind, nullptr);
  std::lock_guard lock(OUTPUT);
  // _exit skips static destructors and exit handlers, which would otherwise run beside live
  // GStreamer threads.
  if (base::write_all(1, *text) != 0) ::_exit(0);
}

Json level_of(const double* rms, std::size_t n, bool output) {
  // The loudest channel counts, with -100 dB as the floor, so silence or an empty report gives
  // 0.00001. Decibels become linear amplitude: channels at -20 and -40 give 10^(-20/20) = 0.1.
  double top = -100;
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isnan(rms[i])) top = std::max(top, rms[i]);
  Json d;
  d["level"] = std::pow(10.0, top / 20.0);
  d["output"] = output;
  return d;
}

GstSDPMessage* answer_sdp(std::string_view text) {
  // The parser refuses an empty text only by assertion.
  if (text.empty()) return nullptr;
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new(&sdp) != GST_SDP_OK) return nullptr;
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                   sdp) != GST_SDP_OK) {
    // A failed parse may leave the message partly filled, so it is freed here and the caller gets
    // null.
    gst_sdp_message_free(sdp);
    return nullptr;
  }
  return sdp;
}

int main() {
  // A main program that is gone shows as a failed write, never a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // The reader thread outlives main's scope, so the commands live for the
  // whole process; held from static storage, they are never taken for lost.
  static Commands* const commands = new Commands;
  std::thread([] { read_stdin(*commands); }).detach();
  End end = session(*commands);
  // session's Held is gone by now, so the pipeline is already stopped when these last frames are
  // written.
  if (auto* why = std::get_if<std::string>(&end)) event("error", *why);
  event("finished", nullptr);
  return 0;
}

}  // namespace nupi_talk::linux
