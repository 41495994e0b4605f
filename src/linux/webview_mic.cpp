#include "linux/webview_mic.hpp"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "shell/app.hpp"
#include "shell/window.hpp"

namespace webview_mic_linux {
namespace {

gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const gchar* uri = webkit_web_view_get_uri(view);
  if (!uri) return FALSE;
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  if (!grants(uri, webkit_user_media_permission_is_for_audio_device(media),
              webkit_user_media_permission_is_for_video_device(media)))
    return FALSE;
  webkit_permission_request_allow(request);
  return TRUE;
}

void configure(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  // Capture may start while the window is in the background.
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    const char* id = webkit_feature_get_identifier(f);
    if (id && std::string_view(id) == "GetUserMediaRequiresFocus") webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(all);
#ifdef NUPI_TESTING
  // Test machines have no camera: WebKit's stand-in devices (a camera and a
  // microphone) let a test ask for video, so the refusal it meets is ours.
  if (std::getenv("NUPI_TEST_MOCK_CAPTURE")) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
#endif
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), nullptr);
}

}  // namespace

bool own_page(std::string_view uri) {
  const std::string_view origin = shell::ORIGIN;
  if (!uri.starts_with(origin)) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/';
}

bool grants(std::string_view uri, bool audio, bool video) { return own_page(uri) && audio && !video; }

void allow(shell::App& app) {
  auto main = app.window("main");
  if (!main) return;
  // A window the shell cannot reach keeps WebKitGTK's defaults.
  (void)main->with_web_view(configure);
}

}  // namespace webview_mic_linux
