// Property lists and keyed archives from disk: the secure store's items and whatever else is
// read back. Decoding must stay within bounded time and memory (the fuzzer runs with
// -rss_limit_mb and -timeout), and a text that unarchives must archive and unarchive to
// itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/formats/keyed_archive.h"
#include "platform/formats/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)vexari::platform::readPropertyList(input);
  if (const auto text = vexari::platform::unarchiveText(input)) {
    const auto archived = vexari::platform::archiveText(*text);
    if (!archived) std::abort();
    const auto again = vexari::platform::unarchiveText(*archived);
    if (!again || *again != *text) std::abort();
  }
  return 0;
}
