/*
 * Checks the texts that reach the pages: each error kind must give its message unchanged, except
 * that a denied one gains a prefix, and must convert to a bare JSON string. A second test pins the
 * JSON keys of a process entry.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture/error.hpp"

using capture::Error;

TEST(Error, TextIsTheMessageAndDeniedCarriesItsPrefix) {
    struct Case {
        Error e;
        const char* text;
    } cases[] = {
        {Error::io("No space left on device"), "No space left on device"},
        {Error::encode("opus_encode_float: invalid argument"), "opus_encode_float: invalid argument"},
        {Error::denied("the microphone is muted"), "permission denied: the microphone is muted"},
        {Error::permission("not allowed"), "not allowed"},
        {Error::capture("the sound server did not answer; is PulseAudio or PipeWire running?"),
         "the sound server did not answer; is PulseAudio or PipeWire running?"},
        {Error::unsupported("Audio session process names are unavailable"),
         "Audio session process names are unavailable"},
        {Error::state("nothing is recording"), "nothing is recording"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.text(), c.text) << capture::kind_name(c.e.kind);
        // The pages receive exactly one JSON string.
        nlohmann::json j = c.e;
        // Stops here on another JSON type, since get<std::string> would throw.
        ASSERT_TRUE(j.is_string());
        EXPECT_EQ(j.get<std::string>(), c.text);
    }
}

#include "capture/models.hpp"

TEST(Models, AudioSessionProcessKeys) {
    // nlohmann::json sorts object keys by default, so the expected text is alphabetical whatever
    // order the conversion sets them in.
    nlohmann::json j = capture::models::AudioSessionProcess{"zoom", true, false, true};
    EXPECT_EQ(j.dump(), R"({"executable":"zoom","input":true,"output":false,"same_process":true})");
}
