// Collecting the values of one field of form text.
#include "common/funcs/formdecode.h"

#include <string>

#include "common/base/codecs.h"
#include "platform/charclass.h"

void DecodeUrlEncodedVar(ZenItem& list, const GStr& name, std::string_view text) {
  if (text.empty()) return;
  // One scratch buffer for every piece: a decoded text is never longer than
  // its source, so the work stays linear in the text.
  std::string scratch;
  while (true) {
    const size_t end = text.find('&');
    const std::string_view piece = text.substr(0, end);
    const size_t equals = piece.find('=');
    const std::string_view raw_name = piece.substr(0, equals);
    scratch.assign(raw_name);
    const size_t name_length = UrlDecode(scratch.data(), scratch.size());
    if (charclass::EqualsNoCase(std::string_view(scratch.data(), name_length), name.view())) {
      const std::string_view raw_value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
      scratch.assign(raw_value);
      const size_t value_length = UrlDecode(scratch.data(), scratch.size());
      list.ListAdd(*ZenItem::String(GStr(scratch.data(), value_length)), GStr(), true);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}
