// The stop request that network transfers in progress honour: once it is
// made, the FTP and HTTP clients (platform/inet, platform/winhttp) end the
// transfer under way within about a second with
// ERROR_INTERNET_OPERATION_CANCELLED, and start no new one until it is
// withdrawn. Any thread may make or withdraw it.
#pragma once

namespace platform {

void RequestTransferStop();
void WithdrawTransferStop();
bool IsTransferStopRequested();

}  // namespace platform
