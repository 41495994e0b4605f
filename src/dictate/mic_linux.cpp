/*
 * Records a PulseAudio source on its own thread and hands it on as 16 kHz mono chunks. open()
 * starts a Run and returns at once with a Mic, which stops the thread, and an Answers, which
 * carries the outcome of opening. The thread picks a device, connects, answers and then records
 * until it is stopped or fails. A failure goes to the Answers if none was sent yet, else to the
 * failure sink. The helpers before it label and choose devices and measure loudness.
 */
#include "dictate/mic_linux.hpp"

#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "capture/linux/session.hpp"

namespace mic {

// False means nobody will read this answer; Run then gives its error to the failure sink.
bool Answers::send(Answer a) {
  std::lock_guard lock(mu_);
  // One answer only: a later failure goes to the failure sink instead.
  if (gone_ || sent_) return false;
  sent_ = true;
  answer_ = std::move(a);
  cv_.notify_all();
  return true;
}

// The predicate covers an answer that came before the wait as well as spurious wake-ups. The
// answer is moved out, but sent_ stays set, so no second one can follow. At the deadline the
// result is nullopt.
std::optional<Answer> Answers::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return answer_.has_value(); });
  if (!answer_) return std::nullopt;
  auto a = std::move(*answer_);
  answer_.reset();
  return a;
}

void Answers::let_go() {
  std::lock_guard lock(mu_);
  gone_ = true;
}

// The old thread must be joined first: assigning over a joinable std::thread terminates the
// program.
Mic& Mic::operator=(Mic&& o) noexcept {
  if (this != &o) {
    finish();
    stop_ = std::move(o.stop_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

// Once this returns, the sinks are called no more and the last samples have been handed over. It
// must not run inside a sink, since those run on the thread being joined.
void Mic::finish() {
  if (auto s = std::move(stop_)) s->asked = true;
  if (thread_.joinable()) thread_.join();
}

// Asks for the stop without waiting, so the sinks may still be called after this returns.
void Mic::let_go() {
  if (auto s = std::move(stop_)) s->asked = true;
  if (thread_.joinable()) thread_.detach();
}

// Numbers only names that occur more than once: USB, Mic, USB becomes USB (1 of 2), Mic, USB (2 of
// 2). Order and count are kept, and choose() relies on that to get from a label back to its
// device.
std::vector<std::string> labelled(const std::vector<std::string>& names) {
  std::map<std::string, std::size_t> total, seen;
  for (const auto& n : names) ++total[n];
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    auto k = total[n];
    if (k == 1) out.push_back(n);
    else out.push_back(fmt::format("{} ({} of {})", n, ++seen[n], k));
  }
  return out;
}

Inputs inputs_of(const capture::models::Devices& d) {
  std::vector<std::string> names;
  for (const auto& i : d.inputs) names.push_back(i.name);
  Inputs out{labelled(names), std::nullopt};
  if (d.default_input)
    for (const auto& i : d.inputs)
      if (i.uid == *d.default_input) {
        out.default_name = i.name;
        break;
      }
  return out;
}

Inputs inputs() {
  auto d = capture::linux::list_devices();
  return d ? inputs_of(*d) : Inputs{};
}

// `wanted` is a label as labelled() makes it. If no input bears it, the default is taken and
// fell_back is set; without a default this is an error.
std::expected<Choice, std::string> choose(const capture::models::Devices& d, const std::optional<std::string>& wanted) {
  std::optional<std::string> uid;
  bool fell_back = false;
  if (wanted) {
    std::vector<std::string> names;
    for (const auto& i : d.inputs) names.push_back(i.name);
    auto labels = labelled(names);
    for (std::size_t i = 0; i < labels.size(); ++i)
      if (labels[i] == *wanted) {
        uid = d.inputs[i].uid;
        break;
      }
    fell_back = !uid;
  }
  if (!uid) {
    if (!d.default_input) return std::unexpected("no microphone on the sound server");
    uid = d.default_input;
  }
  // The uid stands in as the name until the loop finds the input, so a default that is not listed
  // still has something to show.
  Choice c{*uid, *uid, fell_back};
  for (const auto& i : d.inputs)
    if (i.uid == *uid) {
      c.device = i.name;
      break;
    }
  return c;
}

// The level is the square root of the RMS, which lifts quiet sound: samples all at 8192 give an
// RMS of 0.25 and a level of 0.5. A single nonzero sample sets `heard`. An empty chunk is counted
// too and gives 0.
double hear(Ear& ear, const std::string& pcm) {
  const std::size_t n = pcm.size() / 2;
  float rms = 0;
  if (n > 0) {
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Going through uint8_t keeps a signed char from spreading its sign over the high byte. The
      // bytes 00 80 give 0x8000, which is -32768 and scales to -1.0.
      auto lo = static_cast<std::uint8_t>(pcm[2 * i]);
      auto hi = static_cast<std::uint8_t>(pcm[2 * i + 1]);
      auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
      float v = static_cast<float>(s) / 32768.0f;
      sum += v * v;
    }
    float mean = sum / static_cast<float>(n);
    rms = std::sqrt(mean);
    if (mean > 0) ear.heard = true;
  }
  ear.chunks.fetch_add(1);
  return std::min(std::sqrt(static_cast<double>(rms)), 1.0);
}

}  // namespace mic

namespace mic::linux {

// Takes the code with either sign, as PulseAudio's calls return it negative and its errno is
// positive.
std::string pulse_error(int error) {
  return fmt::format("PulseAudio error {} ({})", error < 0 ? error : -error, pa_strerror(error < 0 ? -error : error));
}

namespace {

using Clock = std::chrono::steady_clock;

// The loop, context and stream of one thread, released in one place.
struct Pulse {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  // The stream goes before its context and the context before the loop that serves it. Each
  // pointer is nulled, so a second call or the destructor does nothing more.
  void release(bool disconnect) {
    if (stream) {
      if (disconnect) pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    if (loop) {
      pa_mainloop_free(loop);
      loop = nullptr;
    }
  }
  ~Pulse() { release(false); }
};

// One turn: at most 2 ms in poll, so a stop is seen soon and a reply or a
// fragment is read the moment it comes.
std::expected<void, std::string> turn(pa_mainloop* loop) {
  if (!capture::linux::pulse::turn(loop, std::chrono::milliseconds(2)))
    return std::unexpected("dictation's sound-server connection ended");
  return {};
}

std::string context_error(pa_context* c) { return pulse_error(-pa_context_errno(c)); }

struct Run {
  std::optional<std::string> wanted;
  ChunkSink chunks;
  FailSink failure;
  std::function<capture::models::Devices()> devices;
  std::shared_ptr<Stop> stop;
  std::shared_ptr<Answers> answer;

  std::expected<void, std::string> capture(Pulse& p) {
    // A failed listing becomes an empty one, which choose() turns into its no-microphone error.
    auto d = devices ? devices() : capture::linux::list_devices().value_or(capture::models::Devices{});
    auto choice = choose(d, wanted);
    if (!choice) return std::unexpected(choice.error());
    p.loop = pa_mainloop_new();
    if (!p.loop) return std::unexpected("no dictation mainloop");
    p.context = pa_context_new(pa_mainloop_get_api(p.loop), "Nupi dictation");
    if (!p.context) return std::unexpected("no dictation audio client");
    if (pa_context_connect(p.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(context_error(p.context));
    // One deadline covers both the connection and the stream, so opening takes about two seconds
    // at most after the device is chosen.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
      // The state moves on only while the loop is turned, so each wait turns it between looks.
      auto st = pa_context_get_state(p.context);
      if (st == PA_CONTEXT_READY) break;
      if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED || Clock::now() >= deadline)
        return std::unexpected("dictation could not connect to the sound server");
      if (auto t = turn(p.loop); !t) return t;
    }
    pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
    p.stream = pa_stream_new(p.context, "dictation", &spec, nullptr);
    if (!p.stream) return std::unexpected("no dictation stream");
    pa_buffer_attr attr{};
    // The value -1 leaves a setting to the server. The fragment of 640 bytes is 320 samples, 20 ms
    // at 16 kHz.
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = 640;
    if (pa_stream_connect_record(p.stream, choice->uid.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return std::unexpected(context_error(p.context));
    for (;;) {
      auto st = pa_stream_get_state(p.stream);
      if (st == PA_STREAM_READY) break;
      if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED || Clock::now() >= deadline)
        return std::unexpected("dictation's microphone would not open");
      if (auto t = turn(p.loop); !t) return t;
    }
    // Capture starts whether or not anyone still waits for the answer.
    (void)answer->send(Opened{choice->device, choice->fell_back});

    // Gathers fragments of whatever size the server sends until a whole chunk is there.
    std::string buffer;
    auto last = Clock::now();
    for (;;) {
      // The rest is handed over first, so the last chunk may be shorter than CHUNK_BYTES.
      if (stop->asked) {
        if (!buffer.empty()) chunks(std::move(buffer));
        p.release(true);
        return {};
      }
      if (auto t = turn(p.loop); !t) return t;
      auto st = pa_stream_get_state(p.stream);
      if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
        return std::unexpected("dictation's microphone disconnected");
      // Drain every fragment that waits before the next turn.
      for (;;) {
        // Zero bytes mean the queue is empty, and nothing may be dropped then. Null data with a
        // length is a hole in the recording. The data belongs to the stream until the drop, so it
        // is copied before.
        const void* data = nullptr;
        std::size_t n = 0;
        if (pa_stream_peek(p.stream, &data, &n) < 0) return std::unexpected(context_error(p.context));
        if (n == 0) break;
        if (data) buffer.append(static_cast<const char*>(data), n);
        else buffer.append(n, '\0');  // a hole keeps pace with time
        last = Clock::now();
        if (pa_stream_drop(p.stream) < 0) return std::unexpected(context_error(p.context));
      }
      while (buffer.size() >= CHUNK_BYTES) {
        chunks(buffer.substr(0, CHUNK_BYTES));
        buffer.erase(0, CHUNK_BYTES);
      }
      // Holes count as delivery too; this ends a stream that sends nothing at all for two seconds.
      if (Clock::now() - last > std::chrono::seconds(2))
        return std::unexpected("dictation's microphone stopped delivering samples");
    }
  }

  void operator()() {
    pthread_setname_np(pthread_self(), "dictate-pulse");
    Pulse p;
    auto r = capture(p);
    if (r) return;
    // Released before the error is told, so the microphone is free when the receiver acts on it.
    p.release(false);
    if (!answer->send(std::unexpected(r.error())) && failure) failure(r.error());
  }
};

}  // namespace

Opening open(std::optional<std::string> wanted, ChunkSink chunks, FailSink failure,
             std::function<capture::models::Devices()> devices) {
  // Shared with the thread, so both outlive a Mic that was let go.
  auto stop = std::make_shared<Stop>();
  auto answer = std::make_shared<Answers>();
  std::thread t(Run{std::move(wanted), std::move(chunks), std::move(failure), std::move(devices), stop, answer});
  return {Mic(stop, std::move(t)), answer};
}

}  // namespace mic::linux
