/*
 * Tests the streaming multipart reader, the boundary extraction from a Content-Type value, and the
 * parsing of part headers. A recording handler stores each part's headers, data and end in a
 * vector, and Read feeds a body in cut pieces before calling Finish. Each well-formed body is
 * checked at every chunk size and at every single cut. Damaged bodies must fail with EBADMSG and
 * an exact message, and a part cut short must never be reported as ended. Two large-part tests
 * check that the reader's buffer stays bounded: one feeds it directly, the other streams an HTTP
 * reply from a test peer into a file on disk.
 */
#include "common/multipart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/fd.h"
#include "common/http_helpers.h"
#include "temp_dir.h"
#include "test_peer.h"

namespace velk {
namespace {

// The cases show that everything after the first "boundary=" is returned, surrounding quotes are
// removed only when both are present, and nullopt means the key is absent.
TEST(BoundaryFromContentType, TakesTextAfterFirstBoundaryKey) {
  struct Case {
    const char* content_type;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc123", "abc123"},
      {"multipart/form-data; boundary=\"quoted boundary\"", "quoted boundary"},
      {"multipart/mixed;boundary=x; charset=utf-8", "x; charset=utf-8"},  // all the text after it
      {"multipart/form-data; boundary=a; boundary=b", "a; boundary=b"},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; boundary=\"", "\""},  // one quote is not a pair
      {"multipart/form-data", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BoundaryFromContentType(c.content_type), c.want) << c.content_type;
  }
}

// One part as the recorder saw it; ended is set only by on_part_end, so a part cut by an error
// keeps ended false.
struct Part {
  PartHeaders headers;
  std::string data;
  bool ended = false;
};

// The recorded parts plus the first error from Feed or Finish, or an ok Error when both succeeded.
struct Outcome {
  std::vector<Part> parts;
  Error error;
};

// Each begin appends a new Part and each data call appends to the last one, so parts keep their
// body order. on_part_data checks that no data arrives before a begin or after that part's end;
// on_part_end calls back() without a check and assumes a begin came first.
MultipartReader::Handler Recorder(std::vector<Part>* parts) {
  MultipartReader::Handler h;
  h.on_part_begin = [parts](const PartHeaders& headers) {
    parts->push_back(Part{headers, "", false});
    return Error();
  };
  h.on_part_data = [parts](std::string_view data) {
    EXPECT_FALSE(parts->empty());
    EXPECT_FALSE(parts->back().ended);
    parts->back().data.append(data);
    return Error();
  };
  h.on_part_end = [parts]() {
    parts->back().ended = true;
    return Error();
  };
  return h;
}

// Feeds `body` in pieces cut at `cuts` (ascending offsets), then finishes.
Outcome Read(const std::string& boundary, std::string_view body, const std::vector<size_t>& cuts) {
  Outcome out;
  MultipartReader reader(boundary, Recorder(&out.parts));
  // Each cut ends one piece, so cuts {3, 7} on a 10-byte body feed [0,3), [3,7) and then [7,10).
  // The first failing Feed returns at once, and Finish runs only after every piece was accepted.
  size_t from = 0;
  for (size_t cut : cuts) {
    out.error = reader.Feed(body.substr(from, cut - from));
    if (!out.error.ok()) return out;
    from = cut;
  }
  out.error = reader.Feed(body.substr(from));
  if (out.error.ok()) out.error = reader.Finish();
  return out;
}

// Returns the offsets n, 2n, ... below size, so n=4 and size=10 give {4, 8}, which Read turns into
// pieces of 4, 4 and 2 bytes. When n >= size the list is empty and the body goes in one Feed.
std::vector<size_t> EveryN(size_t n, size_t size) {
  std::vector<size_t> cuts;
  for (size_t i = n; i < size; i += n) cuts.push_back(i);
  return cuts;
}

// form_name is nullopt for a part that has no form-data name, as in the preamble case and the
// attachment case.
struct WantPart {
  std::optional<std::string> form_name;
  std::string data;
};

struct GoodCase {
  const char* what;
  std::string body;
  std::vector<WantPart> want;
};

// 256 bytes, 0 through 255 in order, including CR, LF and '-', so part data holding every byte
// value must come through unchanged.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

const std::vector<GoodCase>& GoodCases() {
  // All bodies use boundary XyZ. The cases show that part data stops before the CRLF that precedes
  // a delimiter, so "line1\r\nline2\r\n" keeps its own CRLF. Text before the first delimiter line
  // and after the close delimiter is dropped. Spaces and tabs after the boundary are allowed, and
  // the close may lack its CRLF. A non-form-data part is still reported, but without a form name.
  static const std::vector<GoodCase> cases = {
      {"json then file",
       "--XyZ\r\nContent-Disposition: form-data; name=\"json\"\r\n"
       "Content-Type: application/json\r\n\r\n{\"SID\":17}\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"job.json5\"\r\n\r\n"
       "line1\r\nline2\r\n\r\n--XyZ--\r\n",
       {{"json", "{\"SID\":17}"}, {"file", "line1\r\nline2\r\n"}}},
      {"preamble and epilogue",
       "This is the preamble --XyZ mentioned mid-line.\r\n--XyZ\r\n\r\nbody\r\n--XyZ--\r\n"
       "epilogue\r\n--XyZ\r\nignored",
       {{std::nullopt, "body"}}},
      {"transport padding, close without CRLF",
       "--XyZ \t\r\nContent-Disposition: form-data; name=a\r\n\r\nA\r\n--XyZ  \r\n"
       "Content-Disposition: form-data; name=b\r\n\r\nB\r\n--XyZ--",
       {{"a", "A"}, {"b", "B"}}},
      {"empty part",
       "--XyZ\r\nContent-Disposition: form-data; name=e\r\n\r\n\r\n--XyZ--\r\n",
       {{"e", ""}}},
      {"delimiter look-alikes inside data",
       "--XyZ\r\nContent-Disposition: form-data; name=d\r\n\r\n"
       "a\r\n--XyZa\r\n--Xy\r\n-\r\n--XyZ\tx\r\n--XyZ-x--XyZ\r\r\n\n\rend\r\n--XyZ--\r\n",
       {{"d", "a\r\n--XyZa\r\n--Xy\r\n-\r\n--XyZ\tx\r\n--XyZ-x--XyZ\r\r\n\n\rend"}}},
      {"every byte value",
       "--XyZ\r\nContent-Disposition: form-data; name=bin\r\n\r\n" + AllBytes() + AllBytes() +
           "\r\n--XyZ--\r\n",
       {{"bin", AllBytes() + AllBytes()}}},
      {"no parts", "--XyZ--\r\n", {}},
      {"folded header",
       "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"folded\"\r\n\r\nF\r\n--XyZ--\r\n",
       {{"folded", "F"}}},
      {"non-form-data disposition",
       "--XyZ\r\nContent-Disposition: attachment; name=\"file\"\r\n\r\nskip me\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nkeep\r\n--XyZ--\r\n",
       {{std::nullopt, "skip me"}, {"file", "keep"}}},
  };
  return cases;
}

void ExpectParts(const Outcome& out, const std::vector<WantPart>& want) {
  // A fatal assert returns only from this helper, not from the test, which is why the chunking
  // tests check HasFailure after each call.
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  ASSERT_EQ(out.parts.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(out.parts[i].headers.FormName(), want[i].form_name) << "part " << i;
    EXPECT_EQ(out.parts[i].data, want[i].data) << "part " << i;
    EXPECT_TRUE(out.parts[i].ended) << "part " << i;
  }
}

TEST(MultipartReader, ReadsWellFormedBodies) {
  for (const GoodCase& c : GoodCases()) {
    SCOPED_TRACE(c.what);
    // An empty cut list feeds each body in a single piece.
    ExpectParts(Read("XyZ", c.body, {}), c.want);
  }
}

// Delimiters, CRLFs and header ends cut at every possible place.
TEST(MultipartReader, SameResultForEveryChunkingOfTheBody) {
  // Runs two sweeps: every equal chunk size from 1 byte up to the whole body, then every two-piece
  // split. Together they cut delimiters, CRLFs and header ends at each offset.
  for (const GoodCase& c : GoodCases()) {
    SCOPED_TRACE(c.what);
    for (size_t n = 1; n <= c.body.size(); ++n) {
      SCOPED_TRACE("chunk size " + std::to_string(n));
      ExpectParts(Read("XyZ", c.body, EveryN(n, c.body.size())), c.want);
      // HasFailure covers the whole test, so this return stops all remaining cases after the first
      // mismatch.
      if (HasFailure()) return;
    }
    for (size_t cut = 1; cut < c.body.size(); ++cut) {
      SCOPED_TRACE("single cut at " + std::to_string(cut));
      ExpectParts(Read("XyZ", c.body, {cut}), c.want);
      if (HasFailure()) return;
    }
  }
}

// Every error must carry EBADMSG and exactly the given message. The LF-only case shows that a bare
// LF does not end a delimiter line, so no boundary is found at all.
TEST(MultipartReader, ReportsDamagedBodiesAndNeverEndsACutPart) {
  struct BadCase {
    const char* what;
    std::string body;
    const char* error;
    size_t parts_ended;  // parts whose end was reported before the error
  };
  const BadCase cases[] = {
      {"empty body", "", "multipart: missing boundary", 0},
      {"no delimiter", "just some text\r\nand more\r\n", "multipart: missing boundary", 0},
      {"LF-only lines", "--XyZ\nContent-Disposition: form-data; name=a\n\nA\n--XyZ--\n",
       "multipart: missing boundary", 0},
      {"cut in header", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n",
       "multipart: body ended inside the header of part 1", 0},
      {"cut in body", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nhalf a body",
       "multipart: body ended inside part 1, before its closing delimiter", 0},
      {"cut before close", "--XyZ\r\n\r\nA\r\n--XyZ\r\n\r\nB\r\n--Xy",
       "multipart: body ended inside part 2, before its closing delimiter", 1},
      {"delimiter without next part", "--XyZ\r\n\r\nA\r\n--XyZ\r\n",
       "multipart: body ended inside the header of part 2", 1},
      {"header line without colon", "--XyZ\r\nnot a header\r\n\r\nx\r\n--XyZ--\r\n",
       "multipart: malformed part header line", 0},
      {"header starts folded", "--XyZ\r\n folded\r\n\r\nx\r\n--XyZ--\r\n",
       "multipart: part header starts with a continuation line", 0},
      {"header too large", "--XyZ\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\nx\r\n--XyZ--",
       "multipart: header of part 1 exceeds 64 KiB", 0},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Chunk sizes 1..N cover a cut at every place; a large header only at a few.
    size_t max_chunk = c.body.size() > 1000 ? 1 : c.body.size();
    // An empty body gives max_chunk 0, so the max still runs once with n=1 and an empty cut list.
    // Bodies over 1000 bytes are checked only byte by byte.
    for (size_t n = 1; n <= std::max<size_t>(max_chunk, 1); ++n) {
      Outcome out = Read("XyZ", c.body, EveryN(n, c.body.size()));
      ASSERT_FALSE(out.error.ok()) << "chunk size " << n;
      EXPECT_TRUE(out.error.Is(EBADMSG));
      EXPECT_EQ(out.error.message(), c.error) << "chunk size " << n;
      size_t ended = 0;
      // Parts cut by the error were recorded at their begin, so only those with ended set are
      // counted against parts_ended.
      for (const Part& p : out.parts) ended += p.ended ? 1 : 0;
      EXPECT_EQ(ended, c.parts_ended) << "chunk size " << n;
      if (HasFailure()) return;
    }
  }
}

TEST(MultipartReader, EmptyBoundaryFails) {
  // The reader gets an empty boundary and a default handler. Feed and Finish must both report
  // EINVAL, even though the body's "--" lines would match an empty boundary.
  MultipartReader reader("", {});
  Error err = reader.Feed("--\r\n\r\nx\r\n----\r\n");
  EXPECT_TRUE(err.Is(EINVAL));
  EXPECT_TRUE(reader.Finish().Is(EINVAL));
}

TEST(MultipartReader, CallbackErrorStopsReaderForGood) {
  MultipartReader::Handler h;
  int begins = 0;
  // Fails the first begin with ENOSPC. The body holds two parts, yet begin must run only once, and
  // later Feed and Finish calls must return the same error.
  h.on_part_begin = [&](const PartHeaders&) {
    ++begins;
    return Error(ENOSPC, "no room for the part");
  };
  MultipartReader reader("XyZ", h);
  Error err = reader.Feed("--XyZ\r\n\r\nA\r\n--XyZ\r\n\r\nB\r\n--XyZ--\r\n");
  EXPECT_EQ(err.message(), "no room for the part");
  EXPECT_EQ(reader.Feed("more").message(), "no room for the part");
  EXPECT_EQ(reader.Finish().message(), "no room for the part");
  EXPECT_EQ(begins, 1);
}

TEST(PartHeaders, DispositionDecidesFormName) {
  struct Case {
    const char* disposition;
    std::string type;
    std::optional<std::string> form_name;
    std::optional<std::string> filename;
  };
  // The cases show that the disposition type is lowercased and parameter names ignore case. Spaces
  // around ';' and '=' are allowed, backslash escapes inside quotes are undone, and a ';' in
  // quotes does not split. FormName is set only for the exact type form-data. A malformed value
  // leaves the type empty and sets no name or filename, but the part still reads without error.
  const Case cases[] = {
      {"form-data; name=\"json\"", "form-data", "json", std::nullopt},
      {"form-data; name=\"file\"; filename=\"job.tar.gz\"", "form-data", "file", "job.tar.gz"},
      {"form-data; name=file; filename=a.json5", "form-data", "file", "a.json5"},
      {"Form-Data; NAME=\"file\"", "form-data", "file", std::nullopt},
      {"form-data ; name = \"sp\" ", "form-data", "sp", std::nullopt},
      {"form-data; name=\"a\\\"b\\\\c\"", "form-data", "a\"b\\c", std::nullopt},
      {"form-data; name=\"x;y\"; filename=\"\"", "form-data", "x;y", ""},
      {"form-data", "form-data", std::nullopt, std::nullopt},
      {"attachment; name=\"file\"", "attachment", std::nullopt, std::nullopt},
      {"inline; name=json", "inline", std::nullopt, std::nullopt},
      {"form-data-x; name=json", "form-data-x", std::nullopt, std::nullopt},
      // Malformed values select nothing.
      {"form-data; name=\"unterminated", "", std::nullopt, std::nullopt},
      {"form-data; name=\"a\"; name=\"b\"", "", std::nullopt, std::nullopt},
      {"form-data; name", "", std::nullopt, std::nullopt},
      {"form-data; name=a b", "", std::nullopt, std::nullopt},
      {"; name=a", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposition);
    // The second header is written in lowercase, and Get("Content-Type") must still find it.
    std::string body = std::string("--B\r\nContent-Disposition: ") + c.disposition +
                       "\r\ncontent-type: text/plain\r\n\r\nx\r\n--B--";
    Outcome out = Read("B", body, {});
    ASSERT_TRUE(out.error.ok()) << out.error.message();
    ASSERT_EQ(out.parts.size(), 1u);
    const PartHeaders& h = out.parts[0].headers;
    EXPECT_EQ(h.disposition_type, c.type);
    EXPECT_EQ(h.FormName(), c.form_name);
    EXPECT_EQ(h.filename, c.filename);
    EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  }
}

// The byte at `i` of a large generated part. Every 4 KiB it carries a line
// that starts like a delimiter, so the reader keeps holding back and
// releasing look-alikes across chunk edges.
char PatternByte(uint64_t i, std::string_view near_miss) {
  // The first near_miss.size() bytes of every 4096-byte block come from near_miss, and the rest
  // come from a formula of i. For example, i=4096 gives in_block 0, which returns near_miss[0],
  // the CR.
  uint64_t in_block = i % 4096;
  if (in_block < near_miss.size()) return near_miss[in_block];
  return static_cast<char>((i * 131 + (i >> 12)) & 0xff);
}

TEST(MultipartReader, LargePartStreamsWithBoundedBuffer) {
  const std::string boundary = "bench-boundary-0123456789";
  // Matches every byte of a full "\r\n--" delimiter except the boundary's last character, so the
  // reader cannot decide until the next byte arrives.
  const std::string near_miss = "\r\n--" + boundary.substr(0, boundary.size() - 1);
  const uint64_t size = 4ull << 20;
  std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
  uint64_t got = 0;
  bool same = true;
  MultipartReader::Handler h;
  h.on_part_data = [&](std::string_view data) {
    // Checks each delivered byte, in order, against the pattern at its running offset.
    for (char c : data) same = same && c == PatternByte(got++, near_miss);
    return Error();
  };
  MultipartReader reader(boundary, h);
  ASSERT_TRUE(reader.Feed(head).ok());
  std::string chunk;
  for (uint64_t off = 0; off < size; off += chunk.size()) {
    // The first chunk is 7 bytes short, so later edges fall off 1 MiB alignment. The sizes are
    // 1048569, then three chunks of 1048576, then 7, which add up to 4194304.
    chunk.resize(std::min<uint64_t>(1 << 20, size - off) - (off == 0 ? 7 : 0));  // uneven edges
    for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = PatternByte(off + k, near_miss);
    ASSERT_TRUE(reader.Feed(chunk).ok());
    // boundary.size() + 4 is the length of "\r\n--" plus the boundary. Whatever the chunking, the
    // reader must hold back no more than one delimiter prefix.
    ASSERT_LE(reader.buffered_bytes(), boundary.size() + 4);
  }
  ASSERT_TRUE(reader.Feed("\r\n--" + boundary + "--\r\n").ok());
  ASSERT_TRUE(reader.Finish().ok());
  EXPECT_EQ(got, size);
  EXPECT_TRUE(same);
  EXPECT_EQ(reader.parts_done(), 1);
}

// A job package arriving in a reply is written to disk part by part as it
// streams in: json part first, then the file part into its file.
TEST(MultipartReader, ReplyFilePartStreamsToDisk) {
  // The peer serves the reply by generating bytes at each offset: a json part, the file part's
  // headers, 8 MiB of pattern, then the close delimiter. The client streams the reply through a
  // reader built from its Content-Type, and the file part goes to disk.
  const std::string boundary = "d1sp4tch3r";
  const std::string near_miss = "\r\n--" + boundary.substr(0, 5);
  const uint64_t size = 8ull << 20;
  const std::string head =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"json\"\r\n"
      "Content-Type: application/json\r\n\r\n"
      "{\"SID\":17,\"SimulationFilename\":\"big.tar.gz\"}\r\n--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"other.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const uint64_t total = head.size() + size + tail.size();

  testing::TestPeer peer;
  peer.server().Post("/command", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "multipart/form-data; boundary=" + boundary,
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Each provider call fills at most 256 KiB and takes each byte from
                               // the head, the pattern or the tail, depending on its offset.
                               std::string out(std::min<size_t>(length, 256 * 1024), '\0');
                               for (size_t k = 0; k < out.size(); ++k) {
                                 uint64_t at = offset + k;
                                 if (at < head.size()) {
                                   out[k] = head[at];
                                 } else if (at < head.size() + size) {
                                   out[k] = PatternByte(at - head.size(), near_miss);
                                 } else {
                                   out[k] = tail[at - head.size() - size];
                                 }
                               }
                               sink.write(out.data(), out.size());
                               return true;
                             });
  });
  peer.Start();

  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "big.tar.gz";
  std::string json;
  Fd file;
  size_t max_buffered = 0;
  // Optional, because the boundary is known only once the reply head arrives; on_body dereferences
  // it and assumes on_head ran first.
  std::optional<MultipartReader> reader;
  MultipartReader::Handler h;
  std::string current;
  h.on_part_begin = [&](const PartHeaders& headers) -> Error {
    // An unnamed part gives "", so its data is dropped. Only the part named "file" opens the
    // output, and it writes to the test's own path rather than the filename in the header.
    current = headers.FormName().value_or("");
    if (current != "file") return {};
    auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return fd.error();
    file = std::move(*fd);
    return {};
  };
  h.on_part_data = [&](std::string_view data) -> Error {
    if (current == "json") json.append(data);
    if (current == "file") return WriteAll(file.get(), data);
    return {};
  };
  // Closing at the end of the file part lets a close error stop the reader before the file is read
  // back.
  h.on_part_end = [&]() { return current == "file" ? file.Close() : Error(); };
  ReplyStream stream;
  stream.on_head = [&](const HttpReply& head_info) -> Error {
    auto b = BoundaryFromContentType(head_info.content_type);
    if (!b) return Error(EBADMSG, "no boundary");
    reader.emplace(*b, h);
    return {};
  };
  stream.on_body = [&](std::string_view chunk) {
    Error err = reader->Feed(chunk);
    max_buffered = std::max(max_buffered, reader->buffered_bytes());
    return err;
  };
  auto reply = PostJSONStream(peer.URL("/command"), "{\"Command\":\"Book\"}", stream);
  ASSERT_TRUE(reply) << reply.error().message();
  // Finish runs only after the whole reply has arrived, confirming the close delimiter was seen.
  ASSERT_TRUE(reader->Finish().ok());
  EXPECT_EQ(json, "{\"SID\":17,\"SimulationFilename\":\"big.tar.gz\"}");
  // boundary.size() + 6 is the bound checked here, two bytes more than the one the direct-feed
  // test uses.
  EXPECT_LE(max_buffered, boundary.size() + 6);  // at most the start of a delimiter line

  auto saved = ReadWholeFile(path);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), size);
  bool same = true;
  // Compares the saved file byte by byte and stops at the first mismatch.
  for (uint64_t i = 0; i < size && same; ++i) same = (*saved)[i] == PatternByte(i, near_miss);
  EXPECT_TRUE(same);
}

}  // namespace
}  // namespace velk
