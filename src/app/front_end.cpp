#include "app/front_end.h"

#include "platform/paths.h"

namespace murmurly {

FrontEnd::FrontEnd(Options)
    : services_(platform::create_services()),
      app_{core_.db, core_.transcribe, core_.events, core_.blocking, platform::config_dir(), services_.view()},
      handler_(app_, core_.workers) {
  database_started_ = start_database(app_, core_.workers);
}

FrontEnd::~FrontEnd() { database_started_.wait(); }

}  // namespace murmurly
