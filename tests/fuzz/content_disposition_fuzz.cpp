// A Content-Disposition value as any server may send it, and what the probe
// makes of it: the name it reads holds no more than the value did (ISO-8859-1
// at most doubles it), and the safe name of that, or of the same bytes read as
// an address, is one a folder can take: not empty, at most 255 bytes of
// UTF-8, no '/', no control character, no leading dot, no half of a
// surrogate pair.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "platform/Text.h"
#include "transfer/FileProbe.h"

namespace {

void CheckSafe(const std::u16string& name) {
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(platform::ToUtf8(name).size() <= transfer::kMaxFileNameBytes);
  FUZZ_CHECK(name.front() != u'.');
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    FUZZ_CHECK(c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F) && c != u'/' && c != u'\\');
    if (c >= 0xD800 && c <= 0xDBFF) {
      FUZZ_CHECK(i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF);
      ++i;
    } else {
      FUZZ_CHECK(!(c >= 0xDC00 && c <= 0xDFFF));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> name = transfer::FileNameOfDisposition(input);
  if (name) {
    FUZZ_CHECK(!name->empty());
    FUZZ_CHECK(name->size() <= 2 * size);
  }
  CheckSafe(transfer::SafeFileName(name.value_or(std::string())));
  CheckSafe(transfer::SafeFileName(input));
  const std::optional<std::string> fromUrl = transfer::FileNameOfUrl(input);
  if (fromUrl) FUZZ_CHECK(!fromUrl->empty() && fromUrl->size() <= size);
  const std::u16string type = transfer::MimeTypeOf(input);
  FUZZ_CHECK(type.size() <= 255 && type.size() <= size);
  return 0;
}
