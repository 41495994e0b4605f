// The crash-report commands as a side module, on the app's data folder.
#pragma once

#include <shell/app.hpp>

#include "command_gen.hpp"
#include "crash_reports/reports.hpp"

namespace crash_reports {

class Bodies final : public nupi::svc::Side {
 public:
  nupi::Answer crash_reports(const nupi::Call& c) override {
    return ::crash_reports::crash_reports(c.window, folder(c));
  }
  nupi::Answer crash_reports_ack(const nupi::Call& c, const nupi::args::crash_reports_ack& a) override {
    return ::crash_reports::crash_reports_ack(c.window, a.ids, folder(c));
  }

 private:
  // Without the app the answer names the missing folder.
  static fs::path folder(const nupi::Call& c) { return c.app ? c.app->folders().local_data : fs::path(); }
};

}  // namespace crash_reports
