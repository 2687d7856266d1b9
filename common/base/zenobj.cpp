// ZenObj: what an object without the member does.
#include "common/base/zenobj.h"

#include "common/base/zendata.h"

refptr<ZenItemData> ZenObj::GetPropertyValue(const GStr&) { return nullptr; }

bool ZenObj::SetPropertyValue(const GStr&, const ZenItem&) { return false; }

refptr<ZenItemData> ZenObj::MethodCall(const GStr&, ZenItem&) { return nullptr; }
