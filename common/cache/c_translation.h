// GCTranslation: the application's translated texts, one TranslationNode per
// file, element uid and language, each holding the texts of the element's
// attributes (the element's own text under the empty attribute name). The
// engine has one such object, "translation", loaded from the table of that
// name and, when an application data file provides one, from its record.
//
// Locking: the node map and the attribute maps of all its nodes are guarded
// by one data mutex that the object and its nodes share. A flush builds the
// new map aside and swaps it in whole, so a lookup sees either the old map
// or the new one, never a part of a load.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>

#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/refptr.h"
#include "common/cache/cacheobj.h"

// One translated text. The page language replaces the text and sets the
// marks of the default texts while other threads read them.
class TranslationAttribute : public RefBase_TS {
 public:
  TranslationAttribute(const GStr& text, int32_t modified, bool from_table)
      : text_(text), modified_(modified), from_table_(from_table) {}

  GStr GetText() const {
    std::lock_guard<std::mutex> hold(text_lock_);
    return text_;
  }
  void SetText(const GStr& text) {
    std::lock_guard<std::mutex> hold(text_lock_);
    text_ = text;
  }
  // Set by a page that registers this text; 0 when loaded or read.
  int32_t GetUseMark() const { return use_.load(std::memory_order_relaxed); }
  void SetUseMark(int32_t mark) { use_.store(mark, std::memory_order_relaxed); }
  // Non-zero: the text is out of date and treated as missing.
  int32_t GetModifiedMark() const { return modified_.load(std::memory_order_relaxed); }
  void SetModifiedMark(int32_t mark) { modified_.store(mark, std::memory_order_relaxed); }
  // Whether the text came from the table.
  bool IsFromTable() const { return from_table_; }

 private:
  mutable std::mutex text_lock_;
  GStr text_;
  std::atomic<int32_t> use_{0};
  std::atomic<int32_t> modified_;
  const bool from_table_;
};

// The texts of one element of one file in one language (empty: the default
// texts), by attribute name.
class TranslationNode : public RefBase_TS {
 public:
  TranslationNode(const GStr& guid, const GStr& uid, const GStr& language, std::shared_ptr<std::mutex> lock)
      : guid_(guid), uid_(uid), language_(language), lock_(std::move(lock)) {}

  const GStr& GetGuid() const { return guid_; }
  const GStr& GetUid() const { return uid_; }
  const GStr& GetLanguage() const { return language_; }

  // The attribute of that name. Without create, one with a non-zero
  // modified mark counts as missing; with create, a missing one is added
  // with an empty text. Null when there is none.
  refptr<TranslationAttribute> FindAttribute(const GStr& name, bool create);
  // Calls visit(name, text) for every attribute whose modified mark is 0,
  // under the data mutex: visit must not call back into the translations.
  void ForEachText(const std::function<void(const GStr& name, const GStr& text)>& visit) const;
  int AttributeCount() const;

  // The page tag that last registered the node: its line and name.
  void SetSource(int32_t row, const GStr& node);
  int32_t GetRow() const;
  GStr GetNodeName() const;

 private:
  friend class GCTranslation;
  using AttributeMap = StringHashMap<refptr<TranslationAttribute>>;

  const GStr guid_;
  const GStr uid_;
  const GStr language_;
  std::shared_ptr<std::mutex> lock_;
  // Under *lock_ once the node is in a published map.
  int32_t row_ = 0;
  GStr node_;
  AttributeMap attributes_;
};

class GCTranslation : public GCacheObj {
 public:
  // An object of the name (null: none, as the stream factory makes it),
  // without file, with no nodes and the database flag clear.
  explicit GCTranslation(const char* name);
  ~GCTranslation() override;

  const char* ClassName() const override { return "GCTranslation"; }

  // The node of guid, uid and language (null: the calling thread's request
  // language; empty: the default texts). Without create, a language such
  // as "en-us" that has no node falls back once to its first two letters;
  // with create, a missing node is added under the full key (its language
  // left empty). Null when there is none.
  refptr<TranslationNode> FindNode(const GStr& guid, const GStr& uid, const char* language, bool create);

  // When set, a flush loads the table named like the object.
  void SetDatabase(bool load) { database_.store(load, std::memory_order_relaxed); }
  bool IsDatabase() const { return database_.load(std::memory_order_relaxed); }

  // The number of nodes and of buckets of the map.
  size_t NodeCount() const;
  size_t BucketCount() const;

  // The base flush, then a new map (the nodes of the application data file
  // when the engine has one, else empty) with the table's rows loaded into
  // it when the database flag is set, swapped in once complete. A failed
  // load keeps the previous map and passes the error on.
  void Flush() override;
  // The base display, and at depth 0 the size of the map.
  void Display(GRequestLink* request, int depth) override;

  // The record: the base record, the number of nodes in decimal, "{", per
  // node its key, guid, uid and language as text fields, the number of its
  // attributes, "{", per attribute its name and text, "}", and a final "}".
  void Write(std::ostream& out) override;
  // Reads the record: its nodes replace the object's. Damage raises C005.
  void Read(std::istream& in) override;
  // A new object read from in, with its shared-directory marker file.
  static refptr<GCacheObj> CreateFromStream(std::istream& in);

  // The key of a node: guid, "/", uid, "." and language.
  static GStr NodeKey(const GStr& guid, const GStr& uid, const GStr& language);

 private:
  using NodeMap = StringHashMap<refptr<TranslationNode>>;

  // A new map holding copies of the nodes read from a record.
  std::unique_ptr<NodeMap> CopyFileNodes() const;
  // Stores one row of the table in nodes; whether a text was stored.
  bool AddRow(NodeMap& nodes, const GStr& guid, const GStr& uid, const GStr& attr, const GStr& language,
              int32_t modified, const GStr& text);

  std::atomic<bool> database_{false};
  std::shared_ptr<std::mutex> lock_;
  // Under *lock_: the map lookups see. Never null.
  std::unique_ptr<NodeMap> nodes_;
  // Under BuildLock(): the nodes of the record read, which every flush
  // starts from while the engine has an application data file.
  std::unique_ptr<NodeMap> file_nodes_;
};
