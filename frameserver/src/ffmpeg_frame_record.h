// What the first, sequential decode learnt about each frame: its digest,
// the packet that starts it, and whether decoding can start there. Written
// by one decoder, read by another; a frame's entries are complete before
// Known() counts it, but for its digest: that is taken when the cache lets
// the frame go (see FrameCache::WhenLettingGo), since a frame still kept is
// never decoded again, and most frames of a short clip stay kept.
#ifndef FRAMESERVER_SRC_FFMPEG_FRAME_RECORD_H
#define FRAMESERVER_SRC_FFMPEG_FRAME_RECORD_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace frameserver::ffmpeg {

class FrameRecord {
 public:
  FrameRecord(int frames, int64_t packets)
      : digests_(static_cast<size_t>(frames)),
        seek_key_(static_cast<size_t>(frames), -1),
        frame_of_packet_(new std::atomic<int32_t>[static_cast<size_t>(packets)]),
        packets_(packets) {
    for (int64_t i = 0; i < packets; ++i) frame_of_packet_[static_cast<size_t>(i)].store(-1, std::memory_order_relaxed);
  }

  // Frames 0 .. Known() - 1 are recorded.
  int Known() const { return known_.load(std::memory_order_acquire); }

  // Records frame Known(), started by packet ordinal; seek_key is its
  // index among the seek points, or -1. Its digest is given here or
  // through KeepDigest, before or after.
  void Add(std::optional<uint64_t> digest, int64_t ordinal, int seek_key) {
    std::lock_guard<std::mutex> lock(digest_mutex_);
    const int n = known_.load(std::memory_order_relaxed);
    if (auto early = early_digests_.find(n); early != early_digests_.end()) {
      if (!digest) digest = early->second;
      early_digests_.erase(early);
    }
    digests_[static_cast<size_t>(n)] = digest;
    seek_key_[static_cast<size_t>(n)] = seek_key;
    if (ordinal >= 0 && ordinal < packets_) {
      frame_of_packet_[static_cast<size_t>(ordinal)].store(n, std::memory_order_relaxed);
    }
    known_.store(n + 1, std::memory_order_release);
  }

  // Whether frame n's digest is still to be given (for a frame not yet
  // recorded: whether none was given ahead of it).
  bool WantsDigest(int n) {
    std::lock_guard<std::mutex> lock(digest_mutex_);
    if (n < known_.load(std::memory_order_relaxed)) return !digests_[static_cast<size_t>(n)];
    return early_digests_.count(n) == 0;
  }
  void KeepDigest(int n, uint64_t digest) {
    std::lock_guard<std::mutex> lock(digest_mutex_);
    if (n >= known_.load(std::memory_order_relaxed)) {
      early_digests_.emplace(n, digest);
    } else if (!digests_[static_cast<size_t>(n)]) {
      digests_[static_cast<size_t>(n)] = digest;
    }
  }

  // For frames below Known() only. No digest while the cache keeps the
  // frame.
  std::optional<uint64_t> Digest(int n) {
    std::lock_guard<std::mutex> lock(digest_mutex_);
    return digests_[static_cast<size_t>(n)];
  }
  int SeekKey(int n) const { return seek_key_[static_cast<size_t>(n)]; }

  // The recorded frame packet ordinal starts, or -1.
  int FrameOfPacket(int64_t ordinal) const {
    if (ordinal < 0 || ordinal >= packets_) return -1;
    const int n = frame_of_packet_[static_cast<size_t>(ordinal)].load(std::memory_order_relaxed);
    return n < Known() ? n : -1;
  }

  // A frame decoded ahead of the sequential decode, numbered by the
  // packets' plan; its digest is checked when the sequential decode gets
  // there.
  void AddAhead(int n, uint64_t digest) {
    std::lock_guard<std::mutex> lock(ahead_mutex_);
    ahead_.emplace(n, digest);
  }
  std::optional<uint64_t> Ahead(int n) {
    std::lock_guard<std::mutex> lock(ahead_mutex_);
    auto it = ahead_.find(n);
    if (it == ahead_.end()) return std::nullopt;
    return it->second;
  }
  // Cleared once the sequential decode finds a frame where the plan did not
  // put it.
  bool PlanHolds() const { return plan_holds_.load(std::memory_order_relaxed); }
  void PlanFailed() { plan_holds_.store(false, std::memory_order_relaxed); }

 private:
  std::mutex ahead_mutex_;
  std::unordered_map<int, uint64_t> ahead_;
  std::atomic<bool> plan_holds_{true};
  std::mutex digest_mutex_;
  std::vector<std::optional<uint64_t>> digests_;
  std::unordered_map<int, uint64_t> early_digests_;  // of frames let go before they were recorded
  std::vector<int> seek_key_;
  std::unique_ptr<std::atomic<int32_t>[]> frame_of_packet_;
  int64_t packets_;
  std::atomic<int> known_{0};
};

}  // namespace frameserver::ffmpeg

#endif
