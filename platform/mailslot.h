// The mailslot a local program reads its orders from, in place of the
// system's mailslots: a FIFO at a path the program created. A writer opens
// it without waiting (no reader means it cannot be opened) and hands each
// message over in one write, so that messages of writers at once never
// interleave.
#pragma once

#include <cstddef>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

// Opens the mailslot at path for writing: 0 and the descriptor in *slot, or
// the Windows error number (ERROR_FILE_NOT_FOUND when no program reads it
// or the path does not exist).
unsigned OpenMailslotForWriting(const std::string& path, UniqueFd* slot);

// The most bytes one message may hold so that it is written whole, in one
// piece.
size_t MaxMailslotMessage();

// Writes one message of size bytes in one write: 0, or the Windows error
// number: ERROR_BROKEN_PIPE when the reader went away (which never raises
// a signal), ERROR_NOT_READY when the reader has not taken enough of the
// earlier messages to make room, ERROR_INVALID_PARAMETER for a message
// over MaxMailslotMessage.
unsigned WriteMailslotMessage(int slot, const void* data, size_t size);

}  // namespace platform
