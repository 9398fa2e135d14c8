// Feeds arbitrary bytes to the streaming multipart reader, once whole and
// once in pieces whose sizes the input chooses. Checked properties: the two
// readings report the same parts, bytes and outcome (chunking never changes
// what a body means); the reader never holds more than one delimiter line
// plus one header block of unread input; a body ends with a part's end only
// after its begin.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/multipart.h"

namespace {

constexpr char kBoundary[] = "b0undary";
// One delimiter line and one header block, with room for the CRLFs and
// dashes around them.
constexpr size_t kMaxBuffered = (64 << 10) + sizeof kBoundary + 64;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "multipart_fuzz: %s\n", what);
  std::abort();
}

// The events of one reading as text: "B<name>|" at each part's begin, the
// data as it comes, "E|" at each end, then the outcome.
struct Reading {
  std::string events;
  bool ok = true;
  int parts = 0;
};

Reading Read(std::string_view body, std::string_view sizes) {
  Reading out;
  int open_parts = 0;
  velk::MultipartReader::Handler handler;
  handler.on_part_begin = [&](const velk::PartHeaders& h) {
    if (open_parts != 0) Die("part begins inside another part");
    ++open_parts;
    out.events += "B" + h.FormName().value_or("-") + "|";
    return velk::Error();
  };
  handler.on_part_data = [&](std::string_view d) {
    if (open_parts != 1) Die("data outside a part");
    out.events.append(d);
    return velk::Error();
  };
  handler.on_part_end = [&] {
    if (open_parts != 1) Die("part ends without a begin");
    --open_parts;
    out.events += "E|";
    return velk::Error();
  };
  velk::MultipartReader reader(kBoundary, handler);
  size_t at = 0, step = 0;
  while (at < body.size()) {
    size_t n =
        sizes.empty() ? body.size() : 1 + static_cast<unsigned char>(sizes[step++ % sizes.size()]);
    n = std::min(n, body.size() - at);
    if (!reader.Feed(body.substr(at, n)).ok()) {
      out.ok = false;
      break;
    }
    if (reader.buffered_bytes() > kMaxBuffered) Die("reader holds too much input");
    at += n;
  }
  if (out.ok) out.ok = reader.Finish().ok();
  out.parts = reader.parts_done();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte says how many of the next bytes are chunk sizes.
  size_t nsizes = std::min<size_t>(data[0] % 16, size - 1);
  std::string_view sizes(reinterpret_cast<const char*>(data + 1), nsizes);
  std::string_view body(reinterpret_cast<const char*>(data + 1 + nsizes), size - 1 - nsizes);
  Reading whole = Read(body, "");
  Reading pieces = Read(body, sizes.empty() ? std::string_view("\x00", 1) : sizes);
  if (whole.ok != pieces.ok) Die("chunking changes the outcome");
  if (whole.parts != pieces.parts) Die("chunking changes the parts");
  if (whole.ok && whole.events != pieces.events) Die("chunking changes the bytes");
  return 0;
}
