// The microphone for the program's own pages: the main window's web view
// may capture sound (getUserMedia) and grants audio-only requests of pages
// served from the app origin; everything else keeps WebKitGTK's refusal.
#pragma once

#include <string_view>

namespace shell {
class App;
}

namespace webview_mic_linux {

// Whether a page at `uri` is one of ours: the app origin itself or a path
// under it.
bool own_page(std::string_view uri);
// Whether a user-media request of a page at `uri` is granted.
bool grants(std::string_view uri, bool audio, bool video);

// Set-up step: configures the window labelled "main" and answers its
// permission requests; nothing without that window.
void allow(shell::App& app);

}  // namespace webview_mic_linux
