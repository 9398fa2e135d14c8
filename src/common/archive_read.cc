// Reading side of the archive module: UntarGz, AnalyzeTarFile and CheckTarGz.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "common/archive.h"
#include "common/archive_internal.h"
#include "common/fd.h"
#include "common/file_helpers.h"
#include "common/path.h"

namespace velk {
namespace {

struct ReadArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ReadArchive = std::unique_ptr<struct archive, ReadArchiveFree>;

// Where opening a .tar.gz failed; UntarGz names each stage differently.
enum class OpenStage { kFile, kGzip, kTar };

struct OpenedTarGz {
  Fd fd;  // declared first, so it outlives the reader that reads from it
  ReadArchive reader;
};

constexpr size_t kReadBlock = 1 << 20;

// Opens `path` as gzip-compressed tar. Only the gzip filter and the tar
// formats (ustar, pax, GNU, v7) are enabled, and the gzip magic is checked
// first: libarchive would otherwise read an uncompressed tar happily.
Result<OpenedTarGz> OpenTarGzFd(Fd fd, const std::string& path, OpenStage* stage);

Result<OpenedTarGz> OpenTarGz(const std::string& path, OpenStage* stage) {
  *stage = OpenStage::kFile;
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return fd.error();
  return OpenTarGzFd(std::move(*fd), path, stage);
}

// OpenTarGz of a file already open, read from its current offset on.
Result<OpenedTarGz> OpenTarGzFd(Fd owned, const std::string& path, OpenStage* stage) {
  std::optional<Fd> fd(std::move(owned));

  *stage = OpenStage::kGzip;
  unsigned char magic[3];
  ssize_t n = ::pread(fd->get(), magic, sizeof magic, 0);
  if (n < 0) return Error::Sys(errno, "read", path);
  if (n < static_cast<ssize_t>(sizeof magic)) {
    return Error(EBADMSG, "gzip: unexpected end of file");
  }
  if (magic[0] != 0x1f || magic[1] != 0x8b || magic[2] != 8) {
    return Error(EBADMSG, "gzip: invalid header");
  }

  *stage = OpenStage::kTar;
  ReadArchive a(archive_read_new());
  if (!a) return Error(ENOMEM, "archive_read_new: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());  // a gzip of nothing is an empty archive
  if (archive_read_open_fd(a.get(), fd->get(), kReadBlock) != ARCHIVE_OK) {
    return ArchiveError(a.get());
  }
  return OpenedTarGz{std::move(*fd), std::move(a)};
}

// The tar type flag of an entry. libarchive reports kinds rather than
// flags; hard links carry a link target whatever their kind says.
char TypeFlag(struct archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return '1';
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return '0';
    case AE_IFLNK:
      return '2';
    case AE_IFCHR:
      return '3';
    case AE_IFBLK:
      return '4';
    case AE_IFDIR:
      return '5';
    case AE_IFIFO:
      return '6';
    default:
      return '?';
  }
}

std::string EntryName(struct archive_entry* e) {
  if (const char* name = archive_entry_pathname(e)) return name;
  if (const char* name = archive_entry_pathname_utf8(e)) return name;
  return {};
}

// Where an entry lands below `dest`: its path relative to dest after
// lexical cleaning ("" for dest itself), or nullopt when it would lie
// outside. Cleaning dest/name as one path, as the target is formed, lets a
// name climb out and back in ("../<dest's name>/x"); a leading "/" stays
// below dest.
std::optional<std::string> RelativeTarget(const std::string& clean_dest, const std::string& name) {
  std::string target = CleanPath(JoinPath(clean_dest, name));
  if (clean_dest == ".") {
    if (target == ".." || target.starts_with("../")) return std::nullopt;
    return target == "." ? "" : target;
  }
  if (target == clean_dest) return "";
  std::string prefix = clean_dest == "/" ? "/" : clean_dest + "/";
  if (!target.starts_with(prefix)) return std::nullopt;
  return target.substr(prefix.size());
}

std::vector<std::string> SplitPath(std::string_view rel) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < rel.size()) {
    size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    parts.emplace_back(rel.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// How a path below the destination shows in errors; "" is dest itself.
std::string ShownPath(const std::string& dest, const std::string& rel) {
  return rel.empty() ? dest : JoinPath(dest, rel);
}

// Creates dest and its missing parents. dest is the caller's own path, so
// links on the way to it are followed like any path the caller names.
Error MakeDestination(const std::string& dest, mode_t perm) {
  for (size_t i = 1; i <= dest.size(); ++i) {
    if (i < dest.size() && dest[i] != '/') continue;
    std::string prefix = dest.substr(0, i);
    if (::mkdir(prefix.c_str(), perm) != 0 && errno != EEXIST) {
      return Error::Sys(errno, "mkdir", prefix);
    }
  }
  return {};
}

// Unpacks entries below one destination. All paths below dest are resolved
// one element at a time with openat(O_NOFOLLOW) from dest's descriptor, so
// the kernel never sees a ".." or follows a link inside the tree: a link
// where a directory is expected fails with ELOOP (or ENOTDIR), a link at
// the target of a file fails with ELOOP. This holds without openat2(),
// which some kernels and sandboxes lack.
class Extractor {
 public:
  explicit Extractor(std::string dest) : dest_(std::move(dest)) {}

  Error MakeDirectory(const std::string& rel, mode_t perm) {
    if (!dest_fd_.valid()) {
      if (Error err = MakeDestination(dest_, perm); !err.ok()) return err;
      if (Error err = OpenDest(dest_); !err.ok()) return err;
    }
    Fd dir;
    int at = dest_fd_.get();
    std::string shown = dest_;
    for (const std::string& part : SplitPath(rel)) {
      shown = ShownPath(shown, part);
      if (::mkdirat(at, part.c_str(), perm) != 0 && errno != EEXIST) {
        return Error::Sys(errno, "mkdir", shown);
      }
      int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return Error::Sys(errno, "open", shown);
      dir = Fd(next);
      at = dir.get();
    }
    return {};
  }

  // Opens the file for writing, 0666 before the umask, truncated. O_NONBLOCK
  // keeps a fifo already sitting at the target from blocking the unpacking.
  Result<Fd> CreateFile(const std::string& rel) {
    std::string shown = ShownPath(dest_, rel);
    if (!dest_fd_.valid()) {
      if (Error err = OpenDest(shown); !err.ok()) return err;
    }
    std::vector<std::string> parts = SplitPath(rel);
    if (parts.empty()) return Error::Sys(EISDIR, "open", shown);
    Fd dir;
    int at = dest_fd_.get();
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      // A package may list a file before the entry of its folder, or not
      // list the folder at all: the folder is made as a directory entry
      // without bits of its own would make it.
      int next = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT) {
        if (::mkdirat(at, parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
          return Error::Sys(errno, "mkdir", shown);
        }
        next = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) return Error::Sys(errno, "open", shown);
      dir = Fd(next);
      at = dir.get();
    }
    int fd = ::openat(at, parts.back().c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return Error::Sys(errno, "open", shown);
    return Fd(fd);
  }

 private:
  Error OpenDest(const std::string& shown) {
    int fd = ::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::Sys(errno, "open", shown);
    dest_fd_ = Fd(fd);
    return {};
  }

  std::string dest_;
  Fd dest_fd_;  // opened at the first entry that needs it
};

Error CopyEntryData(struct archive* a, int fd, const std::string& path, std::vector<char>& buf) {
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return ArchiveError(a);
    if (n == 0) return {};
    if (Error err = WriteAll(fd, std::string_view(buf.data(), n), "write " + path); !err.ok()) {
      return err;
    }
  }
}

// The cleaned directory part of a name: "." for "config.json5" and
// "./config.json5", "a" for "a/b.json5".
std::string DirectoryPart(std::string_view name) {
  size_t slash = name.rfind('/');
  return CleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : name.substr(0, slash + 1));
}

}  // namespace

Error ArchiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  int code = archive_errno(a);
  return Error(code > 0 ? code : EBADMSG, text ? text : "unknown archive error",
               code > 0 ? code : 0);
}

Error UntarGz(const std::string& archive, const std::string& dest) {
  OpenStage stage;
  auto opened = OpenTarGz(archive, &stage);
  if (!opened) {
    switch (stage) {
      case OpenStage::kFile:
        return opened.error().Wrap("could not open source file");
      case OpenStage::kGzip:
        return opened.error().Wrap("could not create gzip reader");
      case OpenStage::kTar:
        return opened.error().Wrap("could not read tar archive");
    }
  }
  struct archive* a = opened->reader.get();
  const std::string clean_dest = CleanPath(dest);
  Extractor extractor(dest);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    struct archive_entry* entry;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return ArchiveError(a).Wrap("could not read tar archive");

    std::string name = EntryName(entry);
    std::optional<std::string> rel = RelativeTarget(clean_dest, name);
    if (!rel) {
      return Error(EPERM, "refusing archive entry " + name + ": it would land outside " + dest);
    }
    char type = TypeFlag(entry);
    if (type == '5') {
      mode_t perm = archive_entry_perm(entry) & 0777;
      if (Error err = extractor.MakeDirectory(*rel, perm); !err.ok()) {
        return err.Wrap("could not create directory");
      }
    } else if (type == '0') {
      auto file = extractor.CreateFile(*rel);
      if (!file) return file.error().Wrap("could not create file");
      std::string path = ShownPath(dest, *rel);
      Error err = CopyEntryData(a, file->get(), path, buf);
      if (err.ok()) err = file->Close();
      if (!err.ok()) return err.Wrap("could not copy file contents");
    } else {
      std::printf("Ignoring file type: %c in %s\n", type, name.c_str());
      std::fflush(stdout);
    }
  }
}

namespace {

// Inflates the whole gzip stream of `fd` into nothing. libarchive stops at
// the tar end blocks and never looks at the gzip trailer, so only zlib can
// tell a stream cut off after the last member from a whole one.
Error CheckGzipStream(int fd, const std::string& path) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Error(ENOMEM, "gzip: inflateInit2 failed");
  std::vector<unsigned char> in(256 * 1024), out(256 * 1024);
  int rc = Z_OK;
  Error err;
  while (rc != Z_STREAM_END) {
    ssize_t n = ::read(fd, in.data(), in.size());
    if (n < 0) {
      err = Error::Sys(errno, "read", path);
      break;
    }
    if (n == 0) {
      err = Error(EBADMSG, "gzip: unexpected end of file");
      break;
    }
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 && rc != Z_STREAM_END) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        err = Error(EBADMSG, std::string("gzip: ") + (z.msg ? z.msg : "damaged stream"));
        break;
      }
    }
    if (!err.ok()) break;
  }
  inflateEnd(&z);
  return err;
}

}  // namespace

Error CheckTarGz(const std::string& path) {
  {
    // Never through a link, and never waiting on a FIFO's writer.
    auto fd = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return fd.error();
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return Error::Sys(errno, "stat", path);
    if (!S_ISREG(st.st_mode)) return Error(EINVAL, path + ": not a regular file");
    if (Error err = CheckGzipStream(fd->get(), path); !err.ok()) return err;
  }
  OpenStage stage;
  auto opened = OpenTarGz(path, &stage);
  if (!opened) return opened.error();
  struct archive* a = opened->reader.get();
  for (;;) {
    struct archive_entry* entry;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return ArchiveError(a);
    if (archive_read_data_skip(a) < ARCHIVE_WARN) return ArchiveError(a);
  }
}

Error AnalyzeTarFile(const std::string& path) {
  if (!path.ends_with(".tar.gz")) {
    return Error(EINVAL, "file does not have .tar.gz suffix");
  }
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return fd.error();
  return AnalyzeTarFile(fd->get(), path);
}

Error AnalyzeTarFile(int file, const std::string& path) {
  if (!path.ends_with(".tar.gz")) {
    return Error(EINVAL, "file does not have .tar.gz suffix");
  }
  if (::lseek(file, 0, SEEK_SET) < 0) return Error::Sys(errno, "seek", path);
  int copy = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Error::Sys(errno, "dup", path);
  OpenStage stage;
  auto opened = OpenTarGzFd(Fd(copy), path, &stage);
  if (!opened) return opened.error();
  struct archive* a = opened->reader.get();
  bool config_found = false;
  bool data_found = false;
  for (;;) {
    struct archive_entry* entry;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return ArchiveError(a);
    std::string name = EntryName(entry);
    if (Extension(name) == ".json5" && DirectoryPart(name) == ".") {
      if (config_found) return Error(EINVAL, "multiple .json5 files found at root level");
      config_found = true;
    }
    if (TypeFlag(entry) == '5' && name == "data/") {
      if (data_found) {
        return Error(EINVAL, "multiple data directories found at root level");
      }
      data_found = true;
    }
  }
  if (!config_found) return Error(EINVAL, "no .json5 file found at root level");
  if (!data_found) return Error(EINVAL, "no data directory found at root level");
  return Error();
}

}  // namespace velk
