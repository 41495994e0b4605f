// AFL++'s driver hands the target its shared-memory test case, which is
// larger than the input: a read past the input's end would land in mapped
// memory and go unseen. Linked with --wrap, the driver's calls come here
// and the target gets a heap copy of exactly the input, as libFuzzer gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int __real_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int __wrap_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (!copy) std::abort();
  if (size) std::memcpy(copy, data, size);
  const int r = __real_LLVMFuzzerTestOneInput(copy, size);
  std::free(copy);
  return r;
}
