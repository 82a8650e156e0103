// Subscriptions to the event bus: a subscriber hears events exactly as long as
// its subscription lives, however the subscription is handed around.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/events.h"

namespace murmurly {
namespace {

// Checks that a handler is called exactly while its subscription object is alive. The tests emit
// events with distinct names and compare the list a Listener recorded, so a lost or an extra
// delivery changes the list. The handler keeps the listener's address, so a listener is declared
// before the subscription that uses it.
struct Listener {
  std::vector<std::string> heard;
  EventBus::Handler handler() {
    return [this](const std::string& event, const Json&) { heard.push_back(event); };
  }
};

TEST(EventBusSubscription, EndsWhenDestroyed) {
  EventBus bus;
  Listener listener;
  {
    auto subscription = bus.subscribe(listener.handler());
    bus.emit("first", Json());
  }
  bus.emit("second", Json());
  EXPECT_EQ(listener.heard, std::vector<std::string>{"first"});
}

TEST(EventBusSubscription, SurvivesBeingMoved) {
  EventBus bus;
  Listener listener;
  EventBus::Subscription kept;
  {
    auto subscription = bus.subscribe(listener.handler());
    kept = std::move(subscription);
  }
  // The moved-from object is already destroyed here, and its destructor must not have ended the
  // subscription now held by kept.
  bus.emit("after the move", Json());
  EXPECT_EQ(listener.heard, std::vector<std::string>{"after the move"});
}

TEST(EventBusSubscription, AssigningOverOneEndsIt) {
  EventBus bus;
  Listener old_listener, new_listener;
  auto subscription = bus.subscribe(old_listener.handler());
  // The new subscription is made before the old one is dropped, so both exist for a moment.
  subscription = bus.subscribe(new_listener.handler());
  bus.emit("replaced", Json());
  subscription = EventBus::Subscription();
  bus.emit("cleared", Json());
  EXPECT_TRUE(old_listener.heard.empty());
  EXPECT_EQ(new_listener.heard, std::vector<std::string>{"replaced"});
}

TEST(EventBusSubscription, OutlivingTheBusIsHarmless) {
  Listener listener;
  EventBus::Subscription subscription;
  {
    EventBus bus;
    subscription = bus.subscribe(listener.handler());
  }
  subscription = EventBus::Subscription();  // must not reach the destroyed bus
  SUCCEED();
}

}  // namespace
}  // namespace murmurly
