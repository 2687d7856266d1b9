// The engine's main sysinfo page and its short form, the error page: the
// failure sections of an engine that is not ready, the settings block with
// its quota and error-level texts, the links and their conditions, and the
// escaping of every text that comes from outside.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/base/engineversion.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "tests/base/engine_fixture.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace {

// Renders the sysinfo page by calling Display() on a request of the test's own thread and compares
// the HTML text, whole or in pieces. A test first puts the engine into a state through global_, by
// its setters, by Init() or by settings loaded with LoadKey(), and then renders. Page() gives the
// raw text, MaskedPage() hides the values that differ between runs, and Line() cuts out a single
// line. State set on global_ stays for the rest of the test, so the order of the calls decides
// what each later page shows.
class GlobalDisplayTest : public EngineTest {
 protected:
  // The script name and the URL together form the base of the page's links: "/app" and "/sysinfo/"
  // give "/app/sysinfo/threads". A test that passes another url changes that base.
  std::string Page(bool short_form, const char* url = "/sysinfo/") {
    refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
    request->SetScriptName("/app");
    request->SetUrl(url);
    global_->Display(request.get(), short_form);
    return request->GetOutput().c_str();
  }

  // The full page with the lines that differ from run to run masked: their
  // values become "*".
  std::string MaskedPage() {
    // Each match runs from the label to the end of its line. The padding after the label is
    // replaced too, so "Process ID:" and its number become "Process ID: *" and the column of these
    // lines is not checked.
    std::string page = Page(false);
    static const std::regex varying(
        "(Operating system:|Process ID:|Process heap:|Process user:|Thread user:|Started:|Cache flushed:) +[^\n]*");
    page = std::regex_replace(page, varying, "$1 *");
    // The match stops at the first "<", so only the build text up to its own line break tag is
    // replaced.
    static const std::regex built("Built on [^<]*<br>");
    page = std::regex_replace(page, built, "Built *<br>");
    static const std::regex locale("LC_ALL = '[^']*'");
    return std::regex_replace(page, locale, "LC_ALL = *");
  }

  // Loads the settings from an engine key holding the value lines.
  void LoadKey(const std::string& values) {
    // The counter gives each call a new file, registry1.reg, registry2.reg and so on, so a test
    // can load settings several times. The values must already be complete lines in .reg syntax,
    // with quotes around name and value.
    const std::string path = registry_dir_ / ("registry" + std::to_string(++files_) + ".reg");
    testing_support::WriteFile(path, "Windows Registry Editor Version 5.00\n\n"
                                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Morvance\\test]\n" +
                                         values + "\n");
    // LoadSettings() has to run while this object is in scope, since the variable names the file
    // just written.
    testing_support::ScopedEnv registry("FENNOR_REGISTRY", path);
    global_->LoadSettings();
  }

  // The line of the page that begins with label.
  static std::string Line(const std::string& page, const std::string& label) {
    // The leading line break makes the label match only at the start of a line, so the first line
    // of the page can't be found. In "\nab\n" the match is at 0 and the next break at 3, which
    // gives 2 characters from position 1: "ab". Without a closing break the length is huge and
    // substr() cuts it at the end of the page.
    const size_t start = page.find("\n" + label);
    if (start == std::string::npos) return "(none)";
    return page.substr(start + 1, page.find('\n', start + 1) - start - 1);
  }

  testing_support::TempDir registry_dir_{"fennor_display_"};
  int files_ = 0;
};

constexpr char kHead[] = "<html><head><title>System Information</title></head>\n<body bgcolor=\"#ffffff\">\n";

TEST_F(GlobalDisplayTest, TheShortFormShowsOnlyWhyTheEngineDoesNotServe) {
  // Set before Init(), the text appears twice, under the initialization heading and under the halt
  // heading. It holds both kinds of quotes, an ampersand and a tag, so each escape is seen, while
  // its line break stays as it is inside the pre block.
  global_->SetFailed("Global::Init() caught exception 'GFatalExc':\nbad <tag> & \"quote\"");
  EXPECT_EQ(std::string(kHead) +
                "<h1>Initialization Error!</h1>\n<b><pre>\n"
                "Global::Init() caught exception &#39;GFatalExc&#39;:\nbad &lt;tag&gt; &amp; &#34;quote&#34;\n</pre></b><p>\n"
                "<h1>Application Halted!</h1>\n<b><pre>\n"
                "Global::Init() caught exception &#39;GFatalExc&#39;:\nbad &lt;tag&gt; &amp; &#34;quote&#34;\n</pre></b><p>\n"
                "</body></html>",
            Page(true));
}

TEST_F(GlobalDisplayTest, ShortFormsOfTheStates) {
  // One engine passes through the states in turn: not initialised, ready, restart pending, halted.
  // Each step relies on what the step before it left behind.
  EXPECT_EQ(std::string(kHead) + "<h1>Initialization Error!</h1>\n<b><pre>\n\n</pre></b><p>\n</body></html>", Page(true))
      << "not initialised, without a text (the mutex stayed busy)";
  global_->SetInitTimeoutForTest(1000);
  ASSERT_TRUE(global_->Init());
  EXPECT_EQ(std::string(kHead) + "</body></html>", Page(true)) << "ready: the title and nothing else";
  global_->SetRestartPending(true);
  EXPECT_EQ(std::string(kHead) + "<h1>Application restart has been scheduled!</h1>\n</body></html>", Page(true));
  // Cleared again so that the restart heading does not also appear on the halted page below.
  global_->SetRestartPending(false);
  // After a successful Init() a failure text gives the halt section alone, whereas the same call
  // on an engine that is not initialised gives both sections.
  global_->SetFailed("stopped");
  EXPECT_EQ(std::string(kHead) + "<h1>Application Halted!</h1>\n<b><pre>\nstopped\n</pre></b><p>\n</body></html>",
            Page(true));
}

// The stats clock of TheMainPageOfAReadyEngine (ms), which the test moves.
int64_t display_clock_ms = 0;

TEST_F(GlobalDisplayTest, TheMainPageOfAReadyEngine) {
  // The load averages come from the engine's busy threads over its stats
  // clock, decayed over its rates clock. Both clocks are the test's: four
  // threads busy for 30 s give each period 120 thread-seconds, and the
  // engine's own threads, however long a busy machine keeps them at work,
  // add nothing while the clock stands still.
  display_clock_ms = 0;
  global_->SetStatsClockForTest([] { return display_clock_ms; });
  // A rates clock that stands still lets nothing decay between the counting and the rendering, so
  // the averages come out exact.
  global_->GetRates().SetClock([] { return 1000.0; });
  // The thread count has to be set before the clock moves and taken back after it: 4 threads over
  // 30000 ms are 120 thread-seconds. Divided by 60, 300 and 1800 s they give the 2.000, 0.400 and
  // 0.067 expected below.
  global_->SetBusyThreads(4);
  display_clock_ms += 30000;
  global_->SetBusyThreads(0);
  ASSERT_TRUE(global_->Init());
  global_->SetLogDirectory("");
  const std::string page = MaskedPage();
  const std::string expected =
      std::string(kHead) + "\n<h1>System Information</h1>\nmorvance version " + kEngineVersion +
      "<br>\nBuilt *<br>\n<p>Running with object sanity checking at level 3<br>\n"
      "\n<h3>Settings</h3><pre>\n"
      "Operating system: *\nProcess ID: *\nProcess heap: *\nProcess user: *\nThread user: *\n"
      "Regkey:              SOFTWARE\\Tolvo Software\\Morvance\\test\n"
      "Module:              test\n";
  // Only the start of the page is compared here, cut to the length of the expected text. Lines
  // that follow "Module:" are left to the searches below.
  EXPECT_EQ(expected, page.substr(0, expected.size()));
  EXPECT_NE(std::string::npos, page.find("\nRequests:                  0\n - errlevel 0:             0 \n"
                                         " - errlevel 1:             0 \n - errlevel 2:             0 \n"
                                         " - errlevel 3:             0 \n"
                                         "Load average:        2.000, 0.400, 0.067\n"))
      << page;
  EXPECT_EQ(std::string::npos, page.find("errlevel 4")) << "levels 0 to 3 only";
  // The end of the page is matched as one piece, which fixes the order of the links as well as
  // their text. A new link has to be added here at its place.
  EXPECT_NE(std::string::npos, page.find("</pre>\n<h3>Locale Information</h3>\n<pre>\nLC_ALL = *\n</pre>\n"
                                         "<h3>More Information</h3>\n"
                                         "<a href=\"/app/sysinfo/cache.txt\">Server Cache</a><br>\n"
                                         "<a href=\"/app/sysinfo/threads\">Threads</a><br>\n"
                                         "<a href=\"/app/sysinfo/dns\">DNS Cache</a><br>\n"
                                         "<a href=\"/app/sysinfo/appscope\">Application Scope</a><br>\n"
                                         "<a href=\"/app/sysinfo/sessions\">Sessions</a><br>\n"
                                         "<a href=\"/app/sysinfo/db\">Database Contexts</a><br>\n"
                                         "<a href=\"/app/sysinfo/funcs\">Registered functions</a><br>\n"
                                         "<a href=\"/app/sysinfo/com\">COM Cache</a><br>\n"
                                         "<a href=\"/app/sysinfo/rates\">Avgrates</a><br>\n"
                                         "<a href=\"/app/sysinfo/restart\">Restart Application</a><br>\n"
                                         "<p><hr></body></html>"))
      << page;
  EXPECT_EQ(std::string::npos, page.find("<h1>Initialization Error!")) << "a ready engine shows no failure";
}

TEST_F(GlobalDisplayTest, DataFileRRDToolAndNotes) {
  // The path contains a tag because the page shows it twice, in the settings line and in the
  // heading of the loaded file, and both places must escape it.
  LoadKey("\"datafile\"=\"/srv/<site>/app.wad\"\n\"rrdtool\"=\"/usr/bin/rrdtool\"\n"
          "\"log directory\"=\"/var/log/fennor\"");
  global_->SetWadInfo("Version: 7\n<b>");
  // The two flags are independent: each one adds its own note with its own restart link.
  global_->SetSettingsChanged(true);
  global_->SetDataFileChanged(true);
  const std::string page = MaskedPage();
  EXPECT_EQ("DataFile:            /srv/&lt;site&gt;/app.wad", Line(page, "DataFile:"));
  EXPECT_NE(std::string::npos,
            page.find("<b>Note:</b> Registry settings have been updated since last read!<br>\nApplication should be "
                      "<a href=\"/app/sysinfo/restart\">restarted</a> for new settings to take effect.\n"))
      << page;
  EXPECT_NE(std::string::npos,
            page.find("<h3>Loaded WAD-file '/srv/&lt;site&gt;/app.wad'</h3>\n<pre>\nVersion: 7\n&lt;b&gt;\n</pre>\n"
                      "<b>Note:</b> File on disk has changed since last loaded!<br>\nApplication should be "
                      "<a href=\"/app/sysinfo/restart\">restarted</a> for new file to be loaded.\n"))
      << page;
  // With the tool configured its link comes directly after the heading, where the page of the
  // ready engine starts with the server cache.
  EXPECT_NE(std::string::npos, page.find("<h3>More Information</h3>\n<a href=\"/app/sysinfo/rrd/\">RRD Graphs</a>"));
  EXPECT_NE(std::string::npos, page.find("<a href=\"/app/sysinfo/log/\">Log Directory</a><br>\n<a href=\"/app/sysinfo/rates"))
      << "without the function registry its link is left out";
}

TEST_F(GlobalDisplayTest, QuotaUsageErrorLevelsAndTheBase) {
  const struct {
    const char* quota;
    const char* line;
  } cases[] = {
      {"0", "RFS Quota:           0 (read-only)"},
      {"-1", "RFS Quota:           no limit"},
      {"2k", "RFS Quota:           2.00k"},
  };
  // The same engine loads all three keys, so each load must replace the quota of the one before. 0
  // means read-only, -1 no limit, and "2k" is shown as "2.00k".
  for (const auto& test : cases) {
    LoadKey(std::string("\"rfs quota\"=\"") + test.quota + "\"");
    EXPECT_EQ(test.line, Line(MaskedPage(), "RFS Quota:")) << test.quota;
  }
  std::string page = MaskedPage();
  EXPECT_EQ("RFS Usage:           (unknown)", Line(page, "RFS Usage:"));
  // The usage reads "(unknown)" until a value is set. 2048 bytes are 2 * 1024 and appear as
  // "2.00k".
  global_->SetRFSUsage(2048);
  global_->CountErrorLevel(2);
  // Level 4 has no line of its own on the page, and counting it must not disturb the lines checked
  // below.
  global_->CountErrorLevel(4);
  global_->CountRequest();
  page = MaskedPage();
  EXPECT_EQ("RFS Usage:           2.00k", Line(page, "RFS Usage:"));
  // Requests are counted apart from error levels: two levels were counted above, but one request.
  EXPECT_EQ("Requests:                  1", Line(page, "Requests:"));
  EXPECT_EQ(" - errlevel 1:             0 ", Line(page, " - errlevel 1:")) << "never occurred: an empty text";
  // The time and the age vary, so the whole line is matched by pattern with the count fixed at 1.
  EXPECT_TRUE(std::regex_match(Line(page, " - errlevel 2:"),
                               std::regex(" - errlevel 2:             1 \\(last at [-0-9: ]+ - [0-9]+s ago\\)")))
      << page;
  // The base loses one trailing "/" only.
  EXPECT_NE(std::string::npos, Page(false, "/sysinfo//").find("<a href=\"/app/sysinfo//threads\">"));
}

}  // namespace
