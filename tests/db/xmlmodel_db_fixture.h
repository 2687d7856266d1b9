// The XML model tests on a real application database: an SQLite file of
// the test's own, named by the driver's path (no ODBC configuration
// needed), as the engine's default context, holding the tables
// "ident", "group_members", "rights" and "translation" with the rows the
// test gives; the engine's "ident" and "rights" objects in the cache, and
// its translation object loaded from the table.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cache/c_ident.h"
#include "common/cache/c_rights.h"
#include "common/cache/c_translation.h"
#include "common/cache/cache.h"
#include "common/host/thread.h"
#include "tests/cache/xmlmodel_fixture.h"
#include "tests/db/db_fixture.h"
#include "tests/db/sqlite_file.h"

class XmlModelDbTest : public XmlModelTest {
 protected:
  void SetUp() override {
    XmlModelTest::SetUp();
    GThread::Current(true);
  }
  void TearDown() override {
    global_->SetTranslationObject(nullptr);
    XmlModelTest::TearDown();
  }

  // Makes the database with its tables and the inserts, then the engine's
  // identity, rights and translation objects over it.
  void UseDatabase(const std::vector<std::string>& inserts) {
    MakeDatabase(inserts);
    UseIdentities();
    UseTranslations();
  }

  // Makes the database with its tables, runs the inserts on it and makes it
  // the engine's default context.
  void MakeDatabase(const std::vector<std::string>& inserts) {
    std::vector<std::string> sql = {
        "CREATE TABLE ident (identity_id INTEGER PRIMARY KEY, login VARCHAR(127), password VARCHAR(127), "
        "type VARCHAR(127))",
        "CREATE TABLE group_members (group_id INTEGER, member_id INTEGER)",
        "CREATE TABLE rights (identity_id INTEGER, mode VARCHAR(1), path VARCHAR(255))",
        "CREATE TABLE translation (guid VARCHAR(255), uid VARCHAR(255), attr VARCHAR(255), lang VARCHAR(15), "
        "modified INTEGER, text TEXT)"};
    sql.insert(sql.end(), inserts.begin(), inserts.end());
    testing_support::SqliteFileContext(*global_, database_, sql);
  }

  // Identities, rights and group memberships in use, with the cache's
  // "ident" and "rights" objects.
  void UseIdentities() {
    global_->SetHaveIdentities(true);
    global_->SetHaveRights(true);
    global_->SetHaveGroupMembers(true);
    ident_ = Cached<GCIdentity>("ident", [](const char* name, const char*) -> GCacheObj* {
      return new GCIdentity(name, "");
    });
    rights_ = Cached<GCRights>("rights", [](const char* name, const char*) -> GCacheObj* {
      return new GCRights(name, nullptr);
    });
  }

  // The engine's translation object, cached and loaded from the table.
  void UseTranslations() {
    translations_ = new GCTranslation("translation");
    translations_->SetDatabase(true);
    cache_->InsertObj(translations_.get());
    translations_->Refresh();
    global_->SetTranslationObject(translations_);
  }

  // Runs the statements on the database and commits.
  void Sql(const std::vector<std::string>& statements) const {
    testing_support::RunCommitted(std::string("DRIVER=") + FENNOR_SQLITE3_ODBC_DRIVER + ";Database=" + database_,
                                  statements);
  }

  // The engine's identity of id.
  refptr<IdentityNode> Identity(int32_t id) {
    refptr<IdentityNode> node = global_->FindIdentity(id);
    EXPECT_TRUE(node) << "no identity " << id;
    return node;
  }

  refptr<GCIdentity> ident_;
  refptr<GCRights> rights_;
  refptr<GCTranslation> translations_;

 private:
  template <class T>
  refptr<T> Cached(const char* name, GCacheObj::Factory factory) {
    return refptr<T>(static_cast<T*>(cache_->GetObj(name, nullptr, factory, false).get()));
  }

  const std::string database_ = dir_ / "app.db";
};
