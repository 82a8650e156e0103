/*
 * Keeps the handlers in a list guarded by a mutex, and delivers each event from a copy of that
 * list with the mutex released, so a handler may itself subscribe, unsubscribe or emit. A
 * Subscription holds only a weak pointer to the bus, so one destroyed after the bus does nothing.
 */
#include "common/events.h"

#include <algorithm>

namespace murmurly {

EventBus::EventBus() : self_(std::make_shared<EventBus*>(this)) {}

EventBus::Subscription::~Subscription() {
  if (auto bus = bus_.lock()) (*bus)->unsubscribe(id_);
}

EventBus::Subscription& EventBus::Subscription::operator=(Subscription&& other) noexcept {
  if (this == &other) return *this;
  // Takes the old registration along; its destructor unsubscribes it when this function returns.
  Subscription ending(std::move(*this));
  bus_ = std::move(other.bus_);
  id_ = other.id_;
  return *this;
}

EventBus::Subscription EventBus::subscribe(Handler handler) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  handlers_.push_back({id, std::make_shared<Handler>(std::move(handler))});
  return Subscription(self_, id);
}

void EventBus::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(handlers_, [id](const Entry& e) { return e.id == id; });
}

void EventBus::emit(std::string_view event, const Json& payload) {
  std::vector<std::shared_ptr<Handler>> targets;
  {
    std::lock_guard lock(mutex_);
    // The shared pointers keep a handler alive while it runs, even if it is unsubscribed
    // meanwhile; one removed after this copy still gets this event.
    for (const auto& e : handlers_) targets.push_back(e.handler);
  }
  const std::string name(event);
  for (const auto& handler : targets) {
    try {
      (*handler)(name, payload);
    } catch (...) {
      // A failure to send an event is ignored by the sender.
    }
  }
}

}  // namespace murmurly
