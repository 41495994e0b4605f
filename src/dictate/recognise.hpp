// Recognition tasks on an io_context of one's own, with the clients' bounds.
#pragma once

#include "dictate/dictate.hpp"
#include "dictate/stream/run.hpp"

namespace dictate {

Recognise recognition(boost::asio::io_context& io, stream::Setup setup);

}  // namespace dictate
