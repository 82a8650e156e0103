#include "platform/services.h"

namespace murmurly::platform {

OwnedServices create_services() {
  OwnedServices services;
  return services;
}

}  // namespace murmurly::platform
