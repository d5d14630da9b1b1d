/*
 * Builds a WebKit scheme response from a body, a status, a type and extra headers, and finishes
 * the request with it; finish_text wraps a string as a plain-text body.
 */
#include "scheme_response.hpp"

#include <libsoup/soup.h>

#include "gobject_ptr.hpp"

namespace roamlet {

void finish_request(WebKitURISchemeRequest* request, guint status, const std::string& mime, GBytes* body,
                    const HeaderList& headers) {
  // With no body, an empty GBytes is used, so a null body gives a stream of length 0.
  g_autoptr(GBytes) empty = g_bytes_new(nullptr, 0);
  GBytes* bytes = body ? body : empty;
  const gsize length = g_bytes_get_size(bytes);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  // fetch() only sees headers given this way, the type included.
  SoupMessageHeaders* list = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(list, "Content-Type", mime.c_str());
  // Extra headers are appended after the type, so a Content-Type in `headers` adds a second value
  // rather than replacing the first.
  for (const auto& [name, value] : headers) soup_message_headers_append(list, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), list);  // takes the headers over
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_text(WebKitURISchemeRequest* request, guint status, const std::string& text) {
  // The text is copied into the bytes, so the caller's string need not outlive the call.
  g_autoptr(GBytes) body = g_bytes_new(text.data(), text.size());
  finish_request(request, status, "text/plain; charset=utf-8", body);
}

}  // namespace roamlet
