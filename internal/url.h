#pragma once

#include <boost/url/url.hpp>

namespace signaling {

// CanonicalizeUrl removes the standard port from the host of the URL in
// place (80 for "http", 443 for "https") and reports whether it did.
bool CanonicalizeUrl(boost::urls::url& url);

}  // namespace signaling
