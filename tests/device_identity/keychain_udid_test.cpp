// KeychainManager and KeychainUDID on a private store: the archive format against Python's
// plistlib, the identifier's life cycle, and atomic replacement under readers and failures.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <latch>
#include <thread>

#include "device_identity/keychain_manager.h"
#include "device_identity/keychain_udid.h"
#include "platform/base/env.h"
#include "platform/keychain/secure_item_store.h"
#include "platform/keychain/store_fixture.h"

namespace vexari::device_identity {
namespace {

using platform::SecureItemStore;
using testing::readFile;
using testing::writeFile;

class KeychainTest : public testing::StoreTest {
 protected:
  // The per-vendor identifier for `machineId`, derived by Python: HMAC-SHA256 keyed by the
  // machine id's bytes over the vendor id, first 16 bytes as a version-4 UUID.
  static std::string expectedVendorId(const std::string& machineId) {
    return python(
        "import hashlib, hmac, sys, uuid\n"
        "mac = hmac.new(bytes.fromhex(sys.argv[1]), b'com.qmt', hashlib.sha256).digest()\n"
        "sys.stdout.write(str(uuid.UUID(bytes=mac[:16], version=4)).upper())\n",
        machineId);
  }
};

constexpr const char* kMachineA = "0123456789abcdef0123456789abcdef";
constexpr const char* kMachineB = "fedcba9876543210fedcba9876543210";

// Archives written by plistlib, binary and XML (plistlib writes UIDs only in binary, so the
// XML ones spell them {"CF$UID": n} as XML keyed archives do).
constexpr const char* kFixtureScript = R"PY(
import os, plistlib, random, sys
from plistlib import UID
out = sys.argv[1]

def archive(objects, root=1, archiver='NSKeyedArchiver'):
    return {'$archiver': archiver, '$version': 100000, '$top': {'root': UID(root)}, '$objects': objects}

def xml_form(value):
    if isinstance(value, UID): return {'CF$UID': value.data}
    if isinstance(value, dict): return {k: xml_form(v) for k, v in value.items()}
    if isinstance(value, list): return [xml_form(v) for v in value]
    return value

mutable_classes = {'$classname': 'NSMutableString', '$classes': ['NSMutableString', 'NSString', 'NSObject']}
cases = {
    'text': archive(['$null', '6F9619FF-8B86-D011-B42D-00C04FC964FF']),
    'empty': archive(['$null', '']),
    'unicode': archive(['$null', '设备标识 é 🎬']),
    'mutable': archive(['$null', {'$class': UID(2), 'NS.string': 'mutable 文本'}, mutable_classes]),
    'number': archive(['$null', 42]),
    'null': archive(['$null', 'unused'], root=0),
    'archiver': archive(['$null', 'x'], archiver='NSArchiver'),
    'dictionary': archive(['$null', {'$class': UID(2), 'NS.keys': [], 'NS.objects': []},
                           {'$classname': 'NSDictionary', '$classes': ['NSDictionary', 'NSObject']}]),
    'dangling': archive(['$null'], root=7),
}
# A valid archive with arrays that share sub-arrays beside its root: 2^40 values in all.
tree = 'leaf'
for _ in range(40):
    tree = [tree, tree]
cases['expanding'] = archive(['$null', 'the root text', tree])
# Two keys of one object share a container, as no archiver writes.
shared = []
cases['shared'] = archive(['$null', {'$class': UID(2), 'NS.string': 'text', 'NS.keys': shared, 'NS.objects': shared},
                           mutable_classes])
for name, value in cases.items():
    with open(os.path.join(out, name + '.bin'), 'wb') as f:
        f.write(plistlib.dumps(value, fmt=plistlib.FMT_BINARY))
    if name in ('expanding', 'shared'):
        continue  # XML has no references: these exist only in binary form
    with open(os.path.join(out, name + '.xml'), 'wb') as f:
        f.write(plistlib.dumps(xml_form(value), fmt=plistlib.FMT_XML))
whole = plistlib.dumps(cases['text'], fmt=plistlib.FMT_BINARY)
with open(os.path.join(out, 'truncated.bin'), 'wb') as f:
    f.write(whole[:len(whole) - 10])
with open(os.path.join(out, 'random.bin'), 'wb') as f:
    f.write(random.Random(5).randbytes(300))
)PY";

TEST_F(KeychainTest, ReadsArchivesWrittenByPlistlibAsTextsOrNothing) {
  testing::TempDir fixtures;
  python(kFixtureScript, fixtures.path().string());
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"text", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      {"empty", ""},
      {"unicode", "设备标识 é 🎬"},
      {"mutable", "mutable 文本"},
      {"number", std::nullopt},
      {"null", std::nullopt},
      {"archiver", std::nullopt},
      {"dictionary", std::nullopt},
      {"dangling", std::nullopt},
  };
  std::filesystem::create_directories(storeDir());
  std::filesystem::permissions(storeDir(), std::filesystem::perms(0700));
  for (const auto& [name, expected] : cases) {
    for (const char* form : {".bin", ".xml"}) {
      SCOPED_TRACE(name + form);
      writeFile(itemPath(), readFile(fixtures / (name + form)));
      EXPECT_EQ(KeychainManager::loads(), expected);
    }
  }
  EXPECT_LT(std::filesystem::file_size(fixtures / "expanding.bin"), 433u);
  for (const char* broken : {"truncated.bin", "random.bin", "expanding.bin", "shared.bin"}) {
    SCOPED_TRACE(broken);
    writeFile(itemPath(), readFile(fixtures / broken));
    EXPECT_EQ(KeychainManager::loads(), std::nullopt);
  }
}

TEST_F(KeychainTest, WritesABinaryKeyedArchiveThatPlistlibReadsBack) {
  const std::string checker = R"PY(
import plistlib, sys
from plistlib import UID
data = open(sys.argv[1], 'rb').read()
assert data.startswith(b'bplist00'), data[:8]
value = plistlib.loads(data, fmt=plistlib.FMT_BINARY)
text = value['$objects'][1]
expected = {'$archiver': 'NSKeyedArchiver', '$version': 100000, '$top': {'root': UID(1)}, '$objects': ['$null', text]}
assert value == expected, value
sys.stdout.buffer.write(text.encode('utf-8'))
)PY";
  for (const std::string& text : {std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF"), std::string(""),
                                  std::string("设备标识 é 🎬"), std::string(20000, 'z')}) {
    SCOPED_TRACE(text.substr(0, 40));
    KeychainManager::save(text);
    EXPECT_EQ(python(checker, "'" + itemPath().string() + "'"), text);
    EXPECT_EQ(KeychainManager::loads(), text);
  }
  // A text the archive cannot carry (a NUL, bytes that are not UTF-8) leaves the item as it was.
  for (const std::string& cannot : {std::string("cut\0short", 9), std::string("\xff\xfe")}) {
    KeychainManager::save(cannot);
    EXPECT_EQ(KeychainManager::loads(), std::string(20000, 'z'));
  }
}

TEST_F(KeychainTest, UuidIsTheVendorIdentifierDerivedFromTheMachineId) {
  writeFile(machineIdPath(), std::string(kMachineA) + "\n");
  const auto id = KeychainUDID::UUID();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, expectedVendorId(kMachineA));
  EXPECT_EQ(KeychainUDID::UUID(), id);    // stable
  writeFile(machineIdPath(), kMachineB);  // without the newline too
  EXPECT_EQ(KeychainUDID::UUID(), expectedVendorId(kMachineB));

  for (const std::string& bad :
       {std::string(""), std::string("uninitialized\n"), std::string(kMachineA).substr(1), std::string(kMachineA) + "0",
        std::string(kMachineA) + "\nmore", std::string("0123456789abcdef0123456789abcdeg")}) {
    SCOPED_TRACE(bad);
    writeFile(machineIdPath(), bad);
    EXPECT_EQ(KeychainUDID::UUID(), std::nullopt);
  }
  std::filesystem::remove(machineIdPath());
  EXPECT_EQ(KeychainUDID::UUID(), std::nullopt);
}

TEST_F(KeychainTest, UdidStoresTheVendorIdentifierOnceAndThenReturnsWhatIsStored) {
  writeFile(machineIdPath(), kMachineA);
  const std::string vendorA = expectedVendorId(kMachineA);
  EXPECT_EQ(KeychainUDID::keychainUDID(), std::nullopt);
  EXPECT_EQ(KeychainUDID::UDID(), vendorA);
  EXPECT_EQ(KeychainUDID::keychainUDID(), vendorA);
  EXPECT_EQ(KeychainUDID::UDID(), vendorA);

  // The stored value outlives a change of the vendor identifier.
  writeFile(machineIdPath(), kMachineB);
  EXPECT_EQ(KeychainUDID::UDID(), vendorA);

  // saveUDID replaces it, whatever its form.
  KeychainUDID::saveUDID("my own id, not a uuid");
  EXPECT_EQ(KeychainUDID::UDID(), "my own id, not a uuid");

  // A stored empty text counts as absent.
  KeychainUDID::saveUDID("");
  EXPECT_EQ(KeychainUDID::keychainUDID(), "");
  const std::string vendorB = expectedVendorId(kMachineB);
  EXPECT_EQ(KeychainUDID::UDID(), vendorB);
  EXPECT_EQ(KeychainUDID::keychainUDID(), vendorB);

  // So does stored data that is not an archived text.
  writeFile(itemPath(), "garbage");
  EXPECT_EQ(KeychainUDID::UDID(), vendorB);
  EXPECT_EQ(KeychainUDID::keychainUDID(), vendorB);

  // After deleteUDID the then current vendor identifier is stored.
  KeychainUDID::deleteUDID();
  EXPECT_EQ(KeychainUDID::keychainUDID(), std::nullopt);
  writeFile(machineIdPath(), kMachineA);
  EXPECT_EQ(KeychainUDID::UDID(), vendorA);
  EXPECT_EQ(KeychainUDID::keychainUDID(), vendorA);
  EXPECT_EQ(storeEntries().size(), 1u);
}

TEST_F(KeychainTest, UdidIsNothingWithoutStoredValueOrMachineIdAndStoresNothing) {
  EXPECT_EQ(KeychainUDID::UDID(), std::nullopt);
  EXPECT_EQ(KeychainUDID::keychainUDID(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(itemPath()));

  KeychainUDID::saveUDID("kept");  // a stored value still answers
  EXPECT_EQ(KeychainUDID::UDID(), "kept");
}

TEST_F(KeychainTest, UdidReturnsTheVendorIdentifierEvenWhenTheStoreIsRefused) {
  writeFile(machineIdPath(), kMachineA);
  std::filesystem::create_directories(storeDir());
  std::filesystem::permissions(storeDir(), std::filesystem::perms(0755));
  testing::LogCapture log;
  EXPECT_EQ(KeychainUDID::UDID(), expectedVendorId(kMachineA));
  EXPECT_FALSE(std::filesystem::exists(itemPath()));
  EXPECT_EQ(log.texts().size(), 1u);
}

TEST_F(KeychainTest, ANamedPipeAtTheItemPathDoesNotHoldUpUdid) {
  writeFile(machineIdPath(), kMachineA);
  KeychainUDID::saveUDID("stored");
  std::filesystem::remove(itemPath());
  ASSERT_EQ(::mkfifo(itemPath().c_str(), 0600), 0);
  std::optional<std::string> udid;
  EXPECT_TRUE(testing::returnsInTime([&] { udid = KeychainUDID::UDID(); }, itemPath()));
  EXPECT_EQ(udid, expectedVendorId(kMachineA));
  EXPECT_EQ(KeychainUDID::keychainUDID(), udid);  // stored in the pipe's place
}

TEST_F(KeychainTest, TwoFirstUdidCallsAtOnceAgreeAndLeaveOneItem) {
  writeFile(machineIdPath(), kMachineA);
  const std::string vendorA = expectedVendorId(kMachineA);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    KeychainUDID::deleteUDID();
    std::latch start(2);
    std::optional<std::string> first, second;
    std::thread a([&] {
      start.arrive_and_wait();
      first = KeychainUDID::UDID();
    });
    std::thread b([&] {
      start.arrive_and_wait();
      second = KeychainUDID::UDID();
    });
    a.join();
    b.join();
    EXPECT_EQ(first, vendorA);
    EXPECT_EQ(second, vendorA);
    EXPECT_EQ(KeychainUDID::keychainUDID(), vendorA);
    EXPECT_EQ(storeEntries().size(), 1u);  // one item, no temporary file left
  }
}

TEST_F(KeychainTest, AReadWhileAReplacementIsBeingWrittenSeesTheWholeOldValue) {
  // Values of different lengths, so a torn read could not decode as any of them.
  std::vector<std::string> values;
  for (int i = 0; i < 200; ++i) values.push_back("value-" + std::to_string(i) + std::string(i % 97 * 13, 'v'));
  KeychainManager::save("initial");

  // Each save stops with its new value written in full beside the item, not yet renamed
  // into place, and reads the item then.
  std::string before = "initial";
  std::size_t overlaps = 0, bad = 0;
  std::string firstBad;
  // An Env whose rename first reads the item, as a reader would between the two steps.
  struct ReadBeforeRename : platform::EnvWrapper {
    using EnvWrapper::EnvWrapper;
    std::function<void()> beforeRename;
    int renameAt(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned int flags) override {
      beforeRename();
      return EnvWrapper::renameAt(fromDirFd, from, toDirFd, to, flags);
    }
  } env(platform::Env::current());
  env.beforeRename = [&] {
    ++overlaps;
    const auto entries = storeEntries();
    const auto got = KeychainManager::loads();
    if (entries.size() != 2 || got != before) {
      if (bad++ == 0) firstBad = std::to_string(entries.size()) + " entries, read " + got.value_or("<missing>");
    }
  };
  {
    platform::EnvOverride installed(env);
    for (const auto& v : values) {
      KeychainManager::save(v);
      before = v;
    }
  }
  EXPECT_EQ(overlaps, values.size()) << "every save must write beside the item and rename";
  EXPECT_EQ(bad, 0u) << "first bad read: " << firstBad.substr(0, 60);
  EXPECT_EQ(KeychainManager::loads(), values.back());
  EXPECT_EQ(storeEntries().size(), 1u);
}

TEST_F(KeychainTest, AFailedWriteKeepsTheOldItem) {
  KeychainManager::save("old value");
  // Files may not grow past 1 KiB for a moment: the new archive cannot be written.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 1024;
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  KeychainManager::save(std::string(4000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);

  EXPECT_EQ(KeychainManager::loads(), "old value");
  EXPECT_EQ(storeEntries().size(), 1u);  // the half-written temporary file is gone
  KeychainManager::save(std::string(4000, 'n'));
  EXPECT_EQ(KeychainManager::loads(), std::string(4000, 'n'));
}

}  // namespace
}  // namespace vexari::device_identity
