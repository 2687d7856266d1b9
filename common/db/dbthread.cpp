// The calling thread's database link.
#include "common/db/dbthread.h"

#include "common/base/threadstate.h"

GDBThreadLink* GDBThreadLink::Current() { return dynamic_cast<GDBThreadLink*>(GThreadState::Current(true)); }
