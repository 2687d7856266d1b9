// GCZulNode: one UI node of a .zul file of the application for one identity
// and language, cached under the composed key of its URL path (for example
// /app/menu.zul/main/reports: the node with the id path main/reports of
// /app/menu.zul). It reads the node from the user's copy of the file and
// resolves the page that renders it: the node's "template", else the
// template component of its node type in the component definitions.
#pragma once

#include <cstdint>
#include <mutex>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/cache/c_ident.h"
#include "common/cache/cacheobj.h"

class GRequestLink;
class ZenItem;

// A load runs under the build lock; requests read the label, the template
// and the instance through their own lock, so that a rebuild never changes
// a text under a reader.
class GCZulNode : public GCacheObj {
 public:
  // name is the composed key of the node's path; file the physical .zul
  // file (empty without source directory).
  GCZulNode(const char* name, const char* file);

  const char* ClassName() const override { return "GCZulNode"; }
  // A node is rebuilt, not only expired, when its model, the component
  // registry or the access rights change: its load reads all three.
  bool IsPerIdentity() const override { return true; }

  // The cache's factory: file must be null ("file==NULL"); the name must
  // hold ".zul/" (any case) after its first "/" ("ext!=NULL"), where the
  // module ends and the instance path begins.
  static GCacheObj* Create(const char* name, const char* file);
  // The refreshed node of the URL path (cut at its first "?") for identity
  // and language (either may be null); null without cache.
  static refptr<GCZulNode> Find(const GStr& path, IdentityNode* identity, const char* language);

  // Reads the node from the user's model of the module: raises the model's
  // stored exception, H002 for a missing node, H003 when no template is
  // found, H016 for a node denied to the identity, and the component
  // registry's stored exception when the default template is needed.
  void Load();
  // Reloads when dirty, keeping a load error as the stored exception, then
  // stamps the object; under the build lock.
  void Flush() override;
  // The base part, then (depth 0 only) label, template and instance, or
  // "  Not found!" before a successful load.
  void Display(GRequestLink* out, int depth) override;

  // The node's list form (null before the first load).
  refptr<ZenItem> GetNodeRef() const;
  // The URL path of the page that renders the node.
  GStr GetTemplate() const;
  GStr GetLabel() const;
  const GStr& GetModule() const { return module_; }
  const GStr& GetInstancePath() const { return instance_path_; }
  int32_t GetLine() const { return line_; }

 private:
  // The default template of node_type from the component registry; empty
  // when there is none (no registry, no template component).
  GStr DefaultTemplate(const GStr& node_type);

  GStr module_;
  int32_t line_ = -1;
  GStr instance_path_;
  refptr<IdentityNode> identity_;
  GStr language_;
  // Guards label_, instance_ and template_.
  mutable std::mutex fields_lock_;
  GStr label_;
  refptr<ZenItem> instance_;
  GStr template_;
};
