// Finishing a request of the app's scheme with a status, a body and headers that fetch() sees.
#pragma once

#include <glib.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

namespace roamlet {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// `body` may be null (no body); the response holds its own reference.
void finish_request(WebKitURISchemeRequest* request, guint status, const std::string& mime, GBytes* body,
                    const HeaderList& headers = {});

// A short plain-text answer, for refusals the page reads as a failed request.
void finish_text(WebKitURISchemeRequest* request, guint status, const std::string& text);

}  // namespace roamlet
