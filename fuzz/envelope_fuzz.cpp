// Envelope texts from outside: hex to bytes, and `decrypt:` of whatever a server or a script
// hands over. Besides not crashing, two properties must hold for every input:
//  - convertHexStrToData accepts exactly the texts made only of hexadecimal digits, and
//    answers (n + 1) / 2 bytes for n digits;
//  - a text that is valid UTF-8, sealed under a fixed IV, opens to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "envelope/sign_tool.h"
#include "envelope/value_text.h"

using vexari::envelope::SignTool;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SignTool::initKeys("", "fuzz-key-0123456");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  bool allHex = !input.empty();
  for (char c : input) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    allHex = allHex && hex;
  }
  const auto bytes = SignTool::convertHexStrToData(input);
  if (bytes.has_value() != allHex) std::abort();
  if (bytes && bytes->size() != (size + 1) / 2) std::abort();

  (void)SignTool::decrypt(input);

  if (vexari::envelope::isValidUTF8(input)) {
    const auto sealed = SignTool::encryptWithIV(input, "0123456789ABCDEF");
    if (!sealed) std::abort();
    const auto opened = SignTool::decrypt(*sealed);
    if (!opened || *opened != input) std::abort();
  }
  return 0;
}
