// libcurl's process-wide set-up, shared by every platform layer that uses
// the library (FTP sessions, the HTTP upload client).
#pragma once

namespace platform {

// Sets libcurl up once for the process (curl_global_init); false when it
// cannot be, on this and every later call.
bool StartCurl();

}  // namespace platform
