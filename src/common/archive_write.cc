// Writing side of the archive module: TarGzWriter, WriteTarGz and the
// member selection of the results archive.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <locale.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "common/archive.h"
#include "common/archive_internal.h"
#include "common/fd.h"
#include "common/parallel_gzip.h"

namespace velk {
namespace {

struct WriteArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// Member content is read in 1 MiB chunks and the tar stream goes to the
// compressor in 1 MiB pieces: few system calls, and memory stays a few MiB
// whatever the archive's size.
constexpr size_t kChunk = 1 << 20;

std::string UserName(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return pw.pw_name;
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  struct group gr, *found = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return gr.gr_name;
}

// Makes libarchive read names as UTF-8 on this thread while it lives.
// libarchive converts names to UTF-8 for pax records from the thread's
// LC_CTYPE; in the C locale every non-ASCII name would fail that and be
// stored with "hdrcharset=BINARY", a pax keyword GNU tar warns about. With a
// UTF-8 ctype a UTF-8 name goes into a plain pax "path" record; only names
// that are not UTF-8 still fall back to binary. uselocale() is per thread,
// so the process locale is never touched.
class ScopedUtf8Names {
 public:
  ScopedUtf8Names() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 != locale_t{}) old_ = uselocale(utf8);
  }
  ~ScopedUtf8Names() {
    if (old_ != locale_t{}) uselocale(old_);
  }
  ScopedUtf8Names(const ScopedUtf8Names&) = delete;
  ScopedUtf8Names& operator=(const ScopedUtf8Names&) = delete;

 private:
  locale_t old_{};
};

}  // namespace

struct TarGzWriter::State {
  std::string path;
  Fd out;
  // Declared before `archive`, so it outlives it: freeing an unclosed
  // archive still writes its end blocks through `gzip`.
  std::unique_ptr<ParallelGzip> gzip;
  std::unique_ptr<struct archive, WriteArchiveFree> archive;
  Error write_error;  // the first failure of writing to `out`
  bool failed = false;
  std::vector<char> buf = std::vector<char>(kChunk);
  std::map<uid_t, std::string> user_names;  // lookups are slow; archives repeat owners
  std::map<gid_t, std::string> group_names;

  Error AddMember(const std::string& source, const std::string& name);

  // The error after libarchive failed: our own write error when that was
  // the cause (it carries the errno of write), else libarchive's.
  Error Failure() {
    failed = true;
    return write_error.ok() ? ArchiveError(archive.get()) : write_error;
  }

  ~State() {
    // The safety net of an archive never closed: end it as well as we can.
    if (failed || !archive) return;
    archive.reset();
    (void)gzip->Finish();
  }

  // libarchive hands the tar stream here; it goes on compressed.
  static la_ssize_t WriteOut(struct archive* a, void* self, const void* data, size_t size) {
    auto* s = static_cast<State*>(self);
    Error err = s->gzip->Write(std::string_view(static_cast<const char*>(data), size));
    if (!err.ok()) {
      if (s->write_error.ok()) s->write_error = err;
      archive_set_error(a, err.kind(), "%s", err.message().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(size);
  }
};

TarGzWriter::TarGzWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
TarGzWriter::TarGzWriter(TarGzWriter&&) noexcept = default;
TarGzWriter& TarGzWriter::operator=(TarGzWriter&&) noexcept = default;
TarGzWriter::~TarGzWriter() = default;

Result<TarGzWriter> TarGzWriter::Create(const std::string& path, const GzipOptions& options) {
  auto out = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!out) return out.error();
  return Create(std::move(*out), path, options);
}

Result<TarGzWriter> TarGzWriter::Create(Fd out, const std::string& path,
                                        const GzipOptions& options) {
  auto s = std::make_unique<State>();
  s->path = path;
  s->out = std::move(out);
  State* raw = s.get();
  auto gzip = ParallelGzip::Create(
      [raw](std::string_view bytes) {
        return WriteAll(raw->out.get(), bytes, "write " + raw->path);
      },
      options);
  if (!gzip) return gzip.error();
  s->gzip = std::move(*gzip);
  s->archive.reset(archive_write_new());
  struct archive* a = s->archive.get();
  if (a == nullptr) return Error(ENOMEM, "archive_write_new: out of memory");
  // Restricted pax: plain ustar headers unless a member needs pax records.
  // libarchive writes the plain tar stream in 1 MiB pieces, the last one at
  // its own length; compression happens in `gzip`, on all cores.
  if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
      archive_write_add_filter_none(a) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a, kChunk) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      archive_write_open(a, s.get(), nullptr, &State::WriteOut, nullptr) != ARCHIVE_OK) {
    return s->Failure();
  }
  return TarGzWriter(std::move(s));
}

Error TarGzWriter::Add(const std::string& source, const std::string& name) {
  State& s = *state_;
  if (s.failed) return Error(EINVAL, "add " + name + ": archive writer failed earlier");
  Error err = s.AddMember(source, name);
  if (!err.ok()) s.failed = true;
  return err;
}

Error TarGzWriter::State::AddMember(const std::string& source, const std::string& name) {
  auto in = OpenFile(source, O_RDONLY | O_NOFOLLOW);
  if (!in) return in.error();
  struct stat st;
  if (::fstat(in->get(), &st) != 0) return Error::Sys(errno, "stat", source);
  if (!S_ISREG(st.st_mode)) return Error(EINVAL, "add " + source + ": not a regular file");
  ::posix_fadvise(in->get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_copy_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), st.st_mode & 07777);
  archive_entry_set_size(entry.get(), st.st_size);
  archive_entry_set_uid(entry.get(), st.st_uid);
  archive_entry_set_gid(entry.get(), st.st_gid);
  auto user = user_names.find(st.st_uid);
  if (user == user_names.end()) user = user_names.emplace(st.st_uid, UserName(st.st_uid)).first;
  auto group = group_names.find(st.st_gid);
  if (group == group_names.end())
    group = group_names.emplace(st.st_gid, GroupName(st.st_gid)).first;
  if (!user->second.empty()) archive_entry_copy_uname(entry.get(), user->second.c_str());
  if (!group->second.empty()) archive_entry_copy_gname(entry.get(), group->second.c_str());
  // Whole seconds, rounded to nearest, so ustar holds the time exactly and
  // no pax record is needed for a fraction.
  time_t mtime = st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= 500'000'000 ? 1 : 0);
  archive_entry_set_mtime(entry.get(), mtime, 0);
  {
    ScopedUtf8Names utf8;
    if (archive_write_header(archive.get(), entry.get()) < ARCHIVE_WARN) return Failure();
  }

  off_t left = st.st_size;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(buf.size())));
    ssize_t n = ::read(in->get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(errno, "read", source);
    }
    if (n == 0) return Error(EIO, "read " + source + ": file shrank while being archived");
    for (size_t done = 0; done < static_cast<size_t>(n);) {
      la_ssize_t w = archive_write_data(archive.get(), buf.data() + done, n - done);
      if (w <= 0) return Failure();
      done += static_cast<size_t>(w);
    }
    left -= n;
  }
  if (archive_write_finish_entry(archive.get()) < ARCHIVE_WARN) return Failure();
  return {};
}

Error TarGzWriter::Close() {
  State& s = *state_;
  if (s.failed) return Error(EINVAL, "close " + s.path + ": archive writer failed earlier");
  s.failed = true;  // no use after Close
  if (archive_write_close(s.archive.get()) != ARCHIVE_OK) return s.Failure();
  if (Error err = s.gzip->Finish(); !err.ok()) return err;
  if (::fsync(s.out.get()) != 0) return Error::Sys(errno, "fsync", s.path);
  return s.out.Close();
}

Error WriteTarGz(const std::string& out_path, const std::vector<ArchiveMember>& members,
                 const GzipOptions& options) {
  auto writer = TarGzWriter::Create(out_path, options);
  if (!writer) return writer.error();
  for (const ArchiveMember& m : members) {
    if (Error err = writer->Add(m.source, m.name); !err.ok()) {
      return err.Wrap("add file " + m.name + " to archive");
    }
  }
  return writer->Close();
}

}  // namespace velk
