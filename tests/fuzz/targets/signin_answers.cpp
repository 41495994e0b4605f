// The product server's answers of a sign-in and of a door: the token form's,
// the account's and the door's. The first two bytes pick the status.
#include <mobile/signin.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(100 + ((data[0] << 8) | data[1]) % 500);
  const auto body = fuzz::text(data + 2, size - 2);
  (void)signin::read_token_answer(status, body);
  (void)signin::read_door_answer(status, body);
  // The user goes to the page whole, as the reply writes it.
  if (auto user = signin::read_account(body))
    (void)signin::Json(*user).dump(-1, ' ', false, signin::Json::error_handler_t::replace);
  return 0;
}
