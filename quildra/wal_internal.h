// What the log's writer, reader, repair, truncation and statistics share; not for other users.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/file.h"

namespace quildra {

inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Opens an existing segment and checks its header; the file stands right behind the header.
platform::Result<platform::File> openSegmentFile(const std::string& path, int flags = O_RDWR);

// Counts one enqueued record and the rounds it failed to reserve room, for the statistics printer.
void countEnqueue(uint64_t rounds);
// Starts the task that prints the enqueue statistics, once per process.
void startEnqueueStatsPrinter();

}  // namespace quildra
