// Error reports built from any message and details: the report's text reads
// back as the same object, its texts stay within their lengths, and a
// profile path, an e-mail address, a token or a secret value planted among
// the words never reaches it.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/reports.h"
#include "core/utf8.h"

namespace {

constexpr std::string_view kHome = "/home/fuzz";
constexpr std::string_view kPlanted[] = {
    "planted.address@fuzz.example",
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJwbGFudGVkIn0.c2lnbmF0dXJlLXBsYW50ZWQtaGVyZQ",
    "password=planted-secret-value",
};
constexpr std::string_view kPlantedMarks[] = {"planted.address@", "c2lnbmF0dXJlLXBsYW50ZWQtaGVyZQ", "planted-secret"};

void require(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("HOME", std::string(kHome).c_str(), 1);
  ::unsetenv("USERPROFILE");
  return 0;
}

// Input: "message\0details"; the first byte picks which planted word goes
// between the message's words.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t pick = data[0] % std::size(kPlanted);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto nul = input.find('\0');
  const std::string_view words = input.substr(0, nul);
  const std::string_view details = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  const bool input_has_mark = input.find(kPlantedMarks[pick]) != std::string_view::npos;

  const std::string message = std::string(words.substr(0, words.size() / 2)) + " " + std::string(kPlanted[pick]) + " " +
                              std::string(kHome) + "/x " + std::string(words.substr(words.size() / 2));
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const tessaron::Json report = tessaron::build_report_json("error", message, details, "3.0.0", when);

  const std::string text = tessaron::json_compact(report);
  const auto again = tessaron::json_parse_strict(text);
  require(again.ok() && *again == report && report.size() == 8);
  const std::string& m = report.at("message").get_ref<const std::string&>();
  const std::string& d = report.at("details").get_ref<const std::string&>();
  require(tessaron::utf8::is_valid(m) && tessaron::utf8::length(m) <= 2000);
  require(tessaron::utf8::is_valid(d) && tessaron::utf8::length(d) <= 61440);
  for (const std::string* field : {&m, &d}) {
    require(field->find(kHome) == std::string::npos);
    if (!input_has_mark) require(field->find(kPlantedMarks[pick]) == std::string::npos);
  }
  return 0;
}
