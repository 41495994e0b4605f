/*
 * Holds audio chunks until they are acknowledged and translates between them and the JSON text of
 * the assist connection. batch() merges the oldest held chunks, receipt() names their range and
 * audio() packs both into one message. Building a batch leaves the queue as it is; ack() drops
 * what the batch covered, so unacknowledged audio can be batched again. In the other direction
 * heard() turns incoming text into a typed message, with Other for whatever it can't use.
 */
#include "capture/assist/wire.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zlib.h>

#include "base/records.hpp"

namespace capture::assist_wire {

namespace {
std::atomic<uint64_t> MAILBOXES{0};
}

std::optional<Batch> Mailbox::batch() const {
    if (held.empty()) return std::nullopt;
    Batch b;
    b.first = held.front().number;
    b.at = held.front().at;
    b.samples.reserve(BATCH_CHUNKS * CHUNK_SAMPLES);
    const Held* prev = nullptr;
    size_t taken = 0;
    for (const auto& h : held) {
        if (prev) {
            if (taken >= BATCH_CHUNKS) break;
            // A batch carries one start time, so its chunks must follow on from each other. One
            // that starts 0.03 s late still joins; one 0.05 s late waits for the next batch.
            if (std::fabs(h.at - (prev->at + CHUNK_SEC)) > 0.04) break;
        }
        b.samples.insert(b.samples.end(), h.samples.begin(), h.samples.end());
        b.last = h.number;
        prev = &h;
        ++taken;
    }
    return b;
}

void Mailbox::ack(const Batch& b) {
    if (held.empty()) return;
    // The batch must reach the head of the queue. With 3 to 7 held, acknowledging 3 to 5 leaves 6
    // and 7, and repeating it drops nothing.
    if (held.front().number < b.first) return;
    while (!held.empty() && held.front().number <= b.last) held.pop_front();
}

bool Mailbox::owns(std::string_view receipt) const {
    // The colon keeps one id from matching a longer one: "d1-0" owns "d1-0:3:5" but not
    // "d1-01:3:5".
    return receipt.size() > id.size() && receipt.starts_with(id) && receipt[id.size()] == ':';
}

std::string Mailbox::receipt(const Batch& b) const { return fmt::format("{}:{}:{}", id, b.first, b.last); }

Mailbox::Cleared Mailbox::clear() {
    Cleared c{held.size(), static_cast<double>(held.size()) * CHUNK_SEC};
    held.clear();
    return c;
}

std::string mailbox_id() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    uint64_t since = ns < 0 ? 0 : static_cast<uint64_t>(ns);
    // The counter keeps ids apart when two are made at the same clock reading.
    return fmt::format("d{:x}-{:x}", since, MAILBOXES.fetch_add(1));
}

std::string deflate_samples(const std::vector<int16_t>& samples) {
    std::string raw(samples.size() * 2, '\0');
    for (size_t i = 0; i < samples.size(); ++i) {
        // Low byte first whatever the host's byte order: 258 becomes 02 01.
        auto u = static_cast<uint16_t>(samples[i]);
        raw[2 * i] = static_cast<char>(u & 0xff);
        raw[2 * i + 1] = static_cast<char>(u >> 8);
    }
    z_stream z{};
    // Negative window bits give a raw deflate stream, without zlib header or checksum.
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    std::string out(deflateBound(&z, raw.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = ::deflate(&z, Z_FINISH);
    // total_out is read before deflateEnd, and rc is checked after it, so a failure frees the
    // state too.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

std::string base64(std::string_view bytes) {
    // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 4 bytes in need 9, and the
    // resize keeps 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string audio(uint64_t seq, const Batch& batch, std::string_view receipt) {
    nlohmann::ordered_json j;
    j["at"] = batch.at;
    j["copy"] = std::string(receipt);
    j["seq"] = seq;
    j["zpcm"] = base64(deflate_samples(batch.samples));
    return j.dump();
}

Heard heard(std::string_view text) {
    auto parsed = base::records::parse(text);
    if (!parsed || !parsed->is_object()) return Other{};
    const auto& j = *parsed;
    auto t = j.find("t");
    if (t == j.end() || !t->is_string()) return Other{};
    const auto& kind = t->get_ref<const std::string&>();
    if (kind == "stopping") return Stopping{};
    if (kind == "hello") {
        auto e = j.find("epoch");
        // A hello without a non-empty epoch is no hello. The optional fields below keep their
        // defaults when missing or of another type.
        if (e == j.end() || !e->is_string() || e->get_ref<const std::string&>().empty()) return Other{};
        Hello h;
        if (auto a = j.find("accepted_copy"); a != j.end() && a->is_string()) h.accepted_copy = a->get<std::string>();
        if (auto r = j.find("revision"); r != j.end() && r->is_string()) h.revision = r->get<std::string>();
        if (auto f = j.find("from_record"); f != j.end() && f->is_boolean()) h.from_record = f->get<bool>();
        return h;
    }
    if (kind == "audio_ack") {
        auto s = j.find("seq");
        if (s == j.end() || !s->is_number_integer()) return Other{};
        // Unsigned is tried first so that values above the int64_t range survive. A seq of -1 or
        // 5.0 gives Other.
        if (s->is_number_unsigned()) return AudioAck{s->get<uint64_t>()};
        if (s->get<int64_t>() < 0) return Other{};
        return AudioAck{static_cast<uint64_t>(s->get<int64_t>())};
    }
    return Other{};
}

}  // namespace capture::assist_wire
