// libcurl's process-wide set-up, made once.
#include "platform/curlglobal.h"

#include <curl/curl.h>

namespace platform {

bool StartCurl() {
  // A function-local static is made once, by the first caller, whatever
  // the threads.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace platform
