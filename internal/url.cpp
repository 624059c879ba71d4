/*
 * Removes a URL's port where the scheme already implies it.
 */
#include "internal/url.h"

namespace signaling {

bool CanonicalizeUrl(boost::urls::url& url) {
  if (!url.has_port()) return false;
  // This view points into url, so it must not be read after remove_port.
  std::string_view port = url.port();
  bool standard = (url.scheme_id() == boost::urls::scheme::http && port == "80") ||
                  (url.scheme_id() == boost::urls::scheme::https && port == "443");
  if (!standard) return false;
  url.remove_port();
  return true;
}

}  // namespace signaling
