// The HTTP built-ins over a scripted control block: request headers and
// server variables, response headers and their defaults, refused header
// text, the status set twice, output past a capture, compression modes,
// the fields of the query and of form and multipart bodies, the
// asynchronous reader of the body and content types by extension.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/databuffer.h"
#include "tests/funcs/request_funcs_fixture.h"
#include "tests/page/page_runner.h"
#include "tests/scoped_env.h"

namespace {

using testing_support::RequestFuncTest;
using testing_support::GetInput;
using testing_support::PostInput;
using testing_support::RequestInput;

// A multipart body of boundary "XyZ": a plain field "title" and a file part
// "upload" with a type.
const char kMultipartBody[] =
    "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nfirst\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\nfile bytes\r\n"
    "--XyZ--\r\n";

class HttpFuncTest : public RequestFuncTest {};

TEST_F(HttpFuncTest, RequestHeadersAndServerVariables) {
  Serve(GetInput("", "Accept: text/html\r\nX-Token: a b\r\n"));
  server_->SetVariable("REMOTE_USER", "alice");
  const struct {
    const char* expression;
    const char* outcome;
  } cases[] = {
      {"http_getheader('x-token')", "string: a b"},
      {"http_getheader('ACCEPT')", "string: text/html"},
      {"http_getheader('X-Missing')", "undef: "},
      {"http_getvar('REMOTE_USER')", "string: alice"},
      {"http_getvar('NO_SUCH_VARIABLE')", "undef: "},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expression), c.outcome) << c.expression;
}

// Removing Expires keeps both of its defaults out; the other default
// headers stay.
TEST_F(HttpFuncTest, ARemovedExpiresKeepsBothCacheDefaultsOut) {
  Serve();
  EXPECT_EQ(Eval("http_setheader('Expires', nosuch)"), "bool: true");
  EXPECT_EQ(Eval("http_setheader('X-Kind', 'import')"), "bool: true");
  EXPECT_EQ(Eval("http_response('201 Created')"), "bool: true");
  const std::string answer = Answer();
  EXPECT_NE(answer.find("201 Created"), std::string::npos) << answer;
  EXPECT_NE(answer.find("X-Kind: import\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Content-Type: text/html"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Expires"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Cache-Control"), std::string::npos) << answer;
}

// A name, value or status text that would break its line is refused and
// changes nothing; no such text ever reaches the wire.
TEST_F(HttpFuncTest, HeaderTextThatBreaksTheLineIsRefused) {
  const char* const refused[] = {
      "http_setheader('X-A', 'v\\r\\nSet-Cookie: evil=1')",
      "http_setheader('X-A', 'v\\nEvil: 1')",
      "http_setheader('X-A', 'v\\rEvil: 1')",
      "http_setheader('X-A\\r\\nEvil', 'v')",
      "http_setheader('X-A: Evil', 'v')",
      "http_setheader('X A', 'v')",
      "http_setheader('X-A\\tB', 'v')",
      "http_setheader('', 'v')",
      "http_setheader('X-A\\nB', nosuch)",
      "http_response('200 OK\\r\\nEvil: 1')",
      "http_response('200 OK\\nEvil: 1')",
  };
  for (const char* expression : refused) {
    SCOPED_TRACE(expression);
    Serve();
    ASSERT_EQ(Eval("http_setheader('X-A', 'kept')"), "bool: true");
    EXPECT_EQ(Eval(expression), "bool: false");
    EXPECT_EQ(Eval("http_write('body')"), "bool: true");
    const std::string answer = Answer();
    EXPECT_NE(answer.find("X-A: kept\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Evil"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("evil"), std::string::npos) << answer;
  }
}

TEST_F(HttpFuncTest, AfterTheHeadersWentOutSetHeaderAnswersFalseButChangesTheList) {
  GHttpRequest& request = Serve();
  EXPECT_EQ(Eval("http_write('x')"), "bool: true");
  EXPECT_EQ(Eval("http_flush()"), "undef: ");
  EXPECT_EQ(Eval("http_setheader('X-Late', 'v')"), "bool: false");
  ASSERT_NE(request.ResponseHeaders().GetValue("X-Late"), nullptr);
  EXPECT_EQ(*request.ResponseHeaders().GetValue("X-Late"), GStr("v"));
  EXPECT_EQ(Eval("http_response('500 Late')"), "bool: false");
  EXPECT_EQ(Answer().find("X-Late"), std::string::npos);
}

// A second status before anything was sent drops the output and headers
// so far; a text without a leading number is no status.
TEST_F(HttpFuncTest, TheSecondStatusWinsAndDropsWhatCameBefore) {
  Serve();
  EXPECT_EQ(Eval("http_response('Not a status')"), "bool: false");
  EXPECT_EQ(Eval("http_response('0 Zero')"), "bool: false");
  EXPECT_EQ(Eval("http_response('404 Not Found')"), "bool: true");
  EXPECT_EQ(Eval("http_setheader('X-First', 'v')"), "bool: true");
  EXPECT_EQ(Eval("http_write('dropped')"), "bool: true");
  EXPECT_EQ(Eval("http_response('201 Created')"), "bool: true");
  EXPECT_EQ(Eval("http_write('kept')"), "bool: true");
  const std::string answer = Answer();
  EXPECT_NE(answer.find("201 Created"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("404"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("X-First"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("dropped"), std::string::npos) << answer;
  EXPECT_NE(answer.find("kept"), std::string::npos) << answer;
}

// Blank-only text is kept and sets "200 OK"; output goes to the response
// even while the page's output is captured elsewhere.
TEST_F(HttpFuncTest, WriteKeepsBlanksAndPassesACapture) {
  GHttpRequest& request = Serve();
  const refptr<GDataBuffer> capture = new GDataBuffer(0, 64);
  request.SwapOutput(capture.get());
  EXPECT_EQ(Eval("http_write(' \\r\\n')"), "bool: true");
  EXPECT_EQ(request.GetStatus(), GStr("200 OK"));
  EXPECT_EQ(Eval("http_write(base64_decode('AGIA'))"), "bool: true");
  EXPECT_EQ(capture->GetTotal(), 0);
  request.SwapOutput(nullptr);
  const std::string answer = Answer();
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), std::string(" \r\n\0b\0", 6));
}

TEST_F(HttpFuncTest, RedirectAnswers302AndAfterAStatusFailsWithS038) {
  Serve();
  EXPECT_EQ(Eval("http_redirect('/next?a=1')"), "bool: true");
  const std::string answer = server_->Written();
  EXPECT_NE(answer.find("302 Moved"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Location: /next?a=1\r\n"), std::string::npos) << answer;
  Serve();
  EXPECT_EQ(Eval("http_response('200 OK')"), "bool: true");
  EXPECT_EQ(Eval("http_redirect('/next')"), "S038: Headers already sent");
  Serve();
  EXPECT_EQ(Eval("http_redirect('/next\\r\\nX-Evil: 1')"), "bool: false");
}

// The compression mode: false is the automatic mode 0, -1 is off; once the
// status is set the mode reads 1 (gzip) or -1.
TEST_F(HttpFuncTest, CompressionModesBeforeAndAfterTheStatus) {
  const struct {
    const char* set;       // the call that sets the mode ("" none)
    const char* before;    // what it answers
    const char* type;      // the response's content type
    bool accepts_gzip;
    const char* disable;   // disable_compression ("" unset)
    const char* after;     // the mode after the status
  } cases[] = {
      {"", "", "text/html", true, "", "number: 1"},
      {"http_compression(false)", "number: 0", "text/html", true, "", "number: 1"},
      {"http_compression(true)", "number: 0", "image/png", true, "", "number: 1"},
      {"http_compression(-1)", "number: 0", "text/html", true, "", "number: -1"},
      {"", "", "image/png", true, "", "number: -1"},
      {"", "", "text/html", false, "", "number: -1"},
      {"", "", "text/html", true, "1", "number: -1"},
      {"", "", "application/json", true, "0", "number: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " " + c.type + " " + c.disable);
    UseParams(*c.disable ? std::vector<std::pair<std::string, std::string>>{{"disable_compression", c.disable}}
                         : std::vector<std::pair<std::string, std::string>>{});
    Serve(GetInput("", c.accepts_gzip ? "Accept-Encoding: gzip, deflate\r\n" : ""));
    EXPECT_EQ(Eval("http_compression()"), "number: 0");
    if (*c.set) {
      EXPECT_EQ(Eval(c.set), c.before);
    }
    EXPECT_EQ(Eval(std::string("http_setheader('Content-Type', '") + c.type + "')"), "bool: true");
    EXPECT_EQ(Eval("http_response('200 OK')"), "bool: true");
    EXPECT_EQ(Eval("http_compression()"), c.after);
  }
}

// The values of one field from the query and a body that is exactly a
// form, or multipart with a boundary; names match without regard to case,
// Windows-1252 letters included.
TEST_F(HttpFuncTest, DecodeInputVarReadsTheQueryAndTheBody) {
  const std::string form = "application/x-www-form-urlencoded";
  const struct {
    RequestInput input;
    const char* expression;
    const char* outcome;
  } cases[] = {
      {PostInput("POST", "a=q1&b=x", form, "A=b1&c=3&a=b%2B2+x"),
       "http_decode_inputvar('a')", "list: ((string)q1, (string)b1, (string)b+2 x)"},
      {PostInput("POST", "a=q1", form + "; charset=utf-8", "a=b1"),
       "http_decode_inputvar('a')", "list: ((string)q1)"},
      {PostInput("post", "a=q1", form, "a=b1"), "http_decode_inputvar('a')",
       "list: ((string)q1)"},
      {PostInput("POST", "%C9t%E9=1&%E9T%C9=2", form, "\xc9t\xe9=3"),
       "http_decode_inputvar('\xe9t\xe9')", "list: ((string)1, (string)2, (string)3)"},
      {PostInput("POST", "title=q", "multipart/form-data; boundary=XyZ", kMultipartBody),
       "http_decode_inputvar('TITLE')", "list: ((string)q, (string)first)"},
      {PostInput("POST", "", "multipart/form-data; boundary=\"XyZ\"", kMultipartBody),
       "http_decode_inputvar('upload')", "list: ((list)(data => (binary)file bytes, filename => (string)a.txt, "
                                         "type => (string)text/plain))"},
      // The word "boundary" with nothing after it: no boundary, no values.
      {PostInput("POST", "title=q", "multipart/form-data; boundary", kMultipartBody),
       "http_decode_inputvar('title')", "list: ((string)q)"},
      {PostInput("POST", "", "multipart/form-data;boundary", kMultipartBody),
       "http_decode_inputvar('title')", "list: ()"},
      {PostInput("POST", "", "text/plain", "title=x"), "http_decode_inputvar('title')",
       "list: ()"},
      {GetInput(""), "http_decode_inputvar('x=1&X=2&y', 'x')", "list: ((string)1, (string)2)"},
      {GetInput(""), "http_decode_inputvar('x=1&X=2&y', 'y')", "list: ((string))"},
      {GetInput(""), "http_decode_inputvar('a=%u00e9%41&a', 'A')", "list: ((string)\xc3\xa9" "A, (string))"},
      {GetInput(""), "http_decode_inputvar('', 'x')", "list: ()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.content_type + " " + c.expression);
    Serve(c.input);
    EXPECT_EQ(Eval(c.expression), c.outcome);
  }
}

// While the body is read asynchronously, reading it whole is W032.
TEST_F(HttpFuncTest, DecodeInputVarWhileTheBodyIsReadAsynchronouslyIsW032) {
  Serve(PostInput("POST", "title=q", "multipart/form-data; boundary=XyZ", kMultipartBody));
  EXPECT_EQ(Eval("http_get_postdata_part()"), "list: (name => (string)title)");
  EXPECT_EQ(Raised([&] { Eval("http_decode_inputvar('title')"); }), "W032");
  EXPECT_EQ(Eval("http_decode_inputvar('title=t', 'title')"), "list: ((string)t)");
}

// A form body is read under the form limit; a multipart body is not.
TEST_F(HttpFuncTest, AFormBodyOverTheFormLimitIsW036) {
  UseParams({{"max_post_urlencoded_data", "10"}});
  Serve(PostInput("POST", "", "application/x-www-form-urlencoded", "a=1&b=234567890"));
  EXPECT_EQ(Raised([&] { Eval("http_decode_inputvar('a')"); }), "W036");
  Serve(PostInput("POST", "", "multipart/form-data; boundary=XyZ", kMultipartBody));
  EXPECT_EQ(Eval("http_decode_inputvar('title')"), "list: ((string)first)");
}

// The asynchronous reader: parts with their names, files and types; pieces
// of at most maxlen bytes; a maxlen beyond the whole numbers reads what
// arrived, a negative one nothing.
TEST_F(HttpFuncTest, PostedPartsAndValuesAreReadPieceByPiece) {
  Serve(PostInput("POST", "", "multipart/form-data; boundary=XyZ", kMultipartBody));
  const struct {
    const char* expression;
    const char* outcome;
  } steps[] = {
      {"http_get_postdata_value(10)", "undef: "},
      {"http_get_postdata_part()", "list: (name => (string)title)"},
      {"http_get_postdata_value(-5)", "undef: "},
      {"http_get_postdata_value(2, 500)", "binary: fi"},
      {"http_get_postdata_value(1000000000000)", "binary: rst"},
      {"http_get_postdata_value(1000000000000)", "undef: "},
      {"http_get_postdata_part()",
       "list: (name => (string)upload, filename => (string)a.txt, type => (string)text/plain)"},
      {"http_get_postdata_value(4, 0, 1000000)", "binary: file"},
      {"http_get_postdata_value(0 - 1000000000000, 0 - 3)", "undef: "},
      {"http_get_postdata_value(100)", "binary:  bytes"},
      {"http_get_postdata_part()", "undef: "},
      {"http_get_postdata_part()", "undef: "},
  };
  for (const auto& s : steps) EXPECT_EQ(Eval(s.expression), s.outcome) << s.expression;
}

TEST_F(HttpFuncTest, AMalformedPartHeaderIsW033AndAGetRequestHasNoParts) {
  Serve(PostInput("POST", "", "multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disposition: form-data\r\n\r\nv\r\n--XyZ--\r\n"));
  EXPECT_EQ(Raised([&] { Eval("http_get_postdata_part()"); }), "W033");
  Serve(GetInput("a=1"));
  EXPECT_EQ(Eval("http_get_postdata_part()"), "undef: ");
  EXPECT_EQ(Eval("http_get_postdata_value(10)"), "undef: ");
}

// Large and broken bodies end with the values, undef or a coded error, and
// the request goes on.
TEST_F(HttpFuncTest, LargeAndBrokenBodiesEndWithValuesUndefOrACodedError) {
  const std::string form = "application/x-www-form-urlencoded";
  std::string fields;
  for (int i = 0; i < 100000; ++i) fields += "f=" + std::to_string(i) + "&";
  Serve(PostInput("POST", "", form, fields));
  EXPECT_EQ(Raised([&] { Eval("http_decode_inputvar('f')"); }), "W036") << "over the default form limit";
  UseParams({{"max_post_urlencoded_data", "20000000"}});
  Serve(PostInput("POST", "", form, fields));
  EXPECT_EQ(Eval("length(http_decode_inputvar('f'))"), "number: 100000");
  Serve(PostInput("POST", "", form, std::string(10 << 20, 'n') + "=v&f=1"));
  EXPECT_EQ(Eval("http_decode_inputvar('f')"), "list: ((string)1)");

  const std::string multipart = "multipart/form-data; boundary=XyZ";
  Serve(PostInput("POST", "", multipart,
                  "--XyZ\r\nContent-Disposition: form-data; name=\"big\"\r\nX-Pad: " + std::string(10 << 20, 'p') +
                      "\r\n\r\nv\r\n--XyZ--\r\n"));
  EXPECT_EQ(Raised([&] { Eval("http_get_postdata_part()"); }), "W033");
  EXPECT_EQ(Eval("http_write('goes on')"), "bool: true");

  // The client ends the body in the middle of a part (its read fails).
  Serve(PostInput("POST", "", multipart, ""));
  const std::string cut = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nhalf of it";
  server_->SetBody(cut, static_cast<uint32_t>(cut.size() + 1000));
  server_->AddReadPiece({"", true, 0});
  EXPECT_EQ(Eval("http_get_postdata_part()"), "list: (name => (string)file)");
  // The last bytes might begin the closing boundary: they wait for more,
  // which never comes.
  EXPECT_EQ(Eval("http_get_postdata_value(100, 0)"), "binary: hal");
  EXPECT_EQ(Eval("http_get_postdata_value(100)"), "undef: ");
  EXPECT_EQ(Eval("http_get_postdata_part()"), "undef: ");
  EXPECT_EQ(Eval("http_write('goes on')"), "bool: true");
}

TEST_F(HttpFuncTest, ContentTypesComeFromTheLastDot) {
  const std::string types = dir_ / "mime.types";
  testing_support::WriteFile(types, "application/pdf pdf\ntext/x-b b\n");
  const testing_support::ScopedEnv mime("FENNOR_MIME_TYPES", types);
  Serve();
  const struct {
    const char* expression;
    const char* outcome;
  } cases[] = {
      {"lookup_content_type('a.b.pdf')", "string: application/pdf"},
      {"lookup_content_type('REPORT.PDF')", "string: application/pdf"},
      {"lookup_content_type('x')", "undef: "},
      {"lookup_content_type('a.pdf.unknown')", "undef: "},
      {"lookup_content_type('pdf')", "undef: "},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expression), c.outcome) << c.expression;
}

// In a loop, the bytes a call writes land between the loop's own texts,
// in order: in the lean walk (the call compiled, the kept text handed to
// the request first) and in the general walk.
TEST(HttpWriteInLoops, WritesKeepTheirPlaceAmongTheLoopText) {
  testing_support::PageRunner runner;
  const struct {
    const char* body;
    bool lean;
  } cases[] = {
      {"<zrepeat count='3'>a${http_write('b')}c</zrepeat>", true},
      {"<zrepeat count='3'>a${http_write('b')}c<zscope/></zrepeat>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const testing_support::PageRun run = runner.RunText(std::string("start ") + c.body + " end");
    EXPECT_EQ(run.Outcome(), "start abtruec" "abtruec" "abtruec end");
    EXPECT_EQ(runner.FirstLoopIsLean("/page.zml"), c.lean);
  }
}

}  // namespace
