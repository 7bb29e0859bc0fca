/*
 * Fills a buffer from getrandom, continuing after short reads and signal interruptions and
 * returning false on other failures.
 */
#include <sys/random.h>

#include <cerrno>

#include "qv/random.h"

namespace qv {

bool secure_random(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace qv
