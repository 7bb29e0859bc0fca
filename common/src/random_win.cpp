/*
 * Fills a buffer from the system-preferred generator, returning true when the status is zero.
 */
#include <windows.h>
#include <bcrypt.h>

#include "qv/random.h"

namespace qv {

bool secure_random(void* out, std::size_t size) {
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(size),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

}  // namespace qv
