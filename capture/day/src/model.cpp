/*
 * Loads a speech model once, scores windows of samples with it, and holds the arithmetic around
 * that: averaging samples three to one, choosing where windows start, and turning class scores
 * into a number from 0 to 100. model() hands out one shared plan, or the text of the load failure.
 * Engine exceptions become error strings in both loading and scoring, so callers look at the
 * expected value.
 */
#include "capture/day/model.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#if NUPI_HAVE_YAMNET
// The model's bytes, linked in by yamnet.S.
extern "C" const char nupi_yamnet_start[];
extern "C" const char nupi_yamnet_end[];
#endif

#if NUPI_TESTING
#include <cstdlib>
#include <string_view>
#endif

namespace capture::day_yamnet {
namespace {

constexpr const char* INPUT = "waveform_binary";
constexpr const char* OUTPUT = "tower0/network/layer32/final_output";
// A scan never takes more than two cores from the capture threads.
constexpr int THREADS = 2;

// An OpenCV exception's what() wraps the message in version and source details; err is the bare
// message, so it is preferred when present.
std::string engine_text(const std::exception& e) {
    if (auto* cv_error = dynamic_cast<const cv::Exception*>(&e); cv_error && !cv_error->err.empty())
        return cv_error->err;
    return e.what();
}

class Net final : public Plan {
public:
    explicit Net(cv::dnn::Net net) : net_(std::move(net)) {}

    std::expected<int, std::string> score(std::span<const float> window) override {
        cv::Mat out;
        try {
            // The Mat borrows the caller's samples without copying, so the window must stay alive
            // until forward() returns. The cast is there because the Mat constructor takes a
            // non-const pointer.
            cv::Mat in(1, static_cast<int>(window.size()), CV_32F, const_cast<float*>(window.data()));
            net_.setInput(in, INPUT);
            out = net_.forward(OUTPUT);
        } catch (const std::exception& e) {
            return std::unexpected(fmt::format("the speech model failed: {}", engine_text(e)));
        }
        if (out.depth() != CV_32F)
            return std::unexpected(fmt::format("the speech model answered values of OpenCV type {}, not 32-bit float",
                                               cv::typeToString(out.type())));
        const size_t n = out.empty() ? 0 : out.total() * static_cast<size_t>(out.channels());
        if (n != CLASSES) return std::unexpected(fmt::format("the speech model answered {} scores, not {}", n, CLASSES));
        // The span below needs the scores in one unbroken run of memory.
        if (!out.isContinuous()) out = out.clone();
        return speech_score({out.ptr<float>(), n});
    }

private:
    cv::dnn::Net net_;
};

std::span<const char> stored_bytes() {
#if NUPI_TESTING
    // Tests load an empty model to see the load failure.
    if (const char* v = std::getenv("NUPI_TEST_SCAN_MODEL"); v && std::string_view(v) == "empty") return {};
#endif
#if NUPI_HAVE_YAMNET
    return {nupi_yamnet_start, static_cast<size_t>(nupi_yamnet_end - nupi_yamnet_start)};
#else
    return {};
#endif
}

std::expected<std::shared_ptr<Plan>, std::string> load() {
    auto bytes = stored_bytes();
#if !NUPI_HAVE_YAMNET
    if (bytes.empty()) return std::unexpected("the speech model would not load: this build carries no speech model");
#endif
    try {
        cv::setNumThreads(THREADS);
        cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
        if (net.empty()) return std::unexpected("the speech model would not load: the model holds no layers");
        net.setInputShape(INPUT, {1, static_cast<int>(WINDOW)});
        // One silent window lets the engine build and optimise its plan now,
        // so a model that cannot run fails here, as a load failure.
        std::vector<float> zeros(WINDOW, 0.0f);
        cv::Mat in(1, static_cast<int>(WINDOW), CV_32F, zeros.data());
        net.setInput(in, INPUT);
        net.forward(OUTPUT);
        return std::make_shared<Net>(std::move(net));
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("the speech model would not load: {}", engine_text(e)));
    }
}

}  // namespace

std::expected<std::shared_ptr<Plan>, std::string> model() {
    // The first caller loads while concurrent callers wait. A failure is kept as well, so later
    // calls return the same text without a second try.
    static std::once_flag once;
    static std::expected<std::shared_ptr<Plan>, std::string> loaded = std::unexpected(std::string());
    std::call_once(once, [] { loaded = load(); });
    return loaded;
}

std::vector<float> to_16k(std::span<const float> samples) {
    std::vector<float> out;
    out.reserve((samples.size() + 2) / 3);
    for (size_t i = 0; i < samples.size(); i += 3) {
        // The last group may hold one or two samples and is divided by its own size: seven samples
        // give three outputs, the third being the seventh sample itself.
        const size_t n = std::min<size_t>(3, samples.size() - i);
        float sum = 0.0f;
        for (size_t k = 0; k < n; ++k) sum += samples[i + k];
        out.push_back(sum / static_cast<float>(n));
    }
    return out;
}

std::vector<size_t> window_starts(size_t m) {
    // Start 0 is returned even when m is below WINDOW, so a lone window can reach past the
    // samples.
    std::vector<size_t> starts{0};
    if (m <= WINDOW) return starts;
    const size_t last = m - WINDOW;
    for (size_t s = HOP; s <= last; s += HOP) starts.push_back(s);
    // The tail gets a window flush with the end, unless a hop already landed there. If WINDOW were
    // 10 and HOP 4, m = 17 would give 0, 4, 7 and m = 18 would give 0, 4, 8.
    if (starts.back() != last) starts.push_back(last);
    return starts;
}

int speech_score(std::span<const float> classes) {
    // Starting at zero makes an empty span, or one with no positive value, score 0. A best of
    // 0.426 gives 42.6 and so 43.
    double best = 0.0;
    for (size_t i = 0; i < std::min<size_t>(4, classes.size()); ++i)
        if (classes[i] > best) best = classes[i];  // a NaN never compares greater
    const double r = std::round(100.0 * best);  // halves away from zero
    return static_cast<int>(std::clamp(r, 0.0, 100.0));
}

}  // namespace capture::day_yamnet
