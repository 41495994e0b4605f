// The meeting selected in a browser. This system has no source for one.
#pragma once

#include "command_gen.hpp"

namespace browser_meeting {

class Bodies : public nupi::svc::Side {
 public:
  nupi::Answer selected_browser_meeting(const nupi::Call& c, const nupi::args::selected_browser_meeting&) override;
};

}  // namespace browser_meeting
