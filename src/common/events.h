#pragma once
// Broadcasts named events with a JSON payload to every subscriber: both pages
// through the shell, and any other listener (the command-line front end, tests).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace murmurly {

class EventBus {
 public:
  using Handler = std::function<void(const std::string& event, const Json& payload)>;

  // Unsubscribes when destroyed.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    // Ends this subscription before taking over the other one.
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    friend class EventBus;
    Subscription(std::weak_ptr<EventBus*> bus, std::uint64_t id) : bus_(std::move(bus)), id_(id) {}
    std::weak_ptr<EventBus*> bus_;
    std::uint64_t id_ = 0;
  };

  EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  [[nodiscard]] Subscription subscribe(Handler handler);

  // Delivers to every subscriber on the calling thread. Never fails: a
  // subscriber that cannot deliver drops the event.
  void emit(std::string_view event, const Json& payload);

 private:
  void unsubscribe(std::uint64_t id);

  struct Entry {
    std::uint64_t id;
    std::shared_ptr<Handler> handler;
  };
  std::mutex mutex_;
  std::vector<Entry> handlers_;
  std::uint64_t next_id_ = 1;
  std::shared_ptr<EventBus*> self_;
};

}  // namespace murmurly
