// The Microsoft speech client's wire, as far as it is plain data.
#pragma once

#include <string>
#include <string_view>

namespace dictate::microsoft {

// The endpoint: the client's pairs after "?", or after "&" when the address
// already holds a query.
std::string endpoint(std::string_view url);
// A fresh X-ConnectionId: 32 upper-case hex digits.
std::string connection_id();

}  // namespace dictate::microsoft
