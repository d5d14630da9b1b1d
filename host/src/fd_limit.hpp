// Every native peer connection of the page holds a few file descriptors of its own, on top of
// what the web view and GStreamer keep open; the usual soft limit of 1024 is too close for a page
// at its connection cap, so the program asks for more at start.
#pragma once

#include <sys/resource.h>

namespace roamlet {

inline constexpr rlim_t fd_limit_ceiling = 8192;

// The soft limit to ask for: up to the hard limit but no higher than `ceiling`, and never below
// the current soft limit.
rlim_t raised_soft_limit(rlim_t soft, rlim_t hard, rlim_t ceiling = fd_limit_ceiling);

// Raises the soft RLIMIT_NOFILE as above. Silent on success, one line on stderr when it cannot.
void raise_fd_limit();

}  // namespace roamlet
