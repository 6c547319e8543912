/*
 * Passes each libFuzzer input to the target named by KELVO_FUZZ_TARGET.
 */
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kelvo::fuzz::KELVO_FUZZ_TARGET(data, size);
}
