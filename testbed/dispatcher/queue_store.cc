/*
 * Keeps the job queue in memory in jobs_, guarded by mu_, and writes it whole to queue.json in the
 * state directory after each change. Job files live under files/<SID>/, results under
 * results/<SID>/, and received uploads are moved there from incoming/ by rename. Each change edits
 * memory under mu_, releases it, then calls Save, which takes a snapshot under mu_ while holding
 * save_mu_ for the whole write. Update is the shared path for single-job changes: find, copy,
 * change the copy, stamp Modified, write back, save.
 */
#include "dispatcher/queue_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "common/fd.h"

namespace velk::standin {

namespace fs = std::filesystem;

namespace {

Error MakeDirs(const std::string& path) {
  std::error_code ec;
  // An existing directory is not an error for create_directories.
  fs::create_directories(path, ec);
  if (ec) return Error::Sys(ec.value(), "mkdir", path);
  return {};
}

Error MoveFile(const std::string& from, const std::string& to) {
  // rename replaces an existing target; the error names the source path.
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::Sys(errno, "rename", from);
  return {};
}

Error NoSuchSID(int64_t sid) { return Error(ENOENT, fmt::format("no such SID {}", sid)); }

// Keeps only the last path component, so the job file stays directly inside files/<SID>/:
// "a/b/run.dat" gives "run.dat", while "dir/", "." or ".." give "file", and NUL bytes become '_'.
std::string StoredFileName(std::string_view file) {
  size_t slash = file.rfind('/');
  std::string base(slash == std::string_view::npos ? file : file.substr(slash + 1));
  if (base.empty() || base == "." || base == "..") return "file";
  std::replace(base.begin(), base.end(), '\0', '_');
  return base;
}

}  // namespace

Result<std::unique_ptr<QueueStore>> QueueStore::Open(const std::string& dir, Clock clock) {
  std::unique_ptr<QueueStore> store(new QueueStore(dir, std::move(clock)));
  for (const char* sub : {"files", "results"}) {
    // The two lasting subdirectories are created before loading, so later moves into them only
    // need the per-SID folder.
    if (Error err = MakeDirs(dir + "/" + sub); !err.ok()) return err;
  }
  // Uploads cut off by an earlier stop are of no use any more.
  std::error_code ec;
  // Errors from this removal are ignored; the MakeDirs that follows decides whether Open fails.
  fs::remove_all(store->IncomingDir(), ec);
  if (Error err = MakeDirs(store->IncomingDir()); !err.ok()) return err;
  if (Error err = store->Load(); !err.ok()) return err;
  return store;
}

std::string QueueStore::IncomingDir() const { return dir_ + "/incoming"; }

std::string QueueStore::JobFilePath(const QueueItem& item) const {
  // For state directory "st", SID 7 and File "x/run.bin" this is "st/files/7/run.bin".
  return fmt::format("{}/files/{}/{}", dir_, item.SID, StoredFileName(item.File));
}

Error QueueStore::Load() {
  std::string path = dir_ + "/queue.json";
  auto text = ReadWholeFile(path);
  // A missing queue.json is an empty queue, not an error; any other read failure stops Open.
  if (!text) return text.error().Is(ENOENT) ? Error() : text.error();
  auto parsed = ParseJson(*text);
  if (!parsed) return parsed.error().Wrap("read " + path);
  const Json& root = *parsed;
  if (Error err = ReadInt64(root, "NextSID", &next_sid_); !err.ok()) {
    return err.Wrap("read " + path);
  }
  if (const Json* jobs = FindMember(root, "Jobs"); jobs != nullptr && !jobs->is_null()) {
    if (!jobs->is_array()) return Error(EINVAL, "read " + path + ": member \"Jobs\": want a list");
    for (const Json& entry : *jobs) {
      const Json* item_json = FindMember(entry, "Item");
      // An entry without "Item" is decoded as JSON null, which QueueItemFromJson refuses with
      // "want an object".
      auto item = QueueItemFromJson(item_json ? *item_json : Json());
      if (!item) return item.error().Wrap("read " + path);
      StoredJob job{*item, "", "", false};
      Error e1 = ReadString(entry, "Message", &job.message);
      Error e2 = ReadString(entry, "Results", &job.results);
      Error e3 = ReadBool(entry, "Listed", &job.listed);
      for (const Error& e : {e1, e2, e3}) {
        if (!e.ok()) return e.Wrap("read " + path);
      }
      // next_sid_ is raised past every loaded SID: NextSID 3 with a stored SID 9 gives 10, so a
      // new job never reuses a SID.
      next_sid_ = std::max(next_sid_, job.item.SID + 1);
      jobs_.push_back(std::move(job));
    }
  }
  // Sorted by SID so the list order BookNext relies on for ties holds after loading.
  std::sort(jobs_.begin(), jobs_.end(),
            [](const StoredJob& a, const StoredJob& b) { return a.item.SID < b.item.SID; });
  // SIDs start at 1 even when NextSID is 0, negative or absent.
  next_sid_ = std::max<int64_t>(next_sid_, 1);
  return {};
}

Error QueueStore::Save() {
  // save_mu_ is held across the snapshot and the write, so two Saves never share the temporary
  // file and the later snapshot is the one left on disk; mu_ is held only for the snapshot, so
  // disk work does not block queue readers.
  std::lock_guard save_lock(save_mu_);
  Json root = Json::object();
  {
    std::lock_guard lock(mu_);
    root["NextSID"] = next_sid_;
    Json jobs = Json::array();
    for (const StoredJob& job : jobs_) {
      Json entry = Json::object();
      entry["Item"] = QueueItemJson(job.item);
      entry["Message"] = job.message;
      entry["Results"] = job.results;
      // Listed is written only when true; Load treats it as false otherwise.
      if (job.listed) entry["Listed"] = true;
      jobs.push_back(std::move(entry));
    }
    root["Jobs"] = std::move(jobs);
  }
  // A name that nothing reads, renamed over queue.json only when complete.
  std::string tmp = dir_ + "/queue.json.tmp";
  std::string path = dir_ + "/queue.json";
  auto fd = OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return fd.error().Wrap("save queue");
  // Tab-indented, non-ASCII text kept as UTF-8, and invalid UTF-8 replaced rather than throwing.
  std::string text = root.dump(1, '\t', false, Json::error_handler_t::replace) + "\n";
  if (Error err = WriteAll(fd->get(), text, "write " + tmp); !err.ok()) {
    return err.Wrap("save queue");
  }
  // The data is flushed to disk before the rename, so queue.json is replaced only by complete
  // content; on any failure here queue.json keeps its previous content while memory already holds
  // the change.
  if (::fsync(fd->get()) != 0) return Error::Sys(errno, "fsync", tmp).Wrap("save queue");
  if (Error err = fd->Close(); !err.ok()) return err.Wrap("save queue");
  if (Error err = MoveFile(tmp, path); !err.ok()) return err.Wrap("save queue");
  return {};
}

template <class Change>
Result<QueueItem> QueueStore::Update(int64_t sid, Change change) {
  QueueItem result;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(jobs_.begin(), jobs_.end(),
                           [sid](const StoredJob& j) { return j.item.SID == sid; });
    if (it == jobs_.end()) return NoSuchSID(sid);
    // The change works on a copy, so a change that returns an error leaves the job untouched and
    // nothing is saved.
    StoredJob changed = *it;
    // One reading of the clock, so times set by the change equal Modified.
    std::string now = clock_();
    if (Error err = change(changed, now); !err.ok()) return err;
    changed.item.Modified = now;
    *it = changed;
    result = changed.item;
  }
  if (Error err = Save(); !err.ok()) return err;
  return result;
}

// The SID is taken first because it names the file's folder; if the folder or the move fails, that
// SID stays used and no job is added.
Result<QueueItem> QueueStore::AddJob(const NewJob& job, const std::string& upload_path) {
  QueueItem item;
  item.File = job.OriginalFilename;
  item.Username = job.Username;
  item.Name = job.Name;
  item.Priority = job.Priority;
  item.Description = job.Description;
  item.URL = job.URL;
  item.State = kQueued;
  {
    std::lock_guard lock(mu_);
    item.SID = next_sid_++;
  }
  // The file is in place before the job becomes visible, so a Book never
  // finds a queued job without its file.
  std::string target = JobFilePath(item);
  if (Error err = MakeDirs(fs::path(target).parent_path()); !err.ok()) return err;
  if (Error err = MoveFile(upload_path, target); !err.ok()) return err;
  {
    std::lock_guard lock(mu_);
    // One clock reading, so Created equals Modified for a new job.
    item.Created = item.Modified = clock_();
    jobs_.push_back(StoredJob{item, "", "", false});
  }
  if (Error err = Save(); !err.ok()) return err;
  return item;
}

Result<std::optional<QueueItem>> QueueStore::BookNext(const std::string& machine_id) {
  QueueItem booked;
  {
    std::lock_guard lock(mu_);
    StoredJob* best = nullptr;
    for (StoredJob& job : jobs_) {  // SID order, so the first of equal priority wins
      if (job.item.State != kQueued) continue;
      // Strict > keeps the earliest of equal priority: priorities 2 (SID 4), 5 (SID 6) and 5 (SID
      // 8) book SID 6.
      if (best == nullptr || job.item.Priority > best->item.Priority) best = &job;
    }
    // No queued job gives an empty optional and no save.
    if (best == nullptr) return std::optional<QueueItem>();
    best->item.State = kBooked;
    best->item.MachineID = machine_id;
    best->item.Modified = clock_();
    booked = best->item;
  }
  if (Error err = Save(); !err.ok()) return err;
  return std::optional<QueueItem>(booked);
}

Result<QueueItem> QueueStore::Rebook(int64_t sid, const std::string& machine_id) {
  return Update(sid, [&](StoredJob& job, const std::string&) -> Error {
    // Any state other than Archived or Error may be rebooked, including Queued and Finished.
    if (job.item.State == kArchived || job.item.State == kError) {
      return Error(EINVAL, fmt::format("SID {} has ended ({})", sid, StateName(job.item.State)));
    }
    job.item.State = kBooked;
    job.item.MachineID = machine_id;
    return {};
  });
}

Result<QueueItem> QueueStore::Find(int64_t sid) const {
  std::lock_guard lock(mu_);
  for (const StoredJob& job : jobs_) {
    if (job.item.SID == sid) return job.item;
  }
  return NoSuchSID(sid);
}

std::vector<QueueItem> QueueStore::List(QueueView view) const {
  std::lock_guard lock(mu_);
  std::vector<QueueItem> out;
  for (const StoredJob& job : jobs_) {
    int64_t s = job.item.State;
    // Active covers Queued through Finished, Completed only Archived, and any other view only
    // Error.
    bool wanted = view == QueueView::kActive      ? s >= kQueued && s <= kFinished
                  : view == QueueView::kCompleted ? s == kArchived
                                                  : s == kError;
    if (wanted) out.push_back(job.item);
  }
  return out;
}

std::vector<QueueItem> QueueStore::MachineQueue(const std::string& machine_id) const {
  std::lock_guard lock(mu_);
  std::vector<QueueItem> out;
  for (const StoredJob& job : jobs_) {
    int64_t s = job.item.State;
    // A job marked listed by Assign shows for its machine in any state; others only from Booked
    // through Finished.
    if (job.item.MachineID == machine_id && (job.listed || (s >= kBooked && s <= kFinished))) {
      out.push_back(job.item);
    }
  }
  return out;
}

Error QueueStore::SetPriority(int64_t sid, int64_t priority) {
  return Update(sid,
                [&](StoredJob& job, const std::string&) {
                  job.item.Priority = priority;
                  return Error();
                })
      .error();
}

// The job leaves memory first, then its files and results folders are removed with errors ignored,
// then the queue is saved.
Result<QueueItem> QueueStore::Delete(int64_t sid) {
  QueueItem removed;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(jobs_.begin(), jobs_.end(),
                           [sid](const StoredJob& j) { return j.item.SID == sid; });
    if (it == jobs_.end()) return NoSuchSID(sid);
    removed = it->item;
    jobs_.erase(it);
  }
  std::error_code ec;
  fs::remove_all(fmt::format("{}/files/{}", dir_, sid), ec);
  fs::remove_all(fmt::format("{}/results/{}", dir_, sid), ec);
  if (Error err = Save(); !err.ok()) return err;
  return removed;
}

Result<QueueItem> QueueStore::Redo(int64_t sid) {
  // Any state returns to Queued with machine, times and message cleared; the stored results path
  // is kept.
  return Update(sid, [](StoredJob& job, const std::string&) {
    job.item.State = kQueued;
    job.item.MachineID.clear();
    job.item.DtEstimate = NullTime();
    job.item.DtCompleted = NullTime();
    job.item.DtResults = NullTime();
    job.message.clear();
    return Error();
  });
}

Error QueueStore::EndSimulation(int64_t sid, int64_t state, const std::string& message,
                                const std::string& results_upload) {
  // Checked first so an unknown SID fails before the results upload is moved.
  if (auto found = Find(sid); !found) return found.error();
  std::string results;
  if (!results_upload.empty()) {
    std::string folder = fmt::format("{}/results/{}", dir_, sid);
    // Results are always stored under one name, so a second upload replaces the first.
    results = folder + "/results.tar.gz";
    if (Error err = MakeDirs(folder); !err.ok()) return err;
    if (Error err = MoveFile(results_upload, results); !err.ok()) return err;
  }
  return Update(sid,
                [&](StoredJob& job, const std::string& now) {
                  job.item.State = state;
                  job.item.DtCompleted = NullTime{now, true};
                  // Without an upload, DtResults and any earlier results path stay as they were.
                  if (!results.empty()) {
                    job.item.DtResults = NullTime{now, true};
                    job.results = results;
                  }
                  job.message = message;
                  return Error();
                })
      .error();
}

Error QueueStore::SetExecuting(int64_t sid, const std::string& estimate) {
  return Update(sid,
                [&](StoredJob& job, const std::string&) -> Error {
                  if (job.item.State != kBooked && job.item.State != kExecuting) {
                    return Error(EINVAL, fmt::format("SID {} is {}, not Booked or Executing", sid,
                                                     StateName(job.item.State)));
                  }
                  job.item.State = kExecuting;
                  // An empty estimate clears DtEstimate rather than keeping an earlier one.
                  job.item.DtEstimate = estimate.empty() ? NullTime() : NullTime{estimate, true};
                  return {};
                })
      .error();
}

Error QueueStore::SetFinished(int64_t sid) {
  return Update(sid,
                [&](StoredJob& job, const std::string&) -> Error {
                  int64_t s = job.item.State;
                  // Finished is accepted again, so a repeated finish succeeds without change of
                  // state.
                  if (s != kBooked && s != kExecuting && s != kFinished) {
                    return Error(EINVAL,
                                 fmt::format("SID {} is {}, not Booked, Executing or Finished", sid,
                                             StateName(s)));
                  }
                  job.item.State = kFinished;
                  return {};
                })
      .error();
}

Error QueueStore::Assign(int64_t sid, int64_t state, const std::string& machine_id) {
  // The range is checked here because Update writes the state as given.
  if (state < kQueued || state > kError) {
    return Error(EINVAL, fmt::format("state {} is not a job state (0-5)", state));
  }
  return Update(sid,
                [&](StoredJob& job, const std::string&) {
                  job.item.State = state;
                  job.item.MachineID = machine_id;
                  // listed keeps the job in MachineQueue whatever state it is given.
                  job.listed = true;
                  return Error();
                })
      .error();
}

Error QueueStore::FailJob(int64_t sid, const std::string& message) {
  // Any state may fail; the completion time is the same clock reading as Modified.
  return Update(sid,
                [&](StoredJob& job, const std::string& now) {
                  job.item.State = kError;
                  job.item.DtCompleted = NullTime{now, true};
                  job.message = message;
                  return Error();
                })
      .error();
}

int64_t QueueStore::next_sid() const {
  std::lock_guard lock(mu_);
  return next_sid_;
}

std::vector<StoredJob> QueueStore::Jobs() const {
  std::lock_guard lock(mu_);
  // A copy taken under the lock, so the caller can read it while the queue changes.
  return jobs_;
}

}  // namespace velk::standin
