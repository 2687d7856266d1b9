// The clipboard: an in-process store of texts by format, seen by this
// process only. A format is a number: 1 is plain text (CF_TEXT), and names
// registered with RegisterClipboardFormat get ids from 0xC000 up (the same
// name, compared without regard to case, keeps its id). One thread at a
// time has the store open; emptying, setting and getting need it open.
// Failures set the last error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr uint32_t CF_TEXT = 1;
// The id of the first registered format name.
inline constexpr uint32_t kFirstRegisteredFormat = 0xC000;

// The id of the format name, registered when new; 0 for an empty name.
uint32_t RegisterClipboardFormat(std::string_view name);
// Opens the store for the calling thread: false (ERROR_ACCESS_DENIED)
// while another thread has it open.
bool OpenClipboard();
// Closes the store the calling thread opened (false otherwise).
bool CloseClipboard();
// Drops every format (false unless the calling thread has it open).
bool EmptyClipboard();
// Puts data in the format, replacing what the format held (false unless
// the calling thread has it open).
bool SetClipboardData(uint32_t format, std::string data);
// The data of the format into data: false when the calling thread has not
// opened the store, or the format holds nothing.
bool GetClipboardData(uint32_t format, std::string* data);

}  // namespace platform
