// The notes commands' request records as the pages send them: upload,
// live push and attachment, each read strictly from its text.
#include <mobile/records.hpp>

#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto t = fuzz::text(data, size);
  (void)upload::parse_upload_request(t);
  (void)live::parse_live_request(t);
  (void)attach::parse_attach_request(t);
  return 0;
}
