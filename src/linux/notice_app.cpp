// The call notices on the running application: its events, its main
// window and its blocking pool.
#include "linux/notice.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"
#include "window_actions.hpp"

namespace linux_notice {
namespace {

class AppHost : public Host {
 public:
  explicit AppHost(shell::App& app) : app_(app) {}
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override { app_.emit(event, payload); }
  void show_main() override { window_actions::show(app_); }
  void background(std::function<void()> work) override { app_.runtime().spawn_blocking(std::move(work)); }

 private:
  shell::App& app_;
};

}  // namespace

std::expected<void, std::string> install(shell::App& app) { return install(std::make_shared<AppHost>(app)); }

}  // namespace linux_notice
