#pragma once
// An opened database in a private directory, and the application's commands
// run on it synchronously with JSON arguments, as the pages send them.
#include <gtest/gtest.h>

#include <string_view>

#include "app/command_table.h"
#include "app/startup.h"
#include "common/json.h"
#include "fixtures/temp_dir.h"

namespace murmurly::testing {

class StoreHarness {
 public:
  StoreHarness() { EXPECT_TRUE(core.db.init(dir.path())); }

  sql::Pool& pool() { return **core.db.pool(); }

  // Runs the named command from the application's table; `args` is JSON text.
  Result<Json> call(std::string_view name, std::string_view args = "{}") {
    auto parsed = json::parse(args);
    if (!parsed) return fail("test arguments: " + parsed.error());
    for (const auto& command : command_table()) {
      if (command.name == name) return command.run(app, *parsed);
    }
    return fail("no command " + std::string(name));
  }

  // Runs one statement of set-up SQL on its own connection.
  void exec(std::string_view sql) {
    auto conn = pool().acquire();
    ASSERT_TRUE(conn) << conn.error();
    auto status = (*conn)->execute(sql);
    ASSERT_TRUE(status) << status.error();
  }

  TempDir dir;
  CoreState core;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
};

}  // namespace murmurly::testing
