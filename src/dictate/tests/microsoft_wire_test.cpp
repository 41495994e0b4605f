// The Microsoft client's endpoint and connection id.
#include <gtest/gtest.h>

#include "dictate/microsoft/wire.hpp"

namespace dictate::microsoft {
namespace {

TEST(Microsoft, EndpointAndConnectionId) {
  EXPECT_EQ(endpoint("wss://westeurope.stt.example.com/speech/recognition/conversation/cognitiveservices/v1"),
            "wss://westeurope.stt.example.com/speech/recognition/conversation/cognitiveservices/v1"
            "?format=simple&lidEnabled=true&segmentationSilenceTimeoutMs=2000");
  EXPECT_EQ(endpoint("wss://h/v1?language=de-DE"),
            "wss://h/v1?language=de-DE&format=simple&lidEnabled=true&segmentationSilenceTimeoutMs=2000");
  EXPECT_EQ(endpoint("wss://h/v1?"), "wss://h/v1?format=simple&lidEnabled=true&segmentationSilenceTimeoutMs=2000");
  auto a = connection_id(), b = connection_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace dictate::microsoft
