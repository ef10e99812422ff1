// Type URLs of Any: "{host}/{full name}".
#pragma once

#include <string_view>

namespace qx {

// The host of the type URLs this runtime makes.
inline constexpr std::string_view kDefaultTypeUrlHost = "type.googleapis.com";

// The type name a URL names: the text after its last "/", all of it when it
// has none, empty when it ends with "/".
constexpr std::string_view type_url_name(std::string_view url) noexcept {
    std::size_t slash = url.rfind('/');
    return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

}  // namespace qx
