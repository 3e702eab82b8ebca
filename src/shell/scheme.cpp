// The page scheme: serves the embedded assets to the web views with their content type and
// content-security policy.
#include "shell/app_impl.h"
#include "util/timeline.h"

namespace tolvi::shell::detail {

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  util::startup_step(fmt::format("asset {}", path ? path : ""));
  std::optional<std::string> body;
  if (is_page_uri(uri) && path && impl->config.find_asset) body = impl->config.find_asset(path);
  if (!body) {
    GErrorOut err;
    g_set_error(err.out(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, *err.out());
    return;
  }
  std::string mime = impl->config.mime_type_for ? impl->config.mime_type_for(path)
                                                 : std::string("application/octet-stream");
  auto size = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // Headers set here replace the ones made from the content type, so the type goes in again.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (impl->config.csp_for)
    soup_message_headers_append(headers, "Content-Security-Policy",
                                impl->config.csp_for(path).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers over
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_page_scheme(WebKitWebContext* ctx, App::Impl* impl) {
  webkit_web_context_register_uri_scheme(ctx, kScheme, on_scheme_request, impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace tolvi::shell::detail
