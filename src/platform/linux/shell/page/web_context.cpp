/*
 * Builds the WebKit context and settings that web views are created with, and answers requests for
 * the application's own scheme. Each request address is reduced to an asset path and looked up
 * with the caller's function, and the outcome, found or not, leaves through one place that adds
 * the same security headers. The lookup function moves to the heap and belongs to the context,
 * because requests arrive long after setup has returned. Setup stops with an error before any
 * WebKit object exists if the lookup or the data directory is unusable.
 */
#include "platform/linux/shell/page/web_context.h"

#include <filesystem>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "platform/linux/shell/page/app_origin.h"

namespace murmurly::platform::gtk {
namespace {

constexpr std::string_view kNotFoundBody = "Not Found";

// Sends one complete response. `bytes` must stay valid until WebKit has read the stream, which can
// be after this function returns; both asset data and the static 404 text meet that.
void finish_with(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view mime,
                 std::span<const unsigned char> bytes) {
  // The bytes are embedded in the executable and outlive every request, so the
  // stream borrows them instead of copying.
  auto stream = adopt(g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes.size())));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  // A string_view need not end in a zero byte, but the C functions below need one.
  const std::string content_type(mime);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  // Explicit headers replace the ones WebKit would make up, the type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Runs for each request to the scheme; `data` is the AssetLookup registered in
// create_web_environment.
void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& find_asset = *static_cast<AssetLookup*>(data);
  const auto path = asset_path_of(webkit_uri_scheme_request_get_uri(request));
  // A refused address and an unknown asset both end as a null pointer, so the page sees the same
  // 404 for either.
  const PageAsset* asset = path ? find_asset(*path) : nullptr;
  if (!asset) {
    const auto* body = reinterpret_cast<const unsigned char*>(kNotFoundBody.data());
    finish_with(request, 404, "Not Found", "text/plain", {body, kNotFoundBody.size()});
    return;
  }
  finish_with(request, 200, "OK", asset->mime, asset->bytes);
}

// Creates the directory with any missing parents; one that already exists is not an error.
Result<GObjectPtr<WebKitWebsiteDataManager>> persistent_data_manager(const std::string& dir) {
  if (dir.empty()) return fail("no directory for web data was given");
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return fail(fmt::format("cannot create the web data directory {}: {}", dir, error.message()));
  // Replaces the whole mode with 0700, so group and others get no access even to a directory that
  // was already there. Passing `error` selects the form that does not throw.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, error);
  return adopt(webkit_website_data_manager_new("base-data-directory", dir.c_str(), nullptr));
}

}  // namespace

Result<WebEnvironment> create_web_environment(const std::string& web_data_dir, AssetLookup find_asset,
                                              bool log_console) {
  // Checked up front because calling an empty std::function throws, and here that would happen
  // inside a WebKit callback.
  if (!find_asset) return fail("no page assets were given");
  auto data_manager = TRY(persistent_data_manager(web_data_dir));

  WebEnvironment env;
  // The context holds its own reference to the data manager, so the local one can go when this
  // function returns.
  env.context = adopt(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  WebKitWebContext* context = env.context.get();
  // Two small local pages: no need for the page cache or a large memory cache.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(kAppScheme);
  // WebKit calls the last argument to delete the lookup when it drops the registration. Until then
  // `serve_app_request` reads it through the raw pointer.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_app_request,
                                         new AssetLookup(std::move(find_asset)),
                                         [](gpointer data) { delete static_cast<AssetLookup*>(data); });
  // Secure: a secure context gets the clipboard API. CORS-enabled: the pages
  // may fetch() their own files.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  env.settings = adopt(webkit_settings_new());
  WebKitSettings* settings = env.settings.get();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // Scripts cannot open windows without a user action; new window requests that do arise are
  // decided by the view's policy handler.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // With `log_console` set, what the pages write to their console also appears on the process's
  // standard output.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, log_console);
  return env;
}

}  // namespace murmurly::platform::gtk
