// The bridge's notification class in the real engine.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/utf8.h"
#include "tests/page/page_clock.h"
#include "tests/page/page_harness.h"

namespace tessaron::page_test {
namespace {

// Loads an empty page from a local server with the bridge script installed, drives
// window.Notification with injected JavaScript and checks what the page posts back. SetUp adds the
// bridge before opening the page, because document scripts take effect when a document is created.
// notified() filters the harness's whole record of posts, so tests wait for a count to grow
// instead of reading straight after a constructor. Clicks travel the other way, through a direct
// call to __tessaronDesktopReceive.
class PageNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.add("/app", "<!doctype html><title>app</title><body></body>");
    h_.add_bridge(app_.origin(), true, false);
    ASSERT_TRUE(h_.open(app_.url("/app")));
  }

  // The "notify" messages posted so far, parsed.
  std::vector<Json> notified() const {
    std::vector<Json> out;
    for (const std::string& t : h_.texts()) {
      // Posts such as "end" aren't JSON objects, so both checks come before value() looks for a
      // type.
      const auto j = json_parse(t);
      if (j && j->is_object() && j->value("type", "") == "notify") out.push_back(*j);
    }
    return out;
  }
  std::string run_text(const std::string& script) {
    return h_.run(QString::fromStdString(script)).toString().toStdString();
  }
  bool wait_js(const std::string& condition) {
    return h_.wait_until([&] { return h_.run(QString::fromStdString(condition)).toBool(); });
  }

  FixtureServer app_;
  PageHarness h_;
};

TEST_F(PageNotifications, PermissionIsGrantedWithoutAPrompt) {
  EXPECT_EQ(run_text("Notification.permission"), "granted");
  h_.run(R"(window.calls = [];
    Notification.requestPermission((p) => calls.push(p)).then((p) => { window.resolved = p; });)");
  ASSERT_TRUE(wait_js("window.resolved === 'granted'"));
  // One call gives "granted"; a second would give "granted,granted".
  EXPECT_EQ(run_text("calls.join()"), "granted");
  EXPECT_EQ(run_text("String(Notification.requestPermission() instanceof Promise)"), "true");
  EXPECT_EQ(run_text("String(Notification.__tessaronDesktop)"), "true");
  // The write may throw or be dropped quietly; the catch covers the first, and the flag must read
  // true after either.
  h_.run("try { Notification.__tessaronDesktop = false; } catch (e) {}");
  EXPECT_EQ(run_text("String(Notification.__tessaronDesktop)"), "true");
  EXPECT_EQ(run_text("String(window.Notification === Notification && new Notification('x') instanceof EventTarget)"),
            "true");
}

TEST_F(PageNotifications, NotifyCarriesIdAndCutTexts) {
  h_.run(R"(new Notification('Hello', {body: 'World', tag: 't1', icon: 'i.png', data: {a: 1}}))");
  ASSERT_TRUE(h_.wait_until([&] { return notified().size() == 1; }));
  const Json n = notified().front();
  EXPECT_EQ(n.value("title", ""), "Hello");
  EXPECT_EQ(n.value("body", ""), "World");
  EXPECT_EQ(n.value("tag", ""), "t1");
  const std::string id = n.value("id", "");
  ASSERT_GE(id.size(), 2u);
  EXPECT_EQ(id[0], 'n');
  EXPECT_EQ(n.size(), 5u);  // id, title, body, tag and type only
  // Keys in the order the page wrote them, the type last.
  EXPECT_EQ(h_.texts().back().rfind(R"({"id":")", 0), 0u);
  EXPECT_NE(h_.texts().back().find(R"(,"type":"notify"})"), std::string::npos);

  struct Case {
    std::string script;  // builds the notification
    std::string field;
    std::size_t units;  // expected length in UTF-16 code units
  };
  // With a limit of 200, 199 letters plus an emoji make 201 units and the cut falls inside the
  // pair, so 199 remain; 198 plus the emoji make exactly 200 and only the z goes. A null title
  // counts as empty, not as the four letters of "null".
  const std::vector<Case> cases = {
      {"new Notification('a'.repeat(300))", "title", 200},
      {"new Notification('t', {body: 'b'.repeat(1500)})", "body", 1000},
      {"new Notification('t', {tag: 'g'.repeat(150)})", "tag", 100},
      // An emoji across the cut is dropped whole rather than split.
      {"new Notification('a'.repeat(199) + '\\u{1F600}')", "title", 199},
      {"new Notification('a'.repeat(198) + '\\u{1F600}' + 'z')", "title", 200},
      {"new Notification(null, {body: null})", "title", 0},
      {"new Notification(undefined)", "body", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Notifications pile up in the one page, so each case waits for one more than before.
    const std::size_t before = notified().size();
    h_.run(QString::fromStdString(c.script));
    ASSERT_TRUE(h_.wait_until([&] { return notified().size() == before + 1; }));
    // The fallback has length 1, so a missing field can't pass for an empty one.
    const std::string text = notified().back().value(c.field, "?");
    // QString counts UTF-16 units; the std::string holds bytes, where an emoji takes 4 instead of
    // 2.
    EXPECT_EQ(QString::fromStdString(text).size(), qsizetype(c.units));
    EXPECT_TRUE(utf8::is_valid(text));
  }
}

TEST_F(PageNotifications, IdsDifferWithinOneMillisecond) {
  // Freezing the clock gives both ids the same time part, so only what follows it can tell them
  // apart.
  h_.run(R"(const now = Date.now; Date.now = () => 1700000000000;
    window.ids = [new Notification('a').__id, new Notification('b').__id];
    Date.now = now;)");
  const std::string ids = run_text("ids.join(' ')");
  const std::string first = ids.substr(0, ids.find(' '));
  const std::string second = ids.substr(ids.find(' ') + 1);
  EXPECT_NE(first, second);
  for (const std::string& id : {first, second}) {
    ASSERT_EQ(id.rfind("n1700000000000", 0), 0u) << id;
    // The prefix has 14 characters, so an id may have 20 at most.
    EXPECT_LE(id.size(), std::string("n1700000000000").size() + 6) << id;
  }
}

TEST_F(PageNotifications, ShowFiresAfterTheConstructorReturns) {
  // Both handlers are attached after construction, so they would miss a show event fired inside
  // the constructor.
  h_.run(R"(window.seen = [];
    const n = new Notification('x');
    n.addEventListener('show', (e) => seen.push('event:' + e.type));
    n.onshow = function (e) { seen.push('on:' + (this === n) + ':' + e.type); };
    seen.push('constructed');)");
  ASSERT_TRUE(wait_js("seen.length === 3"));
  EXPECT_EQ(run_text("seen.join()"), "constructed,event:show,on:true:show");
}

TEST_F(PageNotifications, ClickComesBackOnlyForOpenIds) {
  h_.run(R"(window.seen = [];
    window.a = new Notification('a'); window.b = new Notification('b');
    a.onclick = (e) => seen.push('a:' + e.type);
    b.addEventListener('click', () => seen.push('b'));
    b.onclose = () => seen.push('b:closed');
    b.close();)");
  EXPECT_EQ(run_text("String(Notification.open.has(a.__id)) + String(Notification.open.has(b.__id))"), "truefalse");
  const std::size_t before = h_.texts().size();
  // Of a closed id, an unknown id, an open id and no id, only the open one may cause a focus
  // message.
  h_.run(R"(__tessaronDesktopReceive('notification', {id: b.__id});
    __tessaronDesktopReceive('notification', {id: 'n0unknown'});
    __tessaronDesktopReceive('notification', {id: a.__id});
    __tessaronDesktopReceive('notification', {});)");
  ASSERT_TRUE(h_.wait_for_text(R"({"type":"focus"})"));
  // Posts keep their order, so anything the ignored calls had sent would sit before this text and
  // break the comparison.
  h_.run("window.ipc.postMessage('end')");
  ASSERT_TRUE(h_.wait_for_text("end"));
  const auto texts = h_.texts();
  EXPECT_EQ(std::vector<std::string>(texts.begin() + before, texts.end()),
            (std::vector<std::string>{R"({"type":"focus"})", "end"}));
  EXPECT_EQ(run_text("seen.join()"), "b:closed,a:click");
  EXPECT_EQ(run_text("String(Notification.open.has(a.__id))"), "true");  // a click doesn't close it
}

}  // namespace
}  // namespace tessaron::page_test
