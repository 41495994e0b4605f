// The recognition ticket a page hands over, and the services' refusal
// replies that the clients read.
#include <base/records.hpp>
#include <dictate/stream/stream.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text(data, size);
  if (auto ticket = dictate::stream::parse_ticket(text)) {
    (void)dictate::stream::check_address(ticket->url.value_or(""));
    (void)dictate::stream::context_terms(ticket->terms);
    (void)dictate::stream::mask_key(std::string(text), ticket->key);
  }
  // The clients read each reply with the strict reader.
  if (const auto parsed = base::records::parse(text)) {
    const auto& reply = *parsed;
    (void)dictate::stream::soniox_refusal(reply);
    (void)dictate::stream::eleven_refusal(reply);
  }
  return 0;
}
