#include "app/front_end.h"

#include "platform/paths.h"

namespace murmurly {

FrontEnd::FrontEnd(Options)
    : app_{core_.db, core_.transcribe, core_.events, core_.blocking, platform::config_dir(), {}},
      handler_(app_, core_.workers) {
  database_started_ = start_database(app_, core_.workers);
}

FrontEnd::~FrontEnd() { database_started_.wait(); }

}  // namespace murmurly
