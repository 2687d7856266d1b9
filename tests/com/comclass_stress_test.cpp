// Class entries under load and under damage: threads that give classes the
// MSXML flag while others read properties of their objects never see a
// header without its checksum; threads that find the classes of objects
// by their type information while entities are filed get the class the
// cache holds for the type; a damaged header or member record is reported
// as corrupted memory with the dumps.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/exceptions.h"
#include "common/com/comclass.h"
#include "common/com/comobj.h"
#include "platform/msxml.h"
#include "platform/typeinfo.h"
#include "tests/base/engine_fixture.h"
#include "tests/com/test_objects.h"

namespace {

using ComClassStressTest = EngineTest;

std::string ParamText(GErrMsg* message, const char* name) {
  refptr<ZenItem> value = message->GetParam(name);
  return value ? std::string(value->GetCStr().c_str()) : std::string("<unset>");
}

// One class with its members and an object of it.
struct ClassWithObject {
  ClassWithObject() {
    component_class = new GComClass("Test.Stress");
    comtest::FillMembers(*component_class, comtest::TestAutomationMembers());
    instance = new GComObjInstance(component_class,
                                   platform::ComPtr<platform::IDispatch>(comtest::TestAutomation::Create()));
  }
  refptr<GComClass> component_class;
  refptr<GComObjInstance> instance;
};

// Each round gives eight threads fresh classes, released at one barrier so
// that the flag is set while the others read. The threads serve every round:
// starting threads anew each round cost nearly all of the time and kept
// rounds few. The rounds run up to a count or ten seconds, which a slow
// (sanitized) build reaches first.
TEST_F(ComClassStressTest, SettingTheMsxmlFlagWhileOthersReadNeverLooksCorrupted) {
  constexpr int kThreads = 8;
  constexpr long kRounds = 3000;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::atomic<int> failures{0};
  std::vector<ClassWithObject> classes;
  long rounds = 0;
  bool done = false;
  // The round's classes are made while every thread waits at the barrier.
  std::barrier round_start(kThreads + 1);
  std::barrier round_end(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        round_start.arrive_and_wait();
        if (done) return;
        try {
          for (int i = 0; i < kThreads; ++i) {
            if (i == t) classes[i].component_class->SetMSXML();
            ClassWithObject& other = classes[(i + t) % kThreads];
            if (!other.instance->GetPropertyValue("title")) failures.fetch_add(1);
          }
        } catch (GFatalExc* e) {
          GExcHolder hold(e);
          e->Handled();
          failures.fetch_add(1);
        }
        round_end.arrive_and_wait();
      }
    });
  }
  while (rounds < kRounds && std::chrono::steady_clock::now() < end) {
    classes = std::vector<ClassWithObject>(kThreads);
    round_start.arrive_and_wait();
    round_end.arrive_and_wait();
    for (ClassWithObject& one : classes) EXPECT_TRUE(one.component_class->IsMSXML());
    ++rounds;
  }
  done = true;
  round_start.arrive_and_wait();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << "over " << rounds << " rounds";
}

// An object described by one interface of the program's own library.
class Described final : public platform::DispatchOwnTypeInfo {
 public:
  explicit Described(const platform::Guid& iid) : iid_(iid) {}
  platform::HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
    return platform::AnswerInterface(static_cast<platform::IDispatch*>(this), iid, {&platform::IID_IDispatch},
                                     object);
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return platform::ReleaseCounted(this, count_); }
  const platform::Guid& DispatchIid() const override { return iid_; }

 private:
  const platform::Guid iid_;
  platform::ComRefCount count_;
};

TEST_F(ComClassStressTest, ObjectsFindTheClassOfTheirTypeWhileEntitiesAreFiled) {
  const std::vector<const platform::Guid*> types = {&platform::IID_IXMLDOMNode, &platform::IID_IXMLDOMElement,
                                                    &platform::IID_IXMLDOMNodeList,
                                                    &platform::IID_IXMLDOMNamedNodeMap};
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  // found[t][k]: the classes thread t got for type k.
  std::vector<std::vector<std::vector<GComClass*>>> found(kThreads,
                                                          std::vector<std::vector<GComClass*>>(types.size()));
  std::vector<refptr<GComObjInstance>> kept;
  std::mutex kept_lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (size_t k = 0; k < types.size(); ++k) {
          refptr<GComObjInstance> object =
              new GComObjInstance(nullptr, platform::ComPtr<platform::IDispatch>(new Described(*types[k])));
          found[t][k].push_back(object->GetClass());
          std::lock_guard<std::mutex> hold(kept_lock);
          kept.push_back(object);
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      global_->AddCOMEntity(GStr::Printf("Stress.Filed.%d", round), new GComClass("Stress.Filed"));
    }
  });
  for (std::thread& thread : threads) thread.join();
  for (size_t k = 0; k < types.size(); ++k) {
    GComClass* expected = global_->FindCOMClass(ClsidToString(*types[k])).get();
    for (int t = 0; t < kThreads; ++t) {
      for (GComClass* got : found[t][k]) ASSERT_EQ(got, expected) << "type " << k << ", thread " << t;
    }
  }
}

TEST_F(ComClassStressTest, DamagedHeadersAndMembersAreReportedWithTheirDumps) {
  struct Case {
    const char* what;
    unsigned char* (*byte)(ClassWithObject&);
    const char* location;
    bool identical;
  };
  const Case cases[] = {
      {"a header byte",
       [](ClassWithObject& c) {
         return GComClassTestPeer::HeaderBytes(*c.component_class) + GComClassTestPeer::ClsidOffset();
       },
       "in GComClass object at address", false},
      {"a letter of the ProgID",
       [](ClassWithObject& c) {
         return reinterpret_cast<unsigned char*>(const_cast<char*>(c.component_class->GetProgID().c_str()));
       },
       "in members of GComClass object at address", true},
      {"a member's id",
       [](ClassWithObject& c) {
         refptr<GComMethod> title = c.component_class->FindMethod(nullptr, "title", platform::DISPATCH_PROPERTYGET, 0);
         return GComClassTestPeer::FieldBytes(*title) + GComClassTestPeer::DispIdOffset();
       },
       "in GComMethod object at address", false},
      {"a letter of a member's name",
       [](ClassWithObject& c) {
         refptr<GComMethod> title = c.component_class->FindMethod(nullptr, "title", platform::DISPATCH_PROPERTYGET, 0);
         return reinterpret_cast<unsigned char*>(const_cast<char*>(title->GetName().c_str()));
       },
       "in members of GComMethod object at address", true},
  };
  for (const Case& c : cases) {
    ClassWithObject damaged;
    unsigned char* byte = c.byte(damaged);
    *byte ^= 0x20;
    refptr<GErrMsg> message = CaughtMessage([&] { damaged.instance->GetPropertyValue("title"); });
    *byte ^= 0x20;
    ASSERT_TRUE(message) << c.what;
    EXPECT_EQ(message->GetCode(), "W012") << c.what;
    EXPECT_EQ(ParamText(message.get(), "location").rfind(c.location, 0), 0u)
        << c.what << ": " << ParamText(message.get(), "location");
    EXPECT_FALSE(ParamText(message.get(), "memdump").empty()) << c.what;
    const std::string backup = ParamText(message.get(), "membackup");
    if (c.identical) {
      EXPECT_EQ(backup, "(identical)") << c.what;
    } else {
      EXPECT_NE(backup, "(identical)") << c.what;
      EXPECT_NE(backup, ParamText(message.get(), "memdump")) << c.what;
    }
    EXPECT_TRUE(damaged.instance->GetPropertyValue("title")) << "whole again after the repair";
  }
}

}  // namespace
