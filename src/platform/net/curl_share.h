// The libcurl share every upstream transfer uses: DNS answers and TLS sessions, shared by all
// transfers of the process (locked through libcurl's callbacks). Internal to platform/net.
//
// Threads: safe from any thread. Never destroyed: transfers may still run while the process
// exits.
#pragma once

#include <curl/curl.h>

namespace vexari::platform {

// The share, made on first use (after curl_global_init).
CURLSH* curlShare();

}  // namespace vexari::platform
