/*
 * Binds an Outlet to the running app's history folder, account owner and events; with a null app
 * nothing is emitted.
 */
#include "keep/keep_app.hpp"

#include "dictation/bodies.hpp"
#include "shell/app.hpp"

namespace keep {

Outlet app_outlet(shell::App* app) {
  return Outlet{[app] { return dictation::history_dir(app); }, [] { return dictation::OWNER.get(); },
                [app](const std::string& event, const nlohmann::ordered_json& payload) {
                  if (app) app->emit(event, payload);
                }};
}

}  // namespace keep
