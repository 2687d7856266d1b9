// ZenList: the ordered array of element handles of a list value.
#include "common/base/zendata.h"

#include <utility>

namespace {

// Keeps the handles of a list in one array that grows by doubling, with slots below count_ filled.
// Add, InsertAt and SetAt store a handle made by NewHandle, so the caller's own handle is never in
// the list, though its payload is usually shared. An index out of range changes nothing and gives
// false or null.
constexpr int kFirstCapacity = 16;

}  // namespace

ZenList::ZenList(const ZenList& other) {
  if (other.capacity_ > 0) Reserve(other.capacity_);
  for (int i = 0; i < other.count_; ++i) {
    const ZenItem& element = *other.items_[i];
    // New handles share the payloads, so renaming an element of one list leaves the other's alone.
    refptr<ZenItem> handle = new ZenItem(element.GetData());
    handle->SetName(element.GetName());
    items_[i] = std::move(handle);
  }
  count_ = other.count_;
}

void ZenList::Clear() {
  items_.reset();
  count_ = 0;
  capacity_ = 0;
}

void ZenList::Reserve(int n) {
  if (n < count_) return;
  // The first array has 16 slots; asking for 17 then gives 32.
  int capacity = capacity_ > kFirstCapacity ? capacity_ : kFirstCapacity;
  while (capacity < n) capacity *= 2;
  if (capacity == capacity_) return;
  auto items = std::make_unique<refptr<ZenItem>[]>(static_cast<size_t>(capacity));
  for (int i = 0; i < count_; ++i) items[i] = std::move(items_[i]);
  items_ = std::move(items);
  capacity_ = capacity;
}

refptr<ZenItem> ZenList::NewHandle(const ZenItem& item, const GStr& name) const {
  ZenItemData* data = item.GetData();
  // An item holding this very list gets a copied payload, otherwise the list would contain itself.
  if (data && data->GetList() == this) data = new ZenItemData(*data);
  refptr<ZenItem> handle = new ZenItem(data);
  handle->SetName(name);
  return handle;
}

void ZenList::Add(const ZenItem& item, const GStr& name) {
  refptr<ZenItem> handle = NewHandle(item, name);
  if (count_ == capacity_) Reserve(count_ + 1);
  items_[count_++] = std::move(handle);
}

bool ZenList::InsertAt(int index, const ZenItem& item, const GStr& name) {
  if (index < 0 || index > count_) return false;
  // Made before the shift, because copying this list needs every slot filled and the shift empties
  // them one by one.
  refptr<ZenItem> handle = NewHandle(item, name);
  if (count_ == capacity_) Reserve(count_ + 1);
  for (int i = count_; i > index; --i) items_[i] = std::move(items_[i - 1]);
  items_[index] = std::move(handle);
  ++count_;
  return true;
}

bool ZenList::SetAt(int index, const ZenItem& item, const GStr& name) {
  if (index < 0 || index >= count_) return false;
  items_[index] = NewHandle(item, name);
  return true;
}

bool ZenList::RemoveAt(int index) {
  if (index < 0 || index >= count_) return false;
  // Keeps the element alive until the gap is closed and the count is right.
  refptr<ZenItem> removed = std::move(items_[index]);
  for (int i = index; i + 1 < count_; ++i) items_[i] = std::move(items_[i + 1]);
  --count_;
  return true;
}

refptr<ZenItem> ZenList::GetAt(int index) const {
  if (index < 0 || index >= count_) return nullptr;
  return items_[index];
}

int ZenList::FindName(const GStr& name) const {
  for (int i = 0; i < count_; ++i) {
    if (items_[i]->GetName().EqualsNoCase(name.view())) return i;
  }
  return -1;
}

int ZenList::FindValue(const ZenItem& item) const {
  for (int i = 0; i < count_; ++i) {
    if (items_[i]->Equals(item)) return i;
  }
  return -1;
}
