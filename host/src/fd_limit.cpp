/*
 * Raises this process's soft open-file limit toward the hard limit, capped, leaving it alone when
 * it is already high enough.
 */
#include "fd_limit.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace roamlet {

// Soft 1024, hard 524288: min gives 8192, max keeps 8192; soft 16384 stays 16384.
rlim_t raised_soft_limit(rlim_t soft, rlim_t hard, rlim_t ceiling) {
  // RLIM_INFINITY is the largest rlim_t, so an unlimited hard limit yields the ceiling.
  return std::max(soft, std::min(hard, ceiling));
}

void raise_fd_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::fprintf(stderr, "roamlet: cannot read the file descriptor limit: %s\n", std::strerror(errno));
    return;
  }
  const rlim_t wanted = raised_soft_limit(limit.rlim_cur, limit.rlim_max);
  // No setrlimit call when nothing would change.
  if (wanted == limit.rlim_cur) return;
  limit.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    std::fprintf(stderr, "roamlet: cannot raise the file descriptor limit to %llu: %s\n",
                 static_cast<unsigned long long>(wanted), std::strerror(errno));
}

}  // namespace roamlet
