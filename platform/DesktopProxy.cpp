#include "platform/DesktopProxy.h"

#include <proxy.h>

#include <cstdlib>
#include <cstring>

namespace platform {

std::vector<std::string> DesktopProxiesFor(const std::string& url) {
  // Made once: it caches the settings and a PAC file, and loading its
  // modules may start a helper process.
  static pxProxyFactory* const factory = px_proxy_factory_new();
  std::vector<std::string> answers;
  if (factory == nullptr || url.empty()) return answers;
  char** proxies = px_proxy_factory_get_proxies(factory, url.c_str());
  if (proxies == nullptr) return answers;
  for (char** p = proxies; *p != nullptr; ++p) {
    if (answers.size() < kMaxDesktopProxies && std::strlen(*p) <= kMaxDesktopProxyLength) answers.emplace_back(*p);
    std::free(*p);
  }
  std::free(proxies);
  return answers;
}

}  // namespace platform
