#pragma once
// A recording's mixer in a temporary folder, and ways to find our own
// record streams on the harness's server.

#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "capture/linux/capture.hpp"
#include "capture/linux/session.hpp"
#include "capture/mixer.hpp"
#include "fixture.hpp"
#include <test_support/temp_dir.hpp>

namespace nupi_test {

struct Recording {
    test_support::TempDir tmp;
    std::filesystem::path dir;
    std::filesystem::path file;
    capture::mixer::Handle mixer;

    explicit Recording(const std::string& name)
        : tmp(std::filesystem::temp_directory_path(), "nupi-rec-" + name + "-"), dir(tmp.path) {
        file = dir / "rec.ogg";
        auto m = capture::mixer::Mixer::create(file);
        if (!m) ADD_FAILURE() << m.error().message;
        else mixer = std::make_shared<capture::mixer::Shared>(std::move(*m));
    }
};

// The index of this process's record stream of that name ("microphone" or
// "meeting sound"), when the server lists one.
inline std::optional<uint32_t> own_stream(const std::string& name) {
    auto s = capture::linux::pulse::Session::open();
    if (!s) return std::nullopt;
    auto streams = s->recording_streams();
    if (!streams) return std::nullopt;
    const std::string pid = std::to_string(::getpid());
    for (const auto& st : *streams)
        if (st.props.process_id == pid && st.props.media_name == name) return st.index;
    return std::nullopt;
}

// Waits until the half's death is recorded; answers it.
inline std::optional<capture::session::Ending> death(const capture::linux::Capture& c, int half,
                                                     std::chrono::milliseconds limit) {
    std::optional<capture::session::Ending> e;
    eventually(
        [&] {
            auto d = c.died();
            e = half == 0 ? d.mic : d.sys;
            return e.has_value();
        },
        limit);
    return e;
}

// Sets a server setting for the length of a test and puts it back.
class Restore {
public:
    Restore(const std::string& set, std::string undo) : undo_(std::move(undo)) { sh(set); }
    ~Restore() { sh(undo_); }

private:
    std::string undo_;
};

}  // namespace nupi_test
