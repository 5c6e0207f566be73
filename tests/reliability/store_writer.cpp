// A writer of the secure item store for the crash tests: replaces the item (service,
// account) with the bytes of each value file in turn, for a number of rounds, and exits.
// The crash test kills it at random moments and then checks what the item holds; with
// several rounds most of its life is spent inside a replacement.
//
//   vexari_store_writer <service> <account> <rounds> <value-file>...
//
// Exit status: 0 stored, 1 the store refused or failed, 2 usage or unreadable value file.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/keychain/secure_item_store.h"

int main(int argc, char** argv) {
  const long rounds = argc >= 5 ? std::strtol(argv[3], nullptr, 10) : 0;
  if (rounds <= 0) {
    std::cerr << "usage: vexari_store_writer <service> <account> <rounds> <value-file>...\n";
    return 2;
  }
  std::vector<std::string> values;
  for (int i = 4; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::cerr << "vexari_store_writer: cannot read " << argv[i] << "\n";
      return 2;
    }
    values.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (long round = 0; round < rounds; ++round) {
    for (const auto& value : values) {
      const auto status = vexari::platform::SecureItemStore::replace({argv[1], argv[2]}, value);
      if (!status.ok()) {
        std::cerr << "vexari_store_writer: the store did not take the value: " << status.message() << "\n";
        return 1;
      }
    }
  }
  return 0;
}
