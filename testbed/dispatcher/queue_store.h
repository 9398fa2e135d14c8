// The dispatcher stand-in's queue: jobs, their files and their results,
// kept in a state directory so that they survive restarts.
//
// Layout of the state directory DIR:
//   DIR/queue.json                  the queue (replaced whole: temp file + rename)
//   DIR/files/<SID>/<name>          the job's file as uploaded
//   DIR/results/<SID>/results.tar.gz  the last results archive received
//   DIR/incoming/                   uploads being received (emptied at start)
//
// SIDs count from 1 upwards and are never reused. Every change is written to
// queue.json before the call returns. Thread-safe: all calls may run
// concurrently; no lock is held while files are moved or queue.json is
// written.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "dispatcher/queue_item.h"
#include "dispatcher/times.h"

namespace velk::standin {

// What a NewSimulation upload records about a job.
struct NewJob {
  std::string Username;
  std::string OriginalFilename;  // becomes the item's File
  std::string Name;
  int64_t Priority = 0;
  std::string Description;
  std::string URL;
};

// A job with what the store keeps beside its queue item.
struct StoredJob {
  QueueItem item;
  std::string message;  // error text of the last error report; empty otherwise
  std::string results;  // path of the results archive received; empty when none
  bool listed = false;  // reported by MachineQueue whatever its state (see Assign)
};

enum class QueueView {
  kActive,     // states 0-3
  kCompleted,  // state 4
  kError,      // state 5
};

class QueueStore {
 public:
  // Opens the state directory `dir`, creating it and its sub-folders when
  // missing, and reads DIR/queue.json when present. Errors: the folder
  // cannot be made (errno kind), queue.json unreadable or not a queue
  // (EINVAL).
  static Result<std::unique_ptr<QueueStore>> Open(const std::string& dir, Clock clock = LocalNow);

  const std::string& dir() const { return dir_; }
  // Where uploads are received; on the state directory's file system, so
  // that they move into place by rename.
  std::string IncomingDir() const;
  // The file stored for `item`: DIR/files/<SID>/<base name of File>, with
  // "file" for a base name that is empty, "." or "..".
  std::string JobFilePath(const QueueItem& item) const;

  // Queues a new job in state Queued with the next SID, moving the file at
  // `upload_path` (in IncomingDir()) into place. Created and Modified are now.
  Result<QueueItem> AddJob(const NewJob& job, const std::string& upload_path);

  // Takes the queued job of highest Priority (ties: lowest SID), marks it
  // Booked by `machine_id` and returns it; nullopt when nothing is queued.
  Result<std::optional<QueueItem>> BookNext(const std::string& machine_id);

  // Marks job `sid` Booked by `machine_id` again. ENOENT for an unknown SID,
  // EINVAL for a job that has ended (Archived or Error).
  Result<QueueItem> Rebook(int64_t sid, const std::string& machine_id);

  // ENOENT "no such SID <sid>" for an unknown SID.
  Result<QueueItem> Find(int64_t sid) const;

  // Jobs in SID order.
  std::vector<QueueItem> List(QueueView view) const;
  // Jobs of `machine_id` in states Booked, Executing or Finished, and those
  // placed on it by Assign in any state; SID order.
  std::vector<QueueItem> MachineQueue(const std::string& machine_id) const;

  Error SetPriority(int64_t sid, int64_t priority);

  // Removes the job with its file and results; returns it as it was.
  Result<QueueItem> Delete(int64_t sid);

  // Puts the job back to Queued: no machine, no estimate, completion or
  // results time, no error message. Its file stays; so do old results until
  // new ones arrive.
  Result<QueueItem> Redo(int64_t sid);

  // Records the end of a job: `state` Archived or Error, `message` (empty for
  // a normal end), DtCompleted now. With a non-empty `results_upload` (in
  // IncomingDir()) the archive moves to DIR/results/<SID>/results.tar.gz and
  // DtResults is now. Accepted in every state, so a repeated report succeeds.
  Error EndSimulation(int64_t sid, int64_t state, const std::string& message,
                      const std::string& results_upload);

  // A running simulator reports: Executing, with `estimate` (RFC 3339 text;
  // empty leaves DtEstimate absent). Only from Booked or Executing (EINVAL).
  Error SetExecuting(int64_t sid, const std::string& estimate);
  // The simulator stopped: Finished. Only from Booked, Executing or Finished.
  Error SetFinished(int64_t sid);

  // Puts job `sid` into `state` (0-5) on machine `machine_id` directly, as
  // a test arranges what an earlier daemon left behind; MachineQueue reports
  // the job from then on whatever its state. EINVAL for another state.
  Error Assign(int64_t sid, int64_t state, const std::string& machine_id);

  // A job that cannot be handed out (its file is gone): Error with `message`.
  Error FailJob(int64_t sid, const std::string& message);

  int64_t next_sid() const;
  std::vector<StoredJob> Jobs() const;

 private:
  QueueStore(std::string dir, Clock clock) : dir_(std::move(dir)), clock_(std::move(clock)) {}
  Error Load();
  // Writes queue.json from a snapshot taken under mu_; saves run one at a
  // time (save_mu_), so a later snapshot is never overwritten by an older.
  Error Save();
  // Applies `change(job, now)` to job `sid` under mu_, stamps Modified with
  // the same `now` and saves.
  template <class Change>
  Result<QueueItem> Update(int64_t sid, Change change);

  const std::string dir_;
  const Clock clock_;

  std::mutex save_mu_;  // serialises Save()

  mutable std::mutex mu_;
  int64_t next_sid_ = 1;         // guarded by mu_
  std::vector<StoredJob> jobs_;  // guarded by mu_; SID order
};

}  // namespace velk::standin
