// The process's limit of open descriptors (sockets included): a service that
// serves many clients raises it at start, and the vision server sizes its
// client list by it.
#pragma once

#include <cstddef>

namespace halden::platform {

// Raises this process's soft limit of open descriptors to its hard limit, so
// that a service started with a low soft limit still has room; returns the
// soft limit now in force.
std::size_t RaiseDescriptorLimit();
// The soft limit of open descriptors now in force.
std::size_t DescriptorLimit();
// Opens standard input, output and error on the null device where they are
// closed, so that the next descriptors the program makes (a pipe, a socket)
// cannot take their numbers and receive its log lines. First thing in main.
void OpenClosedStandardDescriptors();

}  // namespace halden::platform
