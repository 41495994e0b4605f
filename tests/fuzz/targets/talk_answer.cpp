// The remote side's SDP answer as the voice helper reads it before handing
// it to webrtcbin: a message or a refusal, and a message writes out as text
// that reads again.
#include <glib.h>

#include "linux.hpp"

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GstSDPMessage* sdp = nupi_talk::linux::answer_sdp(fuzz::text(data, size));
  if (!sdp) return 0;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
    for (guint j = 0; j < gst_sdp_media_attributes_len(m); ++j) (void)gst_sdp_media_get_attribute(m, j);
  }
  gchar* text = gst_sdp_message_as_text(sdp);
  if (!text) __builtin_trap();
  GstSDPMessage* again = nupi_talk::linux::answer_sdp(text);
  if (again) gst_sdp_message_free(again);
  g_free(text);
  gst_sdp_message_free(sdp);
  return 0;
}
