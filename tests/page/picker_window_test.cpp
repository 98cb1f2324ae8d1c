// The picker as the program opens it: the real helper window over a main
// window, its page with the configuration, and its messages as events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWebEngineProfile>
#include <memory>
#include <string>
#include <vector>

#include "shell/picker.h"
#include "shell/qt/qt_helper_window.h"
#include "shell/qt/qt_loop.h"
#include "shell/qt/qt_window.h"
#include "tests/page/page_harness.h"

namespace tessaron::page_test {
namespace {

using ::testing::ElementsAre;

TEST(PickerWindow, OpensOverTheMainWindowAndPostsThePagesMessages) {
  QWebEngineProfile profile;
  {
    auto* main_widget = new qt::ShellWidget();
    qt::QtMainWindow main(main_widget);
    main_widget->setGeometry(100, 100, 1280, 800);
    main_widget->show();
    qt::ShellLoop loop;
    qt::QtWindowFactory factory(&profile, main_widget, &loop);
    EventChannel channel(nullptr);

    PickerConfig config;
    config.devices = {{"cam-1", "Desk Cam"}};
    config.requested_audio = true;
    config.prefs = {1080, 60, true};
    auto picker = open_picker_window(factory, main, config, 3, true, channel.proxy());
    ASSERT_TRUE(picker.ok()) << picker.error();
    EXPECT_EQ(picker->generation, 3u);
    EXPECT_TRUE(picker->open->load());
    const PhysicalRect rect = picker->window->inner_rect();
    EXPECT_EQ(rect.size, (PhysicalSize{732, 592}));

    // Everything the page posts arrives as PickerMessage events.
    std::vector<std::string> bodies;
    PageHarness pump;  // only for its event-loop wait
    const auto wait_for = [&](const std::string& body) {
      return pump.wait_until([&] {
        for (ShellEvent& e : channel.take_all())
          if (auto* m = std::get_if<ev::PickerMessage>(&e)) bodies.push_back(m->body);
        for (const std::string& b : bodies)
          if (b == body) return true;
        return false;
      });
    };
    ASSERT_TRUE(wait_for(R"({"type":"ready"})"));

    // A source list goes in as the handler sends it; a tile then picks with
    // the configured preferences.
    ShellState state(channel.proxy());
    state.picker = std::move(*picker);
    handle_capture_sources(state, ev::CaptureSources{3, R"([{"id":"window:5","kind":"window","name":"Notes",)"
                                                        R"("app":null,"pid":9,"width":1600,"height":900,)"
                                                        R"("primary":false,"thumbnail":null}])"});
    (void)state.picker->window->web_view().run_script(
        "(function click() { const t = document.querySelector('#grid .tile[data-id]');"
        " if (t) t.click(); else setTimeout(click, 20); })()");
    const std::string pick = R"({"type":"pick","kind":"window","id":"window:5","name":"Notes","width":1600,)"
                             R"("height":1080,"sourceWidth":1600,"sourceHeight":900,"fps":60,"audio":true})";
    ASSERT_TRUE(wait_for(pick));
    EXPECT_THAT(bodies, ElementsAre(R"({"type":"ready"})", pick));

    auto open = state.picker->open;
    state.picker.reset();
    EXPECT_FALSE(open->load());
  }
  // The windows go with deferred deletes; their pages must go before the profile.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace tessaron::page_test
