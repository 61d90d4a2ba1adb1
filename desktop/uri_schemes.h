// The two URI schemes of the view: zorvik:// serves the embedded page, asset:// the previews under the cache
// folder's scope. Both answer every refusal with the same 404.
#pragma once

#include <webkit2/webkit2.h>

namespace desktop::detail {

// Registers both schemes on the context, secure, with zorvik:// allowed to make CORS requests.
void register_uri_schemes(WebKitWebContext * context);

}  // namespace desktop::detail
