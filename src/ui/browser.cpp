#include "ui/browser.h"

#include "runtime/request_target.h"

namespace tolvane {

std::string BrowserAddress::NavigationBytes(const ByteText& address) {
  const ByteText encoded = EncodeRequestTarget(address);
  // Encoding never shortens its input, so an empty result means an empty address.
  return encoded.Empty() ? std::string("about:blank") : std::string(encoded.View());
}

void BrowserAddress::SetAddress(const ByteText& address) {
  viewer_.Navigate(NavigationBytes(address));
}

}  // namespace tolvane
