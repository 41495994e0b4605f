// Kept audio on the running program: the app's history folder, its signed-in
// account and its windows.
#pragma once

#include "keep/keep.hpp"

namespace shell {
class App;
}

namespace keep {

Outlet app_outlet(shell::App* app);

inline void keep_audio(shell::App* app, std::uint64_t dictation, Keep keep, std::uint64_t release_ms) {
  keep_audio(app_outlet(app), dictation, std::move(keep), release_ms);
}

}  // namespace keep
