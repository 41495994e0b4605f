// Which pages get the microphone.
#include <gtest/gtest.h>

#include "linux/webview_mic.hpp"

namespace {

TEST(WebviewMic, OnlyOurOwnPagesGetAudioAlone) {
  const struct {
    const char* uri;
    // Three rows expect a grant. The scheme is compared case-sensitively, so NUPI-APP is refused.
    bool audio, video, granted;
  } cases[] = {
      {"nupi-app://localhost", true, false, true},
      {"nupi-app://localhost/", true, false, true},
      {"nupi-app://localhost/index.html#/record", true, false, true},
      {"nupi-app://localhost/", true, true, false},   // audio and video
      {"nupi-app://localhost/", false, true, false},  // video only
      {"nupi-app://localhost/", false, false, false},
      {"nupi-app://localhost.example.com/", true, false, false},
      {"nupi-app://localhost:8080/", true, false, false},
      {"nupi-app://localhostx", true, false, false},
      {"nupi-app://other/", true, false, false},
      {"http://localhost/", true, false, false},
      {"https://localhost/", true, false, false},
      {"https://accounts.example.com/signin", true, false, false},
      {"NUPI-APP://localhost/", true, false, false},
      {"", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(webview_mic_linux::grants(c.uri, c.audio, c.video), c.granted);
  }
}

}  // namespace
