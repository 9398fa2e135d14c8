// A gzip writer that compresses on several cores and still produces ONE
// gzip member (RFC 1952) holding ONE deflate stream, so any reader that
// inflates a single stream (zlib's inflate, GNU tar, Python's tarfile) sees
// every byte.
//
// The input is cut into blocks; worker threads deflate the blocks
// independently, each primed with the last 32 KiB of the block before it
// as its dictionary, so matches reach back across block borders and the
// output is within a fraction of a percent of one-thread zlib at the same
// level (libdeflate takes no dictionary, so its blocks start afresh). Every
// block but the last ends with a sync flush (an empty stored block), which
// leaves its bits byte-aligned, so the blocks' outputs are simply written
// one after the other. The check value of the whole input
// is joined from the blocks' CRC-32s with crc32_combine.
//
// Thread rules: Write and Finish belong to one thread, which is also the
// only one that calls the sink, always in stream order. The workers only
// compress. Memory stays bounded: at most a few blocks per worker are in
// flight, and Write waits when they are all taken.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace velk {

// The deflate implementation that compresses the blocks (measured against
// each other in docs/PERFORMANCE.md). libdeflate at level 4 needs about a
// third of gzip's CPU time for an archive no larger than gzip's; ISA-L's
// igzip is faster still, for an archive 5-11 % larger; zlib gives gzip's
// own sizes at gzip's speed.
enum class GzipEngine { kLibdeflate, kIgzip, kZlib };

struct GzipOptions {
  GzipEngine engine = GzipEngine::kLibdeflate;
  // The engine's level: libdeflate 0 to 12, igzip 0 to 3, zlib 0 (stored)
  // to 9 (smallest). Negative means the engine's default: libdeflate 4,
  // igzip 3, zlib 6.
  int level = -1;
  // Worker threads; 0 means one per CPU this process may run on, at most 4.
  int threads = 0;
  // Input bytes per block. Each block costs its workers 32 KiB of
  // dictionary priming, so blocks are large enough to make that small.
  size_t block_size = 1 << 20;
};

class ParallelGzip {
 public:
  // Receives the compressed bytes in order; an error stops the stream and
  // is returned by the Write or Finish that called it.
  using Sink = std::function<Error(std::string_view)>;

  // EINVAL for a level above the engine's highest, a negative thread count
  // or a block smaller than 64 KiB. Starts the workers.
  static Result<std::unique_ptr<ParallelGzip>> Create(Sink sink, GzipOptions options = {});

  // Stops the workers; output not yet handed to the sink is dropped. Call
  // Finish for a complete stream.
  ~ParallelGzip();
  ParallelGzip(const ParallelGzip&) = delete;
  ParallelGzip& operator=(const ParallelGzip&) = delete;

  // Adds `data` to the stream. Returns the first error of the sink or of
  // zlib (ENOMEM); after an error every later call returns it again.
  Error Write(std::string_view data);

  // Compresses what is left, hands the sink the rest of the stream and the
  // gzip trailer. The stream is complete only when this returns ok; no
  // Write after it.
  Error Finish();

 private:
  struct Impl;
  explicit ParallelGzip(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk
