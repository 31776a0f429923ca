// Luma distances from each field to the fields before it, worked out on
// threads of their own while the caller goes on fetching fields in order:
// the fetches stay on the caller's thread (a compressed source decodes
// straight through), and only the arithmetic moves.
#ifndef MORVANE_CADENCE_PARALLEL_DISTANCES_H
#define MORVANE_CADENCE_PARALLEL_DISTANCES_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "analysis/difference_cache.h"
#include "video_filter_interface.h"

namespace morvane {

class DistanceWorkers {
 public:
  // threads counts the caller: up to threads - 1 workers are started (see
  // kMostDistanceWorkers). With one thread (or fewer) none is started and
  // every distance is worked out inside submit.
  DistanceWorkers(int threads, DistanceKernel kernel);
  // Distances still queued are dropped; those being worked out are waited for.
  ~DistanceWorkers();
  DistanceWorkers(const DistanceWorkers&) = delete;
  DistanceWorkers& operator=(const DistanceWorkers&) = delete;

  // One field's distances, now or later: *toPrevious = lumaDistance(previous,
  // field) and *toBeforePrevious likewise, each left alone when its frame is
  // null; both in one pass over the field when it has both. The doubles must
  // stay put until finish returns. When the workers are far behind, the
  // caller works the field out itself rather than queue more frames.
  void submit(PVideoFrame field, PVideoFrame previous, double* toPrevious, PVideoFrame beforePrevious,
              double* toBeforePrevious);
  // Waits until every distance submitted is set; rethrows a worker's failure.
  void finish();

  int workers() const { return static_cast<int>(workers_.size()); }

 private:
  struct Job {
    PVideoFrame field, previous, beforePrevious;
    double* toPrevious = nullptr;
    double* toBeforePrevious = nullptr;
  };
  void work();
  void run(const Job& job) const;

  const DistanceKernel kernel_;
  size_t mostQueued_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  size_t running_ = 0;
  size_t waiting_ = 0;  // workers asleep on wake_
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> workers_;  // last: started once everything they use exists
};

}  // namespace morvane

#endif
