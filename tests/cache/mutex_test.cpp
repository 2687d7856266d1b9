// Named mutexes: one object per name without regard to case, the owner
// record, the status parameters and texts of a failed wait, the display.
#include <gtest/gtest.h>

#include <string>

#include "common/base/errmsg.h"
#include "common/cache/c_mutex.h"
#include "common/request/httpreq.h"
#include "tests/cache/cache_fixture.h"

namespace {

// Finds mutexes by name, gives them an owner taken from a request, and checks what GetStatus and
// Display then report. The owner's request and the one that receives the display are kept apart.
class MutexTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    request_ = new GHttpRequest(GThread::Current(true), true);
    request_->SetPath("/shop/pay.zml");
    request_->SetRemoteHost("client.example");
  }

  // The display of obj at depth 0, from "GCMutex data:" on.
  std::string Shown(GCMutex& obj) {
    refptr<GHttpRequest> viewer = new GHttpRequest(GThread::Current(true), true);
    obj.Display(viewer.get(), 0);
    const std::string text = viewer->GetOutput().c_str();
    // Cuts off what Display writes before the mutex's own data, so tests can compare the rest
    // exactly. If the heading is missing, substr throws and the test fails.
    return text.substr(text.find("\nGCMutex data:"));
  }

  refptr<GHttpRequest> request_;
};

TEST_F(MutexTest, NamesDifferingInCaseShareOneObject) {
  refptr<GCMutex> first = GCMutex::Find("Stock");
  EXPECT_EQ(first.get(), GCMutex::Find("stock").get());
  // The key is the prefix "mutex::" and the name in lower case, which is why "Stock" and "stock"
  // meet in one object.
  EXPECT_EQ(first->GetKey(), "mutex::stock");
  EXPECT_NE(first.get(), GCMutex::Find("stocks").get());
}

TEST_F(MutexTest, AnotherKindUnderTheKeyFailsTheCheck) {
  // Occupies the key that Find("taken") will look up with an object that is not a mutex.
  Get("mutex::taken");
  refptr<GErrMsg> message = nullptr;
  try {
    GCMutex::Find("taken");
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    message = e->GetMessage();
  }
  // Without an exception the message is still null, and the test must stop before using it.
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "W001");
  EXPECT_EQ(message->GetParam("expr")->GetCStr(), "mnode!=NULL");
}

TEST_F(MutexTest, FreeMutexShowsOnlyItsWaiters) {
  refptr<GCMutex> mutex = GCMutex::Find("free");
  // Waiters() gives access to the count itself, so no thread has to wait.
  mutex->Waiters() = 2;
  refptr<GErrMsg> status = new GErrMsg('Z', 1);
  mutex->GetStatus(status.get());
  EXPECT_EQ(status->GetParam("waiters")->AsNumber(), 2);
  // A free mutex leaves these parameters out altogether; a held one without a location has an
  // empty owner_location instead.
  for (const char* name : {"owner", "owner_path", "owner_host", "owner_location", "owner_timestamp", "owner_duration"}) {
    EXPECT_FALSE(status->GetParam(name)) << name;
  }
  EXPECT_EQ(Shown(*mutex), "\nGCMutex data:\n\tWaiters:                    2\n--END--\n");
}

TEST_F(MutexTest, HeldMutexRecordsItsOwner) {
  refptr<GCMutex> mutex = GCMutex::Find("held");
  mutex->SetOwner(request_.get(), "pay.zml line 4");
  // The owner is recorded first and the clock moved afterwards: 3725 seconds are 1 hour, 2 minutes
  // and 5 seconds, hence "01h02m05s".
  global_->SetNow(kBase + 3725);
  mutex->Waiters() = 1;
  for (int code : {1, 3}) {
    refptr<GErrMsg> status = new GErrMsg('Z', code);
    status->SetParam("name", "held");
    mutex->GetStatus(status.get());
    const std::string text = status->GetText().c_str();
    EXPECT_NE(text.find("(01h02m05s ago) in pay.zml line 4."), std::string::npos) << text;
    EXPECT_NE(text.find("in use by anonymous from client.example since "), std::string::npos) << text;
    EXPECT_NE(text.find("(01h02m05s ago)"), std::string::npos) << text;
    EXPECT_NE(text.find("There are 1 user waiting"), std::string::npos) << text;
  }
  const std::string shown = Shown(*mutex);
  // The request has no identity yet, so its owner is shown as anonymous.
  EXPECT_NE(shown.find("\tMutex owner:         anonymous\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\tRequest path:        /shop/pay.zml\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\tClient hostname:     client.example\n"), std::string::npos) << shown;

  request_->SetIdentity(new IdentityNode(7, "bob", "", "user", false));
  mutex->SetOwner(request_.get(), nullptr);
  refptr<GErrMsg> status = new GErrMsg('Z', 1);
  mutex->GetStatus(status.get());
  EXPECT_EQ(status->GetParam("owner")->GetCStr(), "bob");
  EXPECT_EQ(status->GetParam("owner_location")->GetCStr(), "");

  // A null request clears the owner but leaves the waiter count at 1.
  mutex->SetOwner(nullptr, nullptr);
  EXPECT_EQ(Shown(*mutex), "\nGCMutex data:\n\tWaiters:                    1\n--END--\n");
}

}  // namespace
