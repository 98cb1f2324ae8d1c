#include "shell/engine_flags.h"

#include <algorithm>
#include <vector>

namespace tessaron {
namespace {

constexpr std::string_view kDisableFeatures = "--disable-features=";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> split(std::string_view text, bool (*separator)(char)) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && separator(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !separator(text[i])) ++i;
    if (i > start) parts.push_back(text.substr(start, i - start));
  }
  return parts;
}

}  // namespace

std::string merge_engine_flags(std::string_view user_flags) {
  std::string out;
  std::vector<std::string_view> features;
  const auto add_features = [&](std::string_view list) {
    for (std::string_view feature : split(list, [](char c) { return c == ','; }))
      if (std::find(features.begin(), features.end(), feature) == features.end()) features.push_back(feature);
  };
  for (std::string_view flag : split(user_flags, is_blank)) {
    if (flag.starts_with(kDisableFeatures)) {
      add_features(flag.substr(kDisableFeatures.size()));
      continue;
    }
    out.append(flag);
    out += ' ';
  }
  add_features(kBrowserArguments.substr(kDisableFeatures.size()));
  out.append(kDisableFeatures);
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (i > 0) out += ',';
    out.append(features[i]);
  }
  return out;
}

}  // namespace tessaron
