// The engine's component definitions seen by the request layer's actions.
#include "common/host/componentsource.h"

#include "common/host/global.h"
#include "common/page/c_components.h"

void EngineComponentSource::ThrowStored() {
  if (const refptr<GCComponents> components = engine_.GetComponents()) components->ThrowStoredException();
}

bool EngineComponentSource::FindComponent(const GStr& name) {
  const refptr<GCComponents> components = engine_.GetComponents();
  return components && components->FindComponent(name, nullptr);
}
