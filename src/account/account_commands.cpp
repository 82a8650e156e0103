/*
 * Binds the account command names to the functions in auth, giving each handler the AppHandle and,
 * where one is declared, the "apiKey" argument.
 */
#include "account/account_commands.h"

#include <optional>
#include <string>

#include "account/api.h"
#include "account/auth.h"

namespace murmurly {

// set_api_key takes a plain string, while verify_api_key takes an optional one, because an absent
// key there means the stored key is checked. The lambdas around auth_status and login_url spell
// out a Result return type since those functions return bare values.
std::vector<CommandSpec> account_commands() {
  return {
      make_command("auth_status", [](AppHandle& app) -> Result<AuthStatus> { return auth::auth_status(app.platform.keys); }),
      make_command("set_api_key",
                   [](AppHandle& app, std::string api_key) { return auth::set_api_key(app, api_key); },
                   arg<std::string>("apiKey")),
      make_command("clear_api_key", [](AppHandle& app) { return auth::clear_api_key(app); }),
      make_command("verify_api_key",
                   [](AppHandle& app, std::optional<std::string> api_key) { return auth::verify_api_key(app, api_key); },
                   arg<std::optional<std::string>>("apiKey")),
      // The page opens the address in the default browser itself.
      make_command("open_login", [](AppHandle&) -> Result<std::string> { return auth::login_url(); }),
  };
}

}  // namespace murmurly
