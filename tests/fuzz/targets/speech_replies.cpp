// What the recognition services send back, and the ticket addresses the
// clients split: Soniox tokens, ElevenLabs refusals, Microsoft text frames.
#include <base/records.hpp>
#include <dictate/microsoft/wire.hpp>
#include <dictate/stream/socket.hpp>
#include <dictate/stream/stream.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text(data, size);
  if (auto frame = dictate::microsoft::parse(text)) (void)frame->second.dump();
  if (auto target = dictate::stream::split_url(text)) (void)dictate::stream::check_address(text);
  // The clients read each reply with the strict reader.
  if (const auto parsed = base::records::parse(text)) {
    const auto& reply = *parsed;
    std::string heard, pending;
    dictate::stream::Tally tally;
    (void)dictate::stream::soniox_tokens(reply, heard, pending, tally);
    (void)dictate::stream::most_heard(tally);
    (void)dictate::stream::early_words(heard, pending);
    (void)dictate::stream::eleven_refusal(reply);
  }
  return 0;
}
