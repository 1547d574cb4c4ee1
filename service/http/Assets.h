#pragma once

// The page's files, compiled into the program from service/http/page/ (no build step, nothing
// from elsewhere).

#include <string_view>

namespace http::assets {
extern const std::string_view kIndexHtml;
extern const std::string_view kLoginHtml;
extern const std::string_view kAppCss;
extern const std::string_view kAppJs;
extern const std::string_view kOpenApiJson;
}  // namespace http::assets
