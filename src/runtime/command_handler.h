#pragma once
// Maps command names from the pages to operations. Each call runs as its own
// task on the command pool and is answered exactly once.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app_handle.h"
#include "runtime/command_args.h"
#include "common/json.h"
#include "common/result.h"
#include "common/task_pool.h"

namespace murmurly {

struct CommandSpec {
  std::string_view name;
  std::function<Result<Json>(AppHandle& app, const Json& args)> run;
};

// A table entry whose arguments are decoded, in order, from `specs`:
//   make_command("delete_entry", &delete_entry_command, arg<std::string>("id"))
template <class Fn, class... T>
CommandSpec make_command(std::string_view name, Fn fn, Arg<T>... specs) {
  return {name, [name, fn, specs...](AppHandle& app, const Json& args) mutable {
            return call_with_args(name, app, args, fn, specs...);
          }};
}

class CommandHandler {
 public:
  using Reply = std::function<void(Result<Json>)>;

  CommandHandler(AppHandle& app, TaskPool& workers, const std::vector<CommandSpec>& table)
      : app_(app), workers_(workers), table_(table) {}

  // Starts the named command and returns true; `reply` is called once, later,
  // from a pool thread. Returns false (and never calls `reply`) for a name
  // that is not in the table; names are matched exactly.
  bool dispatch(std::string_view name, Json args, Reply reply);

  static std::string unknown_command_text(std::string_view name);

 private:
  AppHandle& app_;
  TaskPool& workers_;
  const std::vector<CommandSpec>& table_;
};

}  // namespace murmurly
