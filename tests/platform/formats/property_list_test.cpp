// Property lists: what a binary list may expand to is bounded before it is decoded.
#include <gtest/gtest.h>

#include <string>

#include "platform/formats/property_list.h"
#include "support/test_support.h"

namespace vexari::platform {
namespace {

using testing::TempDir;

// A Python script, given an output directory, writes the inputs with plistlib. They include binary
// lists whose shared references expand far beyond their file size, one list with modest sharing,
// an XML list of 2000 integers, and a hand-built binary array that contains itself.
constexpr const char* kExpandingLists = R"PY(
import os, plistlib, struct, sys
out = sys.argv[1]
def write(name, value, fmt=plistlib.FMT_BINARY):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(plistlib.dumps(value, fmt=fmt))
tree = 'leaf'
for _ in range(40):
    tree = [tree, tree]
write('shared-arrays', tree)                  # 2^40 leaves in a few hundred bytes
write('shared-text', ['y' * 30000] * 10000)   # 300 MB of text in 40 KB
small = ['s', 1]
write('some-sharing', {'a': small, 'b': [small, small]})
write('many-values-xml', list(range(2000)), plistlib.FMT_XML)
# One array whose only element is itself.
body = b'bplist00' + bytes([0xA1, 0x00])
trailer = bytes(6) + bytes([1, 1]) + struct.pack('>QQQ', 1, 0, len(body))
with open(os.path.join(out, 'cycle'), 'wb') as f:
    f.write(body + bytes([8]) + trailer)
)PY";

TEST(PropertyList, BoundsWhatReferencesExpandToBeforeDecoding) {
  TempDir dir;
  int status = -1;
  // The script is read from stdin through "-" and gets the directory as its argument. A nonzero
  // status means python3 or plistlib failed.
  testing::runCommand("/usr/bin/python3 - '" + dir.path().string() + "'", kExpandingLists, &status);
  ASSERT_EQ(status, 0);
  // This confirms the input really is tiny, so the refusal below comes from bounding the
  // expansion, not from the file's size.
  EXPECT_LT(std::filesystem::file_size(dir / "shared-arrays"), 500u);
  for (const char* refused : {"shared-arrays", "shared-text", "cycle"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(readPropertyList(testing::readFile(dir / refused)).ok());
  }
  // Sharing within the limits decodes, unless shared containers are ruled out.
  const std::string some = testing::readFile(dir / "some-sharing");
  // Default limits allow shared containers, and each reference to the shared array becomes its own
  // copy in the result.
  EXPECT_EQ(readPropertyList(some).value(), nlohmann::ordered_json::parse(R"({"a":["s",1],"b":[["s",1],["s",1]]})"));
  PropertyListLimits noSharing;
  noSharing.allowSharedContainers = false;
  // With allowSharedContainers off, a container referenced twice is refused even though it expands
  // to almost nothing.
  EXPECT_FALSE(readPropertyList(some, noSharing).ok());
  // XML has no references, but the same limits hold.
  const std::string xml = testing::readFile(dir / "many-values-xml");
  // On failure value_or(nullptr) gives a null json, whose size is 0, so a refused read fails the
  // check instead of aborting.
  EXPECT_EQ(readPropertyList(xml).value_or(nullptr).size(), 2000u);
  PropertyListLimits fewValues;
  fewValues.maxValues = 1000;
  // maxValues of 1000 is below the 2000 elements, and the limit applies to XML input as well.
  EXPECT_FALSE(readPropertyList(xml, fewValues).ok());
}

}  // namespace
}  // namespace vexari::platform
