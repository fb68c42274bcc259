#include "manager/TransferSettings.h"

#include "platform/SecretStore.h"
#include "settings/Settings.h"

namespace manager {

transfer::TransferOptions LoadTransferOptions() {
  settings::Settings* settings = settings::Settings::GetInstance();
  transfer::TransferOptions options = transfer::ParseTransferOptions(settings->ReadFileSection(u"Transfer"));
  options.proxy = transfer::ParseProxySettings(settings->ReadFileSection(u"Proxy"));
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
