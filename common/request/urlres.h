// GUrlResource: one URL path of the application turned into a resource and
// served: a .zml page run as the request's own page or included into
// another, a .zul component, an XML or XSL file, a static file of the
// source directory, a directory (answered by a redirect), an auto-image,
// or a refusal. It also makes the caching decisions of pages and static
// files (conditional GET, Expires, Cache-Control), pushes the scopes a
// top-level page runs in, parses the query and the POST body into "input",
// and looks for a "_dhandler.zml" page up the tree when a path does not
// exist. A short-lived object on its caller's stack, used by one request
// thread.
#pragma once

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GCacheObj;
class GHttpRequest;
class GPageModel;

class GUrlResource {
 public:
  // What a path is served as.
  enum Kind : int {
    kNoRow = 0,
    kRefused = 1,
    kDirectory = 2,
    kStatic = 3,
    kPage = 4,
    kXml = 5,
    kComponent = 6,
    kAutoImage = 7,
  };

  // One row of the extension table: the extension with its dot (compared
  // without regard to case), the content type the path is answered with,
  // and its kind.
  struct KindRow {
    const char* extension;
    const char* content_type;
    Kind kind;
  };

  // The resource of path (classified at once, see GetKind) for request;
  // included when it runs inside a page or a request already being
  // answered; arguments (may be null) a query-style text an including page
  // passes. With a source directory, the physical file is the directory
  // followed by the path when that names something there (only for a
  // normalised path: nothing outside the source directory is looked at).
  GUrlResource(GHttpRequest& request, const GStr& path, bool included, const char* arguments = nullptr);
  // The resource of a page model found already (a "_dhandler.zml" page, a
  // method handler's page): its path is the model's name, with no physical
  // file. When request_path begins with the model's folder (its name up to
  // the last "/"), the rest of request_path is the path info: the model
  // /a/_dhandler.zml and the request path /a/b/c.zml give /b/c.zml.
  GUrlResource(GHttpRequest& request, GPageModel* model, bool included, const GStr& request_path);
  ~GUrlResource();
  GUrlResource(const GUrlResource&) = delete;
  GUrlResource& operator=(const GUrlResource&) = delete;

  // Classifies the path and returns its row (never null). "/autoimage..."
  // is an auto-image; a ".zul" component name followed by the end gets "/"
  // appended; a ".zml" name followed by "/" or the end cuts the path there
  // and makes the rest the path info; an empty path or one ending in "/"
  // gets "index.zml"; otherwise the extension of the last component picks
  // the row (no extension, or an unknown one: a static "text/plain" file).
  const KindRow* GetKind();
  // Whether the physical file exists or the object cache holds an object
  // under the path (an engine exception of the lookup counts as no).
  bool Exists();
  // Serves the resource. Names holding "/_" are refused unless included or
  // served with a model; a directory is redirected to its "/" form. True
  // for pages, XML files, components and a given model run; false for a
  // static file, a redirect and an auto-image. Refusals and missing
  // resources raise GHttpExc (H016, H015, H018).
  bool Run();

  // The row the path was classified by.
  const KindRow* GetKindRow() const { return kind_row_; }
  const GStr& GetPath() const { return path_; }
  const GStr& GetPathInfo() const { return path_info_; }
  const GStr& GetPhysicalFile() const { return physical_file_; }
  // Whether the physical file is a directory.
  bool IsDirectory() const { return is_directory_; }

 private:
  // The not-found road: object (may be null) is detached from the cache;
  // then the nearest "_dhandler.zml" up the tree serves the path, else the
  // object's stored exception or H015 is raised.
  void ErrNotFound(GCacheObj* object);
  // The servers of each kind.
  void ServeMasterZml();
  void ServeIncludedZml();
  void ServeZul();
  void ServeXML();
  void ServeRaw();
  // The auto-image road (kind 7): the built-in action's view draws the
  // image of the path after "/autoimage", included or not as the resource.
  void ServeAutoImage();
  // Finds the page model of the path when none is held: false when the
  // not-found road took over; a stored exception other than not found is
  // raised.
  bool FindModel();
  // Parses the POST body into the input scope by its content type.
  void ParsePostData(class GScope* input);

  GHttpRequest& request_;
  GStr path_;
  GStr path_info_;
  const char* arguments_;
  bool included_;
  GStr physical_file_;
  bool is_directory_ = false;
  refptr<GPageModel> model_;
  const KindRow* kind_row_ = nullptr;
};
