#include "manager/TransferSettings.h"

#include "platform/DesktopProxy.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "settings/Settings.h"

namespace manager {

transfer::TransferOptions LoadTransferOptions(const std::u16string& url) {
  settings::Settings* settings = settings::Settings::GetInstance();
  transfer::TransferOptions options = transfer::ParseTransferOptions(settings->ReadFileSection(u"Transfer"));
  options.proxy = transfer::ParseProxySettings(settings->ReadFileSection(u"Proxy"));
  if (options.proxy.mode == transfer::ProxySettings::Mode::System) {
    // The file's user belongs to the manual proxy; the desktop's proxy is
    // given only the account the desktop names for it.
    options.proxy.user.clear();
    if (!url.empty() && !transfer::EnvironmentNamesProxy()) {
      options.proxy.systemUrl = transfer::SystemProxyFromDesktop(platform::DesktopProxiesFor(platform::ToUtf8(url)),
                                                                 options.proxy.user, options.proxy.password);
    }
  }
  // Only a proxy that is used with an account costs a question to the
  // desktop's secret store; without an answer the proxy refuses the account.
  if (options.proxy.mode == transfer::ProxySettings::Mode::Manual && !options.proxy.user.empty()) {
    options.proxy.password = platform::LookupSecret("proxy").value_or(std::string());
  }
  return options;
}

transfer::RateLimit& ProcessRateLimit() {
  // Never destroyed: a detached worker may still take from it while the
  // process's static objects go.
  static transfer::RateLimit* const limit = new transfer::RateLimit();
  return *limit;
}

}  // namespace manager
