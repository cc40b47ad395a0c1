// The program's own scheme: zelvik://app/ serves the embedded page, with the headers the
// loopback server gives it too; any other address of the scheme is refused.

#include "app/assets.hpp"
#include "shell/desktop/state.hpp"

namespace shell::desktop {

namespace {

// Each path through here finishes the request exactly once, with an error or with a response. The
// data pointer is the State handed over in register_page_scheme.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<State*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A missing address is refused like a foreign one. The error stays owned by this function after
  // the finish call, so it is freed here.
  if (!uri || !std::string_view(uri).starts_with(kPageOrigin)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "未知地址");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto asset = app::serve_asset(*s->context->assets, path && *path ? path : "/");
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "页面资源缺失");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The body moves to the heap because the engine may read the stream after this function has
  // returned. The bytes point into that string without copying it, and the callback deletes it
  // when their last reference goes.
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime.c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Referrer-Policy", "no-referrer");
  // The content policy is worked out for the asset's own key, and only HTML gets it; other assets
  // carry just the headers set above.
  if (asset->is_html) {
    auto policy = app::page_policy(*s->context->assets, asset->key, app::current_page_policy(s->context->csp_production));
    soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only the references taken here. The request holds the response and the response holds
  // the stream, so the body lives until the engine has finished with them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, State* s) {
  // The State is passed without a destroy callback: the context does not own it, so it must stay
  // alive as long as requests can arrive.
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), on_scheme_request, s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Both registrations belong to this context's security manager, so another web context, such as
  // the search window's, does not get them.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
}

}  // namespace shell::desktop
