#include "common/parallel_gzip.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace velk {
namespace {

constexpr size_t kWindow = 32 * 1024;  // deflate's reach back
constexpr int kMaxDefaultThreads = 4;

// The CPUs this process may run on (a container or taskset may allow fewer
// than the machine has).
int UsableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// One block of the stream, from the thread that fills it through a worker
// back to the thread that writes it out.
struct Block {
  std::string input;
  std::string dictionary;  // the 32 KiB of input before this block
  bool last = false;
  // Set by the worker that takes the block, read after `done`.
  std::string output;
  uLong crc = 0;
  Error err;
  bool done = false;
};

// Compresses blocks into raw deflate: every block but the last ends with a
// sync flush, the last one with the stream's final block. One per worker.
class BlockDeflater {
 public:
  virtual ~BlockDeflater() = default;
  void Compress(Block& b) {
    b.crc =
        crc32(0, reinterpret_cast<const Bytef*>(b.input.data()), static_cast<uInt>(b.input.size()));
    // Room for stored blocks at worst; grown if a compressor wants more.
    b.output.resize(b.input.size() + b.input.size() / 16 + 1024);
    b.err = Deflate(b);
  }

 protected:
  virtual Error Deflate(Block& b) = 0;
};

class ZlibDeflater : public BlockDeflater {
 public:
  explicit ZlibDeflater(int level) {
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~ZlibDeflater() override {
    if (ok_) deflateEnd(&z_);
  }
  ZlibDeflater(const ZlibDeflater&) = delete;
  ZlibDeflater& operator=(const ZlibDeflater&) = delete;

 private:
  Error Deflate(Block& b) override {
    if (!ok_ || deflateReset(&z_) != Z_OK) return Error(ENOMEM, "deflate: cannot set up zlib");
    if (!b.dictionary.empty() &&
        deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(b.dictionary.data()),
                             static_cast<uInt>(b.dictionary.size())) != Z_OK) {
      return Error(EINVAL, "deflate: cannot set the dictionary");
    }
    z_.next_in = reinterpret_cast<Bytef*>(b.input.data());
    z_.avail_in = static_cast<uInt>(b.input.size());
    const int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
    size_t have = 0;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(b.output.data() + have);
      z_.avail_out = static_cast<uInt>(b.output.size() - have);
      int rc = deflate(&z_, flush);
      have = b.output.size() - z_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Error(EINVAL, std::string("deflate: ") + (z_.msg ? z_.msg : "stream error"));
      }
      // A flush is complete once it stopped with output room to spare.
      if (flush == Z_SYNC_FLUSH && z_.avail_in == 0 && z_.avail_out != 0) break;
      if (z_.avail_out == 0) b.output.resize(b.output.size() * 2);
    }
    b.output.resize(have);
    return Error();
  }

  z_stream z_{};
  bool ok_ = false;
};

class IgzipDeflater : public BlockDeflater {
 public:
  explicit IgzipDeflater(int level) : level_(level), level_buf_(LevelBufferSize(level)) {}

 private:
  static size_t LevelBufferSize(int level) {
    switch (level) {
      case 1:
        return ISAL_DEF_LVL1_DEFAULT;
      case 2:
        return ISAL_DEF_LVL2_DEFAULT;
      case 3:
        return ISAL_DEF_LVL3_DEFAULT;
      default:
        return 0;
    }
  }

  Error Deflate(Block& b) override {
    isal_deflate_init(&z_);
    z_.level = static_cast<uint32_t>(level_);
    z_.level_buf = level_buf_.empty() ? nullptr : level_buf_.data();
    z_.level_buf_size = static_cast<uint32_t>(level_buf_.size());
    z_.gzip_flag = IGZIP_DEFLATE;
    if (!b.dictionary.empty() &&
        isal_deflate_set_dict(&z_, reinterpret_cast<uint8_t*>(b.dictionary.data()),
                              static_cast<uint32_t>(b.dictionary.size())) != COMP_OK) {
      return Error(EINVAL, "deflate: cannot set the dictionary");
    }
    z_.next_in = reinterpret_cast<uint8_t*>(b.input.data());
    z_.avail_in = static_cast<uint32_t>(b.input.size());
    z_.end_of_stream = b.last ? 1 : 0;
    z_.flush = b.last ? NO_FLUSH : SYNC_FLUSH;
    size_t have = 0;
    for (;;) {
      const size_t before = have;
      z_.next_out = reinterpret_cast<uint8_t*>(b.output.data() + have);
      z_.avail_out = static_cast<uint32_t>(b.output.size() - have);
      int rc = isal_deflate(&z_);
      have = b.output.size() - z_.avail_out;
      if (rc != COMP_OK)
        return Error(EINVAL, "deflate: igzip failed with code " + std::to_string(rc));
      if (b.last ? z_.internal_state.state == ZSTATE_END : z_.avail_in == 0 && z_.avail_out != 0) {
        break;
      }
      if (z_.avail_out != 0 && z_.avail_in == 0 && have == before) {
        return Error(EINVAL, "deflate: igzip made no progress");
      }
      if (z_.avail_out == 0) b.output.resize(b.output.size() * 2);
    }
    b.output.resize(have);
    return Error();
  }

  int level_;
  std::vector<uint8_t> level_buf_;
  isal_zstream z_{};
};

// libdeflate compresses a whole buffer into a whole deflate stream: it takes
// no dictionary, and its last deflate block is always marked final. To chain
// such streams into one, a block that is not the stream's last has its
// final mark cleared and an empty stored block (what a sync flush writes)
// put right after its end, which brings the next block to a byte boundary.
// Where that mark and that end lie takes the block structure, which zlib's
// inflate reports as it stops at each deflate block's end (Z_BLOCK); the
// same walk checks that the block inflates back to exactly its input.
class LibdeflateDeflater : public BlockDeflater {
 public:
  explicit LibdeflateDeflater(int level) : compressor_(libdeflate_alloc_compressor(level)) {
    inflate_ok_ = inflateInit2(&walk_, -MAX_WBITS) == Z_OK;
  }
  ~LibdeflateDeflater() override {
    if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
    if (inflate_ok_) inflateEnd(&walk_);
  }
  LibdeflateDeflater(const LibdeflateDeflater&) = delete;
  LibdeflateDeflater& operator=(const LibdeflateDeflater&) = delete;

 private:
  Error Deflate(Block& b) override {
    if (compressor_ == nullptr || !inflate_ok_) {
      return Error(ENOMEM, "deflate: cannot set up libdeflate");
    }
    b.output.resize(libdeflate_deflate_compress_bound(compressor_, b.input.size()));
    const size_t n = libdeflate_deflate_compress(compressor_, b.input.data(), b.input.size(),
                                                 b.output.data(), b.output.size());
    if (n == 0) return Error(EINVAL, "deflate: libdeflate ran out of output room");
    b.output.resize(n);
    return b.last ? Error() : ContinueAfter(b);
  }

  // Turns b.output from a whole deflate stream into a part that the next
  // block's output can follow.
  Error ContinueAfter(Block& b) {
    auto* bytes = reinterpret_cast<unsigned char*>(b.output.data());
    if (inflateReset(&walk_) != Z_OK) return Error(ENOMEM, "deflate: cannot reset zlib");
    // One byte of room beyond the input shows a block that inflates longer.
    inflated_.resize(b.input.size() + 1);
    walk_.next_in = bytes;
    walk_.avail_in = static_cast<uInt>(b.output.size());
    walk_.next_out = reinterpret_cast<Bytef*>(inflated_.data());
    walk_.avail_out = static_cast<uInt>(inflated_.size());
    // The first block's header starts at the first bit. A raw inflate reads
    // it on its first call, so the mark is cleared in the buffer beforehand.
    bool in_final_block = (bytes[0] & 1) != 0;
    bytes[0] &= 0xfe;
    size_t end_bit = 0;
    for (;;) {
      const int rc = inflate(&walk_, Z_BLOCK);
      if (rc != Z_OK) return WalkError("inflates with code " + std::to_string(rc));
      if ((walk_.data_type & 128) == 0) return WalkError("stops inside a deflate block");
      // At a block's end; the lowest `unused` bits of the byte before
      // next_in are not read yet.
      const int unused = walk_.data_type & 7;
      const size_t used = static_cast<size_t>(walk_.next_in - bytes);
      if (in_final_block) {
        end_bit = 8 * used - static_cast<size_t>(unused);
        break;
      }
      if (unused > 0) {
        // The next header's first bit is already in inflate's bit buffer:
        // clear it there too.
        unsigned char& byte = bytes[used - 1];
        const int mark = 1 << (8 - unused);
        in_final_block = (byte & mark) != 0;
        byte &= static_cast<unsigned char>(~mark);
        if (inflatePrime(&walk_, -1, 0) != Z_OK ||
            inflatePrime(&walk_, unused, byte >> (8 - unused)) != Z_OK) {
          return WalkError("cannot re-read its next block header");
        }
      } else {
        if (walk_.avail_in == 0) return WalkError("ends without a final block");
        in_final_block = (bytes[used] & 1) != 0;
        bytes[used] &= 0xfe;
      }
    }
    const size_t inflated = inflated_.size() - walk_.avail_out;
    if (inflated != b.input.size() ||
        std::memcmp(inflated_.data(), b.input.data(), inflated) != 0) {
      return WalkError("does not inflate back to its input");
    }
    // Drops the padding after the final block's last bit, then writes an
    // empty stored block there: three header bits (not final, stored), up
    // to the byte boundary, then the length 0 and its complement.
    b.output.resize((end_bit + 7) / 8);
    if (end_bit % 8 != 0)
      bytes[end_bit / 8] &= static_cast<unsigned char>((1 << (end_bit % 8)) - 1);
    if (end_bit % 8 == 0 || end_bit % 8 > 5) b.output.push_back('\0');
    b.output.append("\0\0\xff\xff", 4);
    return Error();
  }

  static Error WalkError(const std::string& what) {
    return Error(EINVAL, "deflate: libdeflate's output " + what);
  }

  libdeflate_compressor* compressor_;
  z_stream walk_{};
  bool inflate_ok_ = false;
  std::string inflated_;
};

std::unique_ptr<BlockDeflater> MakeDeflater(const GzipOptions& o) {
  if (o.engine == GzipEngine::kZlib) return std::make_unique<ZlibDeflater>(o.level);
  if (o.engine == GzipEngine::kLibdeflate) return std::make_unique<LibdeflateDeflater>(o.level);
  return std::make_unique<IgzipDeflater>(o.level);
}

}  // namespace

struct ParallelGzip::Impl {
  Sink sink;
  GzipOptions options;
  size_t max_in_flight = 0;

  // Owned by the writing thread.
  std::string pending;  // input of the block being filled
  std::string window;   // the last 32 KiB of input handed to blocks
  uLong crc = 0;
  uLong total = 0;  // input length modulo 2^32, as the trailer wants it
  bool header_written = false;
  bool finished = false;
  Error failure;

  Mutex mu;
  std::condition_variable_any changed;
  // Blocks in stream order; the first `taken` ones are with workers or done.
  std::deque<std::unique_ptr<Block>> blocks GUARDED_BY(mu);
  size_t taken GUARDED_BY(mu) = 0;
  bool stopping GUARDED_BY(mu) = false;
  std::vector<std::jthread> workers;
  // Compresses on the writing thread when no worker could be started.
  std::unique_ptr<BlockDeflater> inline_deflater;

  ~Impl() {
    {
      MutexLock lock(mu);
      stopping = true;
    }
    changed.notify_all();
    workers.clear();  // joins
  }

  void Work() EXCLUDES(mu) {
    std::unique_ptr<BlockDeflater> deflater = MakeDeflater(options);
    for (;;) {
      Block* b;
      {
        MutexLock lock(mu);
        // The condition variable unlocks and relocks `mu` itself.
        changed.wait(mu, [&]() REQUIRES(mu) { return stopping || taken < blocks.size(); });
        if (stopping) return;
        b = blocks[taken++].get();
      }
      deflater->Compress(*b);
      {
        MutexLock lock(mu);
        b->done = true;
      }
      changed.notify_all();
    }
  }

  // Hands a block to the workers, waiting first when enough are in flight.
  Error Submit(bool last) EXCLUDES(mu) {
    auto b = std::make_unique<Block>();
    b->input = std::move(pending);
    pending = std::string();
    b->dictionary = window;
    b->last = last;
    if (b->input.size() >= kWindow) {
      window.assign(b->input, b->input.size() - kWindow, kWindow);
    } else {
      window += b->input;
      if (window.size() > kWindow) window.erase(0, window.size() - kWindow);
    }
    if (workers.empty()) {
      inline_deflater->Compress(*b);
      {
        MutexLock lock(mu);
        b->done = true;
        blocks.push_back(std::move(b));
        ++taken;
      }
      return WriteOutDone();
    }
    for (;;) {
      {
        MutexLock lock(mu);
        if (blocks.size() < max_in_flight) {
          blocks.push_back(std::move(b));
          break;
        }
      }
      if (Error err = WriteOutFront(/*wait=*/true); !err.ok()) return err;
    }
    changed.notify_all();
    return WriteOutDone();
  }

  // Writes out the finished blocks at the front of the stream.
  Error WriteOutDone() EXCLUDES(mu) {
    for (;;) {
      {
        MutexLock lock(mu);
        if (blocks.empty() || !blocks.front()->done) return Error();
      }
      if (Error err = WriteOutFront(/*wait=*/false); !err.ok()) return err;
    }
  }

  // Takes the first block off the queue (waiting until it is done) and
  // hands its output to the sink.
  Error WriteOutFront(bool wait) EXCLUDES(mu) {
    std::unique_ptr<Block> b;
    {
      MutexLock lock(mu);
      if (wait) {
        changed.wait(mu, [&]() REQUIRES(mu) { return !blocks.empty() && blocks.front()->done; });
      }
      b = std::move(blocks.front());
      blocks.pop_front();
      --taken;
    }
    if (!b->err.ok()) return b->err;
    if (!header_written) {
      // No name and no time, so equal input gives equal bytes; OS "Unix".
      // The extra flags say "slowest" only for zlib's level 9.
      const char xfl = options.engine == GzipEngine::kZlib && options.level == 9 ? 2 : 0;
      const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, xfl, 3};
      if (Error err = sink(std::string_view(header, sizeof header)); !err.ok()) return err;
      header_written = true;
    }
    crc = crc32_combine(crc, b->crc, static_cast<z_off_t>(b->input.size()));
    total += static_cast<uLong>(b->input.size());
    return sink(b->output);
  }
};

ParallelGzip::ParallelGzip(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ParallelGzip::~ParallelGzip() = default;

Result<std::unique_ptr<ParallelGzip>> ParallelGzip::Create(Sink sink, GzipOptions options) {
  int max_level = ISAL_DEF_MAX_LEVEL;
  int default_level = ISAL_DEF_MAX_LEVEL;
  if (options.engine == GzipEngine::kZlib) {
    max_level = 9;
    default_level = 6;
  } else if (options.engine == GzipEngine::kLibdeflate) {
    max_level = 12;
    default_level = 4;
  }
  if (options.level < 0) options.level = default_level;
  if (options.level > max_level) {
    return Error(EINVAL, "gzip: compression level " + std::to_string(options.level) + " is above " +
                             std::to_string(max_level));
  }
  if (options.threads < 0) return Error(EINVAL, "gzip: negative thread count");
  if (options.block_size < 2 * kWindow) return Error(EINVAL, "gzip: block size below 64 KiB");
  auto impl = std::make_unique<Impl>();
  impl->sink = std::move(sink);
  impl->options = options;
  // By default at most four workers, as memory grows with them.
  int threads = options.threads > 0 ? options.threads : std::min(UsableCpus(), kMaxDefaultThreads);
  impl->pending.reserve(options.block_size);
  Impl* raw = impl.get();
  // A thread that cannot be started (the process or user is at its thread
  // limit, or memory is short) is no reason to fail the stream, let alone to
  // throw: the stream is compressed by the workers that did start, or on the
  // writing thread when none did.
  for (int i = 0; i < threads; ++i) {
    try {
      impl->workers.emplace_back([raw] { raw->Work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (impl->workers.empty()) impl->inline_deflater = MakeDeflater(options);
  // Two blocks per worker keep every worker busy while the writing thread
  // fills the next block and writes out finished ones.
  impl->max_in_flight = 2 * impl->workers.size();
  return std::unique_ptr<ParallelGzip>(new ParallelGzip(std::move(impl)));
}

Error ParallelGzip::Write(std::string_view data) {
  Impl& s = *impl_;
  if (!s.failure.ok()) return s.failure;
  if (s.finished) return s.failure = Error(EINVAL, "gzip: write after the stream was finished");
  while (!data.empty()) {
    size_t room = s.options.block_size - s.pending.size();
    size_t n = std::min(room, data.size());
    s.pending.append(data.data(), n);
    data.remove_prefix(n);
    if (s.pending.size() == s.options.block_size) {
      if (Error err = s.Submit(/*last=*/false); !err.ok()) return s.failure = err;
    }
  }
  return Error();
}

Error ParallelGzip::Finish() {
  Impl& s = *impl_;
  if (!s.failure.ok()) return s.failure;
  if (s.finished) return s.failure = Error(EINVAL, "gzip: stream finished twice");
  s.finished = true;
  if (Error err = s.Submit(/*last=*/true); !err.ok()) return s.failure = err;
  for (;;) {
    {
      MutexLock lock(s.mu);
      if (s.blocks.empty()) break;
    }
    if (Error err = s.WriteOutFront(/*wait=*/true); !err.ok()) return s.failure = err;
  }
  unsigned char trailer[8];
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>(s.crc >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(s.total >> (8 * i));
  }
  if (Error err = s.sink(std::string_view(reinterpret_cast<char*>(trailer), sizeof trailer));
      !err.ok()) {
    return s.failure = err;
  }
  return Error();
}

}  // namespace velk
