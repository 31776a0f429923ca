// Making a clip's frames on several threads and handing them on in order.
#ifndef MORVANE_CLI_ORDERED_FRAMES_H
#define MORVANE_CLI_ORDERED_FRAMES_H

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "video_filter_interface.h"

namespace cli {

// One thread per processor core, at least one.
int ProcessorCores();

// How many threads may make a clip's frames: `requested` (0: one per core)
// for a clip that is safe for concurrent requests, one for any other clip,
// which then serves one request at a time.
int FrameThreads(int requested, bool clip_is_thread_safe);

// Frames 0, 1, ... of a clip, made on `threads` threads of their own and
// handed out strictly in order by Next. At most two frames per thread are made
// ahead of the one handed out last, so memory stays bounded however fast the
// threads are. A frame whose making fails is handed out as that failure, at
// its own place: Next rethrows it, and everything handed out before is what
// one thread would have made. The destructor waits for the threads.
class OrderedFrames {
 public:
  OrderedFrames(PClip clip, IScriptEnvironment* env, int threads);
  OrderedFrames(const OrderedFrames&) = delete;
  OrderedFrames& operator=(const OrderedFrames&) = delete;
  ~OrderedFrames();

  // The next frame in order; rethrows the error its making raised.
  // Throws std::out_of_range once every frame has been handed out, and after
  // a failure has been.
  PVideoFrame Next();

 private:
  struct Made {
    PVideoFrame frame;
    std::exception_ptr error;
  };

  void Work();

  PClip clip_;
  IScriptEnvironment* env_;
  const int count_;
  const int window_;  // frames started but not yet handed out, at most

  std::mutex mutex_;
  std::condition_variable started_room_;  // a frame was handed out, or stopping
  std::condition_variable made_;          // a frame was made
  std::map<int, Made> done_;              // made, not yet handed out
  int next_to_start_ = 0;
  int next_to_hand_ = 0;
  int first_failure_ = -1;  // no frame after a failure is started
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Frames 0, 1, ... of a clip, made on `threads` threads of their own and
// handed out by Next as soon as each is made, with its number, for a writer
// that puts every frame in its own place: one slow frame (a rebuilt one
// costs tens of milliseconds) then holds back neither the others nor their
// writing. Frames are started in order; at most two per thread are made
// ahead of being handed out, so memory stays bounded, and none further than
// `span` past the lowest one not handed out yet, so the requests stay within
// a stretch of the clip that the filters' caches of recent work are made
// for. A frame whose making fails stops the starting of later ones; Next
// hands out the frames made before, then, once every started frame is done,
// rethrows the failure of the lowest-numbered frame that failed, which is the
// one one thread would have met first. The destructor waits for the threads.
class FramesAsMade {
 public:
  struct Frame {
    int n = 0;
    PVideoFrame frame;
  };

  FramesAsMade(PClip clip, IScriptEnvironment* env, int threads, int span);
  FramesAsMade(const FramesAsMade&) = delete;
  FramesAsMade& operator=(const FramesAsMade&) = delete;
  ~FramesAsMade();

  // A frame made and not handed out yet, waiting for one if need be.
  // Throws std::out_of_range once every frame has been handed out, and after
  // a failure has been.
  Frame Next();

 private:
  struct Made {
    PVideoFrame frame;
    std::exception_ptr error;
  };

  void Work();
  bool MayStart() const;  // under mutex_

  PClip clip_;
  IScriptEnvironment* env_;
  const int count_;
  const int window_;  // frames started but not yet handed out, at most
  const int span_;

  std::mutex mutex_;
  std::condition_variable started_room_;  // a frame was handed out, or stopping
  std::condition_variable made_;          // a frame was made
  std::map<int, Made> done_;              // made, not yet handed out
  std::vector<bool> handed_;              // by frame number
  int lowest_not_handed_ = 0;
  int handed_count_ = 0;
  int next_to_start_ = 0;
  int running_ = 0;
  int first_failure_ = -1;  // no frame after a failure is started
  bool failure_handed_ = false;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace cli

#endif
