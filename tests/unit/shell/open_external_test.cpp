/*
 * Checks which URLs reach the system opener and in what form, by running a real child process. The
 * fixture puts a fake xdg-open first on PATH that records its arguments as a file in the calls
 * directory, and calls polls that directory, because the child may finish after open_external
 * returns. Tests open a URL, wait for the record and compare it. PATH belongs to the whole
 * process, so SetUp saves it and TearDown puts it back.
 */
#include "shell/open_external.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"

namespace tessaron {
namespace {

// A fake xdg-open first on PATH that writes its arguments, NUL-separated,
// to a file named after its pid count.
class OpenExternal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; anything left under the
    // same name is removed first.
    dir_ = fs::temp_directory_path() / ("tessaron-open-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "calls");
    // The script writes the argument count and then each argument, ending each with a NUL. It
    // writes to a .tmp file and renames it, so a reader never sees half a record. The stream is a
    // temporary that closes at the end of this statement, before the script can be run.
    std::ofstream(dir_ / "bin" / "xdg-open")
        << "#!/bin/sh\n"
           "out=\""
        << (dir_ / "calls").string()
        << "/$$\"\n"
           "printf '%s\\0' \"$#\" \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // The argument lists of the calls so far, once `count` have arrived.
  std::vector<std::vector<std::string>> calls(std::size_t count) {
    // After 20 seconds the loop gives up and returns what it has, so a missing call fails the size
    // check instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::vector<std::string>> out;
    while (std::chrono::steady_clock::now() < deadline) {
      out.clear();
      for (const auto& entry : fs::directory_iterator(dir_ / "calls")) {
        if (entry.path().extension() == ".tmp") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::string> args;
        // One URL reads back as {"1", url}; had a shell split it at a space, the count would be
        // higher.
        for (std::string part; std::getline(in, part, '\0');) args.push_back(part);
        out.push_back(args);
      }
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(OpenExternal, HandsTheParsedUrlOverAsOneArgument) {
  // Spaces, backticks, quotes and ">" are percent-encoded, while "$", "(", ";" and "|" pass
  // through unchanged. Scheme and host become lower case and the default port 443 is dropped, but
  // escapes already present, such as %7e, keep their spelling.
  const struct {
    std::string text;
    std::string handed;
  } cases[] = {
      {"https://example.com/$(touch pwned)`id`;rm -rf x|cat>y",
       "https://example.com/$(touch%20pwned)%60id%60;rm%20-rf%20x|cat%3Ey"},
      {" HTTPS://Example.COM:443/x", "https://example.com/x"},
      {"https://example.com/?sig=%41%7e%2b&q=\"x\"", "https://example.com/?sig=%41%7e%2b&q=%22x%22"},
      {"mailto:someone@example.com?subject=Hi there&body=a;b",
       "mailto:someone@example.com?subject=Hi%20there&body=a;b"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(open_external(c.text).ok()) << c.text;
    const auto got = calls(1);
    ASSERT_EQ(got.size(), 1u) << c.text;
    EXPECT_EQ(got[0], (std::vector<std::string>{"1", c.handed}));
    // Clears the record so that calls(1) in the next turn waits for the new call and doesn't
    // return this one.
    fs::remove_all(dir_ / "calls");
    fs::create_directories(dir_ / "calls");
  }
  // The file would exist if a shell had run the touch command inside the first URL.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(OpenExternal, RefusedUrlsRunNothing) {
  // A refused URL still returns ok, so the status can't show the refusal; the recorded calls have
  // to.
  for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "https://user:pw@example.com/", "not a url",
                          "https://example.com/line\nbreak", "https://example.com/\ttab", "https://example.com/\r"})
    EXPECT_TRUE(open_external(url).ok()) << url;
  // A marker call shows that the opener runs at all, and that it is the only one.
  ASSERT_TRUE(open_external("https://example.com/marker").ok());
  const auto got = calls(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"1", "https://example.com/marker"}));
}

TEST_F(OpenExternal, MissingOpenerIsAnError) {
  // The calls directory exists but holds no xdg-open, and the old PATH isn't appended, so a real
  // opener on the machine can't be found either.
  setenv("PATH", (dir_ / "calls").string().c_str(), 1);
  const Status status = open_external("https://example.com/");
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().find("xdg-open"), std::string::npos);
}

}  // namespace
}  // namespace tessaron
