#include "side/browser_meeting.hpp"

namespace browser_meeting {

nupi::Answer Bodies::selected_browser_meeting(const nupi::Call&, const nupi::args::selected_browser_meeting&) {
  // Only main may ask, and this system has no browser-meeting source: null
  // either way.
  return nupi::null();
}

}  // namespace browser_meeting
