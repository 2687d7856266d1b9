// The registry calls over the registry file's store: key handles, the
// Content Type fallback and change notification.
#include "platform/registry.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/fonts.h"
#include "platform/lasterror.h"
#include "platform/lettercase.h"
#include "platform/regstore.h"
#include "platform/typeinfo.h"

namespace platform {

// An open key: the root, the names leading to the key, the access rights it
// was opened with, and whether it is a predefined key (which always exists).
struct RegKeyHandle {
  RegRoot root;
  // Counted from the root's tree, not from the handle it was opened through: a key opened below
  // HKEY_CLASSES_ROOT starts with "SOFTWARE", "Classes". Names are kept rather than a node
  // pointer, so each call finds the key anew in the current tree.
  std::vector<std::string> path;
  // Checked by ReadKey and ChangeKeyOf on each call, against the rights that call needs.
  unsigned access;
  bool predefined;
};

namespace {

constexpr const char* kDefaultMimeTypesPath = "/etc/mime.types";
constexpr std::string_view kContentType = "Content Type";
// Asking for either right makes RegOpenKeyEx check at once that the key and the file can be
// written.
constexpr unsigned kWriteAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// Static objects, unlike the handles made by RegOpenKeyEx and RegCreateKeyEx; RegCloseKey must not
// delete them.
RegKeyHandle g_local_machine{RegRoot::kLocalMachine, {}, KEY_ALL_ACCESS, true};
RegKeyHandle g_current_user{RegRoot::kCurrentUser, {}, KEY_ALL_ACCESS, true};
RegKeyHandle g_classes_root{RegRoot::kLocalMachine, {"SOFTWARE", "Classes"}, KEY_ALL_ACCESS, true};

// Inotify reports names without their directory, so Check needs this part of the path to compare
// with.
std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The extensions of the MIME types file, read again when it changed.
class MimeTypes {
 public:
  // The type of an extension (without its dot), or empty.
  std::string Lookup(std::string_view extension) {
    // Read on each lookup, so a changed setting takes effect at the next call. Set but empty
    // counts as not set.
    const char* configured = std::getenv("FENNOR_MIME_TYPES");
    const std::string path = configured != nullptr && *configured != '\0' ? configured : kDefaultMimeTypesPath;
    const std::string key = lettercase::FoldedName(extension);
    // The lock covers the refresh and the search together, so no other thread can clear types_ in
    // between. The type is returned as a copy and stays valid after the lock is released.
    std::lock_guard<std::mutex> hold(lock_);
    Refresh(path);
    const auto found = types_.find(key);
    return found == types_.end() ? std::string() : found->second;
  }

 private:
  void Refresh(const std::string& path) {
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // Does nothing while the path, the file's existence and, if it exists, its version are the
    // same. A file that stays missing is therefore not tried again beyond the stat. path_ starts
    // empty and path never is, so the first call gets past this test.
    if (path == path_ && exists == exists_ && (!exists || FileVersion::Of(st) == version_)) return;
    path_ = path;
    exists_ = exists;
    // Emptied before reading, so types from an earlier file do not live on when the new one is
    // missing or unreadable.
    types_.clear();
    std::string text;
    if (exists && ReadFileText(path, &text, &version_)) Parse(text);
  }

  // Lines "type ext ext ..."; "#" starts a comment; the first type of an
  // extension counts.
  void Parse(std::string_view text) {
    while (!text.empty()) {
      size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      // Without a line feed the whole rest was the last line, and end + 1 would wrap to 0 and loop
      // forever; hence the separate case.
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      line = line.substr(0, line.find('#'));
      std::vector<std::string> words;
      size_t pos = 0;
      while (pos < line.size()) {
        const size_t start = line.find_first_not_of(" \t\r", pos);
        if (start == std::string_view::npos) break;
        // find_first_of gives npos for a word that ends the line; min turns that into the line's
        // length.
        const size_t stop = std::min(line.find_first_of(" \t\r", start), line.size());
        words.emplace_back(line.substr(start, stop - start));
        pos = stop;
      }
      // words[0] is the type, so "text/html html htm" adds two entries and a line with a type
      // alone adds none. emplace leaves an existing entry as it is, which makes the first type
      // win.
      for (size_t i = 1; i < words.size(); ++i) {
        types_.emplace(lettercase::FoldedName(words[i]), words[0]);
      }
    }
  }

  std::mutex lock_;
  std::string path_;
  bool exists_ = false;
  FileVersion version_;
  std::unordered_map<std::string, std::string> types_;
};

MimeTypes& Mime() {
  // Never deleted, so it can still be used by code that runs while static objects are being
  // destroyed.
  static MimeTypes* mime = new MimeTypes;
  return *mime;
}

// HKEY_CLASSES_ROOT\.ext: the keys whose Content Type may come from the
// MIME types file; the type, or empty.
std::string FallbackContentType(RegRoot root, const std::vector<std::string>& path) {
  // Needs exactly three names and at least one character after the dot: {"SOFTWARE", "Classes",
  // ".txt"} looks up "txt", while "." alone and keys below .txt get nothing.
  if (root != RegRoot::kLocalMachine || path.size() != 3 || !lettercase::EqualNames(path[0], "SOFTWARE") ||
      !lettercase::EqualNames(path[1], "Classes") || path[2].size() < 2 || path[2][0] != '.') {
    return std::string();
  }
  return Mime().Lookup(std::string_view(path[2]).substr(1));
}

// HKEY_CLASSES_ROOT\Interface\{IID} of one of the program's own
// interfaces: its name as the default value; empty for any other key.
std::string OwnInterfaceKeyName(RegRoot root, const std::vector<std::string>& path) {
  if (root != RegRoot::kLocalMachine || path.size() != 4 || !lettercase::EqualNames(path[0], "SOFTWARE") ||
      !lettercase::EqualNames(path[1], "Classes") || !lettercase::EqualNames(path[2], "Interface")) {
    return std::string();
  }
  Guid iid;
  // Widens byte by byte, which is enough because a GUID's text is plain ASCII; a name with other
  // bytes does not parse as one.
  const std::u16string text(path[3].begin(), path[3].end());
  std::string name;
  if (IidFromString(text, &iid) != kOk || !OwnInterfaceName(iid, &name)) return std::string();
  return name;
}

// Whether a key path is the font key or lies below it.
bool IsFontsPath(RegRoot root, const std::vector<std::string>& path) {
  // The length test also keeps path[i] within the path in the loop below.
  if (root != RegRoot::kLocalMachine || path.size() < kFontsKeyDepth) return false;
  for (size_t i = 0; i < kFontsKeyDepth; ++i) {
    if (!lettercase::EqualNames(path[i], kFontsKeyPath[i])) return false;
  }
  return true;
}

bool IsFontsKey(const RegKeyHandle& key) {
  return key.path.size() == kFontsKeyDepth && IsFontsPath(key.root, key.path);
}

// The font key and everything below it are read-only: the system's fonts
// answer it.
bool IsReadOnlyKey(const RegKeyHandle& key) { return IsFontsPath(key.root, key.path); }

void AddFontValues(RegKeyNode* node) {
  for (const FontEntry& font : SystemFonts()) {
    // A value the file already gives under that name wins, so the file can override a system font.
    if (node->FindValue(font.value_name) == nullptr) {
      node->SetValue(font.value_name, REG_SZ, font.file + '\0', font.file + '\0');
    }
  }
}

// The font key as the registry calls see it: the values the file gives it,
// then those of the system's fonts that the file does not name. Without
// the key in the file, the one list built for the process.
const RegKeyNode* ViewFontsKey(const RegKeyNode* in_file, std::optional<RegKeyNode>* scratch) {
  if (in_file != nullptr) {
    // Works on a copy, because the node belongs to a snapshot that other readers may share and
    // must not change.
    RegKeyNode* merged = &scratch->emplace(*in_file);
    AddFontValues(merged);
    return merged;
  }
  // Built on the first call that needs it and never freed, so the pointer stays valid for the
  // process. Fonts installed later do not show up in this list.
  static const RegKeyNode* const system_fonts = [] {
    RegKeyNode* node = new RegKeyNode(kFontsKeyPath[kFontsKeyDepth - 1]);
    AddFontValues(node);
    return node;
  }();
  return system_fonts;
}

// The key a handle names in a tree. A predefined key always exists, an
// extension key gets its Content Type from the MIME types and the font key
// the system's fonts; such made-up keys are built in *scratch (or kept for
// the process). Null when the key does not exist.
const RegKeyNode* ViewKey(const RegTree& tree, const RegKeyHandle& key, std::optional<RegKeyNode>* scratch) {
  // The result points into the tree, into *scratch or at the process-wide font list. The caller
  // therefore has to keep both tree and scratch alive for as long as it uses the node.
  const RegKeyNode* node = &tree.Root(key.root);
  for (const std::string& name : key.path) {
    node = node->FindSubKey(name);
    if (node == nullptr) break;
  }
  if (IsFontsKey(key)) return ViewFontsKey(node, scratch);
  // Covers two cases: the extension key is missing, or it is there without a Content Type. In the
  // second, the made-up value is added to a copy, so the key's own values stay visible. A Content
  // Type in the file always wins.
  if (node == nullptr || node->FindValue(kContentType) == nullptr) {
    const std::string type = FallbackContentType(key.root, key.path);
    if (!type.empty()) {
      if (node != nullptr) {
        scratch->emplace(*node);
      } else {
        scratch->emplace(key.path.back());
      }
      (*scratch)->SetValue(kContentType, REG_SZ, type + '\0');
      return &**scratch;
    }
  }
  // Applies just to keys the file lacks; an Interface key present in the file is shown as it
  // stands.
  if (node == nullptr) {
    const std::string interface_name = OwnInterfaceKeyName(key.root, key.path);
    if (!interface_name.empty()) {
      scratch->emplace(key.path.back());
      (*scratch)->SetValue("", REG_SZ, interface_name + '\0', interface_name + '\0');
      return &**scratch;
    }
  }
  // Reached by a predefined key whose path is not in the file, such as HKEY_CLASSES_ROOT without
  // SOFTWARE\Classes. It reads as a key without values or subkeys instead of as missing.
  if (node == nullptr && key.predefined) return &scratch->emplace(std::string());
  return node;
}

// The key a handle names in a tree being changed; a key that only seems to
// exist (a predefined or an extension key) is made. Null when missing.
RegKeyNode* ChangeKey(RegTree& tree, const RegKeyHandle& key) {
  const bool made_up = key.predefined || !FallbackContentType(key.root, key.path).empty();
  RegKeyNode* node = &tree.Root(key.root);
  for (const std::string& name : key.path) {
    // AddSubKey never returns null, so a made-up key is always reached, with any missing parents
    // made on the way. The made key starts empty: the Content Type seen through ViewKey is not
    // copied into it.
    node = made_up ? node->AddSubKey(name) : node->FindSubKey(name);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// Splits "a\b\c" into its names, skipping empty ones; false for a name the
// registry cannot hold.
bool SplitKeyPath(const char* subkey, std::vector<std::string>* names) {
  // No subkey means the key itself, so nothing is added and the call succeeds.
  if (subkey == nullptr) return true;
  std::string_view rest(subkey);
  while (!rest.empty()) {
    const size_t slash = rest.find('\\');
    const std::string_view name = rest.substr(0, slash);
    // Leading, trailing and doubled backslashes vanish here: "\a\\b\" gives "a" and "b". Names are
    // appended to what *names holds, which RegOpenKeyEx uses to extend the path of the parent.
    // After a false result some names may already have been added.
    if (!name.empty()) {
      if (!IsValidRegName(name, true)) return false;
      names->emplace_back(name);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

// Runs read on the key a handle names, after checking the handle's rights.
long ReadKey(HKEY key, unsigned needed, const std::function<long(const RegKeyNode&)>& read) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if ((key->access & needed) != needed) return ERROR_ACCESS_DENIED;
  // The shared pointer keeps this snapshot alive while read runs, even if another thread changes
  // the registry meanwhile. Nodes must not be kept beyond the callback.
  std::shared_ptr<const RegTree> tree;
  const long result = RegStore::Current().Snapshot(&tree);
  if (result != ERROR_SUCCESS) return result;
  std::optional<RegKeyNode> scratch;
  const RegKeyNode* node = ViewKey(*tree, *key, &scratch);
  // The handle was valid when it was opened, so a path that no longer leads anywhere means that
  // the key has since been removed.
  if (node == nullptr) return ERROR_KEY_DELETED;
  return read(*node);
}

// Runs change on the key a handle names and saves the file when it changed.
long ChangeKeyOf(HKEY key, unsigned needed, const std::function<long(RegKeyNode&, bool*)>& change) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  // The font keys are refused whatever rights the handle has, since a predefined-style full access
  // would not make them writable.
  if ((key->access & needed) != needed || IsReadOnlyKey(*key)) return ERROR_ACCESS_DENIED;
  RegStore& store = RegStore::Current();
  // Asked before Modify, so that a file that cannot be written is reported before any change is
  // made to a tree.
  const long writable = store.CheckWritable();
  if (writable != ERROR_SUCCESS) return writable;
  return store.Modify([&](RegTree& tree, bool* changed) -> long {
    // The key is looked up inside the Modify callback, in the tree being changed; a node from an
    // earlier snapshot would be the wrong object.
    RegKeyNode* node = ChangeKey(tree, *key);
    if (node == nullptr) return ERROR_KEY_DELETED;
    return change(*node, changed);
  });
}

// Copies data to a caller's buffer as RegQueryValueEx does.
long CopyData(std::string_view bytes, unsigned char* data, unsigned* size) {
  // Without a buffer this is a size query. With size null too, it merely confirms that the value
  // exists.
  if (data == nullptr) {
    if (size != nullptr) *size = static_cast<unsigned>(bytes.size());
    return ERROR_SUCCESS;
  }
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  const unsigned room = *size;
  *size = static_cast<unsigned>(bytes.size());
  // *size has already been set to the full length, so the caller learns how much room to bring.
  // For 4 bytes and room for 2, *size becomes 4 and the buffer is not touched.
  if (room < bytes.size()) return ERROR_MORE_DATA;
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

// Copies a name with its NUL; *size counts the room and receives the length.
long CopyName(std::string_view text, char* name, unsigned* size) {
  if (name == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  // Equal is too small as well, because the NUL needs a place: "Run" needs room for 4 and comes
  // back with length 3. On failure *size stays as it was. Callers that enumerate must set it to
  // the full room again before each call.
  if (*size <= text.size()) return ERROR_MORE_DATA;
  std::memcpy(name, text.data(), text.size());
  name[text.size()] = '\0';
  *size = static_cast<unsigned>(text.size());
  return ERROR_SUCCESS;
}

// A value named in fingerprints: length, then bytes.
void AppendField(std::string_view field, std::string* out) {
  const uint64_t length = field.size();
  // The length in front keeps neighbouring fields apart: "ab","c" and "a","bc" would otherwise
  // give the same bytes. Fingerprints are compared within one process, so native byte order is
  // fine.
  out->append(reinterpret_cast<const char*>(&length), sizeof length);
  out->append(field);
}

// The parts of a key that its filter watches, with its subkeys' when asked.
void KeyFingerprint(const RegKeyNode& key, bool subtree, unsigned filter, std::string* out) {
  // Values go in by name, type and data, in their stored order, so changing any of the three
  // changes the fingerprint.
  if ((filter & REG_NOTIFY_CHANGE_LAST_SET) != 0) {
    for (const RegValue& value : key.values()) {
      AppendField(value.name, out);
      AppendField(std::string_view(reinterpret_cast<const char*>(&value.type), sizeof value.type), out);
      AppendField(value.data, out);
    }
  }
  for (const auto& sub : key.subkeys()) {
    if ((filter & REG_NOTIFY_CHANGE_NAME) != 0) AppendField(sub->name(), out);
    if (subtree) {
      // The braces mark where a subkey's part begins and ends, so that a field moving between a
      // key and its parent shows up.
      out->push_back('{');
      KeyFingerprint(*sub, true, filter, out);
      out->push_back('}');
    }
  }
}

}  // namespace

// RegCloseKey recognises the predefined keys by these addresses.
HKEY const HKEY_CLASSES_ROOT = &g_classes_root;
HKEY const HKEY_CURRENT_USER = &g_current_user;
HKEY const HKEY_LOCAL_MACHINE = &g_local_machine;

long RegOpenKeyEx(HKEY key, const char* subkey, unsigned, unsigned access, HKEY* result) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  // Held by a unique_ptr until the end, so each error return below frees the handle. *result is
  // written on success alone.
  auto opened = std::make_unique<RegKeyHandle>(RegKeyHandle{key->root, key->path, access, false});
  if (!SplitKeyPath(subkey, &opened->path) || opened->path.size() > kRegMaxKeyDepth) return ERROR_INVALID_PARAMETER;
  // Holds when subkey added no names, such as an empty subkey on a predefined key. The new handle
  // then keeps the promise that the key exists.
  opened->predefined = key->predefined && opened->path.size() == key->path.size();
  RegStore& store = RegStore::Current();
  if ((access & kWriteAccess) != 0) {
    if (IsReadOnlyKey(*opened)) return ERROR_ACCESS_DENIED;
    const long writable = store.CheckWritable();
    if (writable != ERROR_SUCCESS) return writable;
  }
  std::shared_ptr<const RegTree> tree;
  const long loaded = store.Snapshot(&tree);
  if (loaded != ERROR_SUCCESS) return loaded;
  std::optional<RegKeyNode> scratch;
  // The node itself is not kept; this call just finds out whether the path leads to a key,
  // including the made-up ones.
  if (ViewKey(*tree, *opened, &scratch) == nullptr) return ERROR_FILE_NOT_FOUND;
  *result = opened.release();
  return ERROR_SUCCESS;
}

long RegCreateKeyEx(HKEY key, const char* subkey, unsigned access, HKEY* result, unsigned* disposition) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  const long opened = RegOpenKeyEx(key, subkey, 0, access, result);
  if (opened == ERROR_SUCCESS) {
    if (disposition != nullptr) *disposition = REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  }
  // Only a missing key leads to creation. Any other error, such as an invalid name or a file that
  // cannot be written, would hold for creating it too.
  if (opened != ERROR_FILE_NOT_FOUND) return opened;
  std::vector<std::string> names;
  // The result can be ignored, because RegOpenKeyEx has already split the same subkey and would
  // have returned ERROR_INVALID_PARAMETER for a bad name.
  SplitKeyPath(subkey, &names);
  const long made = ChangeKeyOf(key, KEY_CREATE_SUB_KEY, [&](RegKeyNode& parent, bool* changed) -> long {
    RegKeyNode* node = &parent;
    // Each step overwrites *changed, so the last name decides. That is enough: a newly added key
    // has no subkeys, so once one name is added all names after it are added as well.
    for (const std::string& name : names) node = node->AddSubKey(name, changed);
    return ERROR_SUCCESS;
  });
  if (made != ERROR_SUCCESS) return made;
  auto created = std::make_unique<RegKeyHandle>(RegKeyHandle{key->root, key->path, access, false});
  created->path.insert(created->path.end(), names.begin(), names.end());
  *result = created.release();
  if (disposition != nullptr) *disposition = REG_CREATED_NEW_KEY;
  return ERROR_SUCCESS;
}

long RegCloseKey(HKEY key) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  // A handle opened on a predefined key with an empty subkey is an allocated copy with its own
  // address, so it is deleted like any other.
  if (key != HKEY_CLASSES_ROOT && key != HKEY_CURRENT_USER && key != HKEY_LOCAL_MACHINE) delete key;
  return ERROR_SUCCESS;
}

long RegQueryValueEx(HKEY key, const char* name, unsigned* type, unsigned char* data, unsigned* size) {
  return ReadKey(key, KEY_QUERY_VALUE, [&](const RegKeyNode& node) -> long {
    const RegValue* value = node.FindValue(name == nullptr ? "" : name);
    if (value == nullptr) return ERROR_FILE_NOT_FOUND;
    // Set before the data is copied, so the type is known even after a size query or
    // ERROR_MORE_DATA.
    if (type != nullptr) *type = value->type;
    return CopyData(value->data, data, size);
  });
}

long RegQueryValueUtf8(HKEY key, const char* name, unsigned* type, std::string* text) {
  return ReadKey(key, KEY_QUERY_VALUE, [&](const RegKeyNode& node) -> long {
    // A null name asks for the default value, which is stored under the empty name. Both type and
    // text must be given here, and text comes back empty for types that are not text.
    const RegValue* value = node.FindValue(name == nullptr ? "" : name);
    if (value == nullptr) return ERROR_FILE_NOT_FOUND;
    *type = value->type;
    *text = value->utf8;
    return ERROR_SUCCESS;
  });
}

long RegSetValueEx(HKEY key, const char* name, unsigned type, const unsigned char* data, unsigned size) {
  const std::string_view value_name = name == nullptr ? "" : name;
  // A null buffer is fine for an empty value, but not with a size.
  if ((data == nullptr && size != 0) || !IsValidRegName(value_name, false)) return ERROR_INVALID_PARAMETER;
  const std::string bytes = size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
  return ChangeKeyOf(key, KEY_SET_VALUE, [&](RegKeyNode& node, bool* changed) -> long {
    const RegValue* old = node.FindValue(value_name);
    *changed = old == nullptr || old->type != type || old->data != bytes;
    // Setting what is already there counts as no change. It also leaves the value's UTF-8 form
    // alone, which may hold characters that Windows-1252 cannot express; a real change replaces
    // that form with one made from the new bytes.
    if (*changed) node.SetValue(value_name, type, bytes);
    return ERROR_SUCCESS;
  });
}

long RegEnumKeyEx(HKEY key, unsigned index, char* name, unsigned* name_size) {
  return ReadKey(key, KEY_ENUMERATE_SUB_KEYS, [&](const RegKeyNode& node) -> long {
    // Each call takes a fresh snapshot, and subkeys are sorted by folded name, so a key added or
    // removed between calls can shift the indexes. Extension keys known just from the MIME types
    // are not in the tree and are not listed.
    if (index >= node.subkeys().size()) return ERROR_NO_MORE_ITEMS;
    return CopyName(node.subkeys()[index]->name(), name, name_size);
  });
}

long RegEnumValue(HKEY key, unsigned index, char* name, unsigned* name_size, unsigned* type, unsigned char* data,
                  unsigned* data_size) {
  return ReadKey(key, KEY_QUERY_VALUE, [&](const RegKeyNode& node) -> long {
    if (index >= node.values().size()) return ERROR_NO_MORE_ITEMS;
    const RegValue& value = node.values()[index];
    // The name goes first: if it does not fit, type and data are left alone. If the data does not
    // fit, the name and its length have already been written, and *name_size must be set to the
    // full room again before retrying.
    const long named = CopyName(value.name, name, name_size);
    if (named != ERROR_SUCCESS) return named;
    if (type != nullptr) *type = value.type;
    return CopyData(value.data, data, data_size);
  });
}

long RegQueryInfoKey(HKEY key, unsigned* subkeys, unsigned* max_subkey_length, unsigned* values,
                     unsigned* max_value_name_length, unsigned* max_value_length) {
  return ReadKey(key, KEY_QUERY_VALUE, [&](const RegKeyNode& node) -> long {
    size_t longest_key = 0;
    // Name lengths exclude the NUL, so a buffer for RegEnumKeyEx or RegEnumValue needs one byte
    // more. Data lengths count the stored bytes, including any NUL they hold.
    for (const auto& sub : node.subkeys()) longest_key = std::max(longest_key, sub->name().size());
    size_t longest_name = 0;
    size_t longest_data = 0;
    for (const RegValue& value : node.values()) {
      longest_name = std::max(longest_name, value.name.size());
      longest_data = std::max(longest_data, value.data.size());
    }
    if (subkeys != nullptr) *subkeys = static_cast<unsigned>(node.subkeys().size());
    if (max_subkey_length != nullptr) *max_subkey_length = static_cast<unsigned>(longest_key);
    if (values != nullptr) *values = static_cast<unsigned>(node.values().size());
    if (max_value_name_length != nullptr) *max_value_name_length = static_cast<unsigned>(longest_name);
    if (max_value_length != nullptr) *max_value_length = static_cast<unsigned>(longest_data);
    return ERROR_SUCCESS;
  });
}

long RegDeleteValue(HKEY key, const char* name) {
  return ChangeKeyOf(key, KEY_SET_VALUE, [&](RegKeyNode& node, bool* changed) -> long {
    *changed = node.RemoveValue(name == nullptr ? "" : name);
    return *changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

long RegDeleteKey(HKEY key, const char* subkey) {
  std::vector<std::string> names;
  // An empty subkey is refused, so a handle's own key cannot be deleted through itself.
  if (!SplitKeyPath(subkey, &names) || names.empty()) return ERROR_INVALID_PARAMETER;
  if (key != nullptr) {
    std::vector<std::string> doomed_path = key->path;
    doomed_path.insert(doomed_path.end(), names.begin(), names.end());
    // ChangeKeyOf checks just the handle's key, and here the font key may lie below it, so the
    // full path is tested as well. A null key is left for ChangeKeyOf to report.
    if (IsFontsPath(key->root, doomed_path)) return ERROR_ACCESS_DENIED;
  }
  // Asks for no rights, so a handle opened for reading will do.
  return ChangeKeyOf(key, 0, [&](RegKeyNode& node, bool* changed) -> long {
    RegKeyNode* parent = &node;
    // Stops one name short to reach the parent, since it is the parent that removes the key. With
    // a single name the loop does not run and the handle's key is the parent.
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      parent = parent->FindSubKey(names[i]);
      if (parent == nullptr) return ERROR_FILE_NOT_FOUND;
    }
    const RegKeyNode* doomed = parent->FindSubKey(names.back());
    if (doomed == nullptr) return ERROR_FILE_NOT_FOUND;
    // RemoveSubKey would take everything below along, so a key that still has subkeys is refused
    // first.
    if (!doomed->subkeys().empty()) return ERROR_ACCESS_DENIED;
    *changed = parent->RemoveSubKey(names.back());
    return ERROR_SUCCESS;
  });
}

RegChangeNotification::~RegChangeNotification() {
  if (fd_ >= 0) ::close(fd_);
  // key_ is a copy made when the watch was set up, not the caller's handle, which may be closed
  // earlier.
  delete key_;
}

bool RegChangeNotification::Fingerprint(std::string* out) const {
  std::shared_ptr<const RegTree> tree;
  RegStore& store = RegStore::Current();
  // A store for a different path would describe another registry, so its content is not compared
  // with the one this watch was set up on.
  if (store.path() != file_path_ || store.Snapshot(&tree) != ERROR_SUCCESS) return false;
  std::optional<RegKeyNode> scratch;
  const RegKeyNode* node = ViewKey(*tree, *key_, &scratch);
  out->clear();
  if (node == nullptr) {
    // A missing key is a state of its own. The differing first words keep it apart from a key that
    // exists but has nothing to list.
    out->assign("deleted");
    return true;
  }
  out->assign("present");
  KeyFingerprint(*node, subtree_, filter_, out);
  return true;
}

bool RegChangeNotification::Check() {
  // Once signalled, it stays so, even if the key is later changed back.
  if (signalled_) return true;
  alignas(inotify_event) char events[4096];
  bool touched = false;
  for (;;) {
    // The descriptor does not block, so read fails once the queue is empty and the loop ends.
    // Emptying it before the fingerprint matters: a write that arrives while the tree is being
    // read leaves a new event for the next call.
    const ssize_t got = ::read(fd_, events, sizeof events);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      // The watch is on the directory, so events for other files in it arrive too and are passed
      // over. The name is padded with NULs up to len, and the comparison stops at the first.
      if (event->len > 0 && file_name_ == event->name) touched = true;
      // Events vary in length: the fixed part is followed by len bytes of name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  std::string now;
  if (!touched) return false;
  // The file is read with the identity that was current when the watch was set up, whichever
  // identity the calling thread has now.
  const ScopedFileIdentity as_armed(reader_);
  // A write to the file may concern some other key; then the fingerprint is the same and the wait
  // goes on.
  if (Fingerprint(&now) && now != fingerprint_) signalled_ = true;
  return signalled_;
}

bool RegChangeNotification::Wait(int timeout_ms) {
  // A fixed deadline on the steady clock, so repeated wake-ups do not stretch the wait and setting
  // the system time does not affect it. A negative timeout waits without limit and does not use
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  while (!Check()) {
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // The time left is cut to whole milliseconds, so less than one counts as none. With a
      // timeout of 0 this returns after the single Check above.
      if (left <= 0) return false;
      wait = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd ready{fd_, POLLIN, 0};
    // An interrupted poll is no error: the loop checks again and waits for the time that is left.
    if (::poll(&ready, 1, wait) < 0 && errno != EINTR) return false;
  }
  return true;
}

long RegNotifyChangeKeyValue(HKEY key, bool watch_subtree, unsigned filter,
                             std::unique_ptr<RegChangeNotification>* notification) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if (notification == nullptr) return ERROR_INVALID_PARAMETER;
  if ((key->access & KEY_NOTIFY) != KEY_NOTIFY) return ERROR_ACCESS_DENIED;
  std::unique_ptr<RegChangeNotification> armed(new RegChangeNotification);
  armed->reader_ = CurrentFileIdentity();
  armed->file_path_ = RegistryPath();
  armed->file_name_ = BaseNameOf(armed->file_path_);
  armed->key_ = new RegKeyHandle(*key);
  armed->subtree_ = watch_subtree;
  armed->filter_ = filter;
  // Must be non-blocking, or Check would hang in its reading loop after the last event.
  armed->fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (armed->fd_ < 0) return static_cast<long>(ErrnoToWin32(errno));
  constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE;
  // Watches the directory rather than the file, because a file replaced by renaming is a new inode
  // that a watch on the old one would miss. The watch is set before the fingerprint is taken: a
  // change in between is then either in the fingerprint or leaves an event. On failure armed
  // closes the descriptor.
  if (::inotify_add_watch(armed->fd_, DirectoryOf(armed->file_path_).c_str(), kEvents) < 0) {
    return static_cast<long>(ErrnoToWin32(errno));
  }
  if (!armed->Fingerprint(&armed->fingerprint_)) {
    std::shared_ptr<const RegTree> tree;
    return RegStore::Current().Snapshot(&tree);
  }
  *notification = std::move(armed);
  return ERROR_SUCCESS;
}

std::string RegErrorText(long code) {
  switch (code) {
    case ERROR_BADDB: {
      const std::string fault = RegStore::Current().ErrorText();
      // The store's own account of the fault is preferred, as it can be more precise; the general
      // sentence is for when it has none.
      return fault.empty() ? "The configuration registry database is corrupt." : fault;
    }
    case ERROR_KEY_DELETED:
      return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_PATH_NOT_FOUND:
      return "The system cannot find the path specified.";
    default: {
      std::string text;
      // Codes without a case above get the text that FindErrorText supplies; text stays empty if
      // it supplies none.
      FindErrorText(static_cast<unsigned>(code), &text);
      return text;
    }
  }
}

std::string RegistryFileStatusText() { return RegStore::Current().StatusText(); }

}  // namespace platform
