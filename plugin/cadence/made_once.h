// Results that cost tens of milliseconds each, made once per key however
// many threads ask for them: the first to ask makes it, or a thread started
// ahead of time does, and the others wait for that one.
#ifndef MORVANE_CADENCE_MADE_ONCE_H
#define MORVANE_CADENCE_MADE_ONCE_H

#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace morvane {

template <typename Result>
class MadeOnce {
 public:
  using Made = std::shared_ptr<const Result>;

  MadeOnce() = default;
  // Waits for results still being made ahead.
  ~MadeOnce() = default;
  MadeOnce(const MadeOnce&) = delete;
  MadeOnce& operator=(const MadeOnce&) = delete;

  // key's result: make() on this thread, unless it is made or being made.
  // A failure to make it is raised to everyone who asks for it.
  template <typename Make>
  Made get(int32_t key, Make make) {
    std::promise<Made> promise;
    std::shared_future<Made> future;
    bool mine = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = made_.find(key);
      if (it == made_.end()) {
        future = promise.get_future().share();
        made_.emplace(key, future);
        mine = true;
      } else {
        future = it->second;
      }
    }
    if (mine) {
      try {
        promise.set_value(make());
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    }
    return future.get();
  }

  // Starts making key's result on a thread of its own, unless it is made
  // or being made. Where no thread can be started, it is left to get.
  template <typename Make>
  void startAhead(int32_t key, Make make) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (made_.count(key) != 0) return;
    try {
      made_.emplace(key, std::async(std::launch::async, std::move(make)).share());
    } catch (const std::system_error&) {
    }
  }

  // Drops the results of the keys below key.
  void forgetBelow(int32_t key) {
    std::vector<std::shared_future<Made>> dropped;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = made_.begin(); it != made_.end() && it->first < key;) {
      dropped.push_back(std::move(it->second));
      it = made_.erase(it);
    }
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<int32_t, std::shared_future<Made>> made_;
};

}  // namespace morvane

#endif
