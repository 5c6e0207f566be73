// CertificateTrust: the certificate authorities a TLS connection of this process trusts, the
// same for the media proxy's upstream fetches, URL loading and the player: the system's, and
// besides them those named by SSL_CERT_FILE (a file of PEM certificates) and SSL_CERT_DIR (a
// folder of them, or several folders separated by ':'), as OpenSSL reads those variables.
// Without either variable every library keeps its own default, which is the system's set.
//
// Threads: safe from any thread. The bundle is read again when either variable changes.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vexari::platform {

class CertificateTrust {
 public:
  // The system's certificates followed by every certificate under SSL_CERT_FILE and
  // SSL_CERT_DIR, as PEM text; nothing when neither variable is set. Files that cannot be read
  // or hold no certificate are left out (each is at most 4 MiB).
  static std::shared_ptr<const std::string> bundle();

  // A path that names bundle() as a file, for libraries that take a path rather than bytes
  // (an in-memory file of this process, "/proc/self/fd/<n>"); nothing when bundle() is.
  static std::optional<std::string> bundlePath();
};

}  // namespace vexari::platform
