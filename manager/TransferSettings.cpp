#include "manager/TransferSettings.h"

#include "settings/Settings.h"

namespace manager {

transfer::TransferOptions LoadTransferOptions() {
  return transfer::ParseTransferOptions(settings::Settings::GetInstance()->ReadFileSection(u"Transfer"));
}

}  // namespace manager
