#pragma once
// What the clipboard backends share to tell a paste's caller that the
// pasting application has read the offered text: the backend's own thread
// decides which reads are the paste's and says when one has been answered;
// the caller waits for that.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace murmurly::platform::clipboard {

class PasteReadWatch {
 public:
  // A new content is on offer; reads of it count only if `watched` (the
  // text of a paste, not the user's content put back). Returns the offer's
  // number, which the backend keeps with every read it serves of it.
  std::uint64_t offered(bool watched) {
    std::lock_guard lock(mutex_);
    ++offer_;
    watched_ = watched;
    marked_ = false;
    answered_ = false;
    lost_ = false;
    changed_.notify_all();
    return offer_;
  }

  // The paste shortcut is about to be sent.
  void mark() {
    std::lock_guard lock(mutex_);
    marked_ = true;
  }

  // Whether a read of offer `offer` asked now may be the paste's: the
  // offer is the current one, it is watched and the mark has been given.
  bool reads_count(std::uint64_t offer) const {
    std::lock_guard lock(mutex_);
    return offer == offer_ && watched_ && marked_;
  }

  // A read that counts has been taken in full by its reader.
  void answered(std::uint64_t offer) {
    std::lock_guard lock(mutex_);
    if (offer != offer_ || answered_) return;
    answered_ = true;
    answered_at_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }

  // Another program has taken the clipboard: nothing more of the offer
  // will be read from here.
  void lost(std::uint64_t offer) {
    std::lock_guard lock(mutex_);
    if (offer != offer_) return;
    lost_ = true;
    changed_.notify_all();
  }

  // True once a read that counts has been taken, and the reader has had
  // kSettle to handle the end of it; false after `limit`, or at once when
  // the clipboard is lost or nothing is watched.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t offer = offer_;
    changed_.wait_for(lock, limit, [&] { return offer_ != offer || answered_ || lost_ || !watched_; });
    if (offer_ != offer || !answered_) return false;
    const auto settled = answered_at_ + kSettle;
    lock.unlock();
    std::this_thread::sleep_until(settled);
    return true;
  }

  // An application that has read all of the data still has to see its end
  // and use it, and some drop what they read when the clipboard changes
  // meanwhile (GTK 3 on Wayland cancels its reads at every new clipboard):
  // the clipboard stays as it is this long after the last byte was taken.
  static constexpr std::chrono::milliseconds kSettle{150};

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t offer_ = 0;
  bool watched_ = false;
  bool marked_ = false;
  bool answered_ = false;
  std::chrono::steady_clock::time_point answered_at_;
  bool lost_ = false;
};

}  // namespace murmurly::platform::clipboard
