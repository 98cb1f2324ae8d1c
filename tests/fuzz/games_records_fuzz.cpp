// Entries of the detectable-applications list, as the service might send
// them: a readable entry reads the same in its object and its array form,
// and a usable one has a non-empty id, its listed name and no empty icon.
#include <stdlib.h>

#include <cstdint>
#include <string_view>

#include "core/games/matcher.h"
#include "core/games/records.h"

namespace {

using tessaron::Json;
using namespace tessaron::games;

// Calls abort rather than assert, so the checks also hold in builds with NDEBUG, and the fuzzer
// records a failure as a crash.
void require(bool condition) {
  if (!condition) abort();
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Fields are told apart by position alone, so a missing one is written as null to keep the later
// ones in place.
Json exe_as_array(const RawExe& exe) {
  return Json::array({text_or_null(exe.name), text_or_null(exe.os), exe.is_launcher, text_or_null(exe.arguments)});
}

// Missing fields are left out here, so the reader is tried with absent keys as well as with the
// nulls of the array form.
Json exe_as_object(const RawExe& exe) {
  Json out = Json::object();
  if (exe.name) out["name"] = *exe.name;
  if (exe.os) out["os"] = *exe.os;
  out["is_launcher"] = exe.is_launcher;
  if (exe.arguments) out["arguments"] = *exe.arguments;
  return out;
}

template <typename ExeForm>
Json game_as(const RawGame& game, bool array, ExeForm exe_form) {
  Json executables = Json::array();
  for (const RawExe& exe : game.executables) executables.push_back(exe_form(exe));
  const Json id = game.id ? *game.id : Json(nullptr);
  if (array)
    return Json::array(
        {id, text_or_null(game.name), executables, text_or_null(game.icon_hash), text_or_null(game.icon)});
  return Json{{"id", id},
              {"name", text_or_null(game.name)},
              {"executables", executables},
              {"icon_hash", text_or_null(game.icon_hash)},
              {"icon", text_or_null(game.icon)}};
}

void check_entry(const Json& element) {
  const auto game = raw_game_from_json(element);
  if (!game) return;
  // The forms are crossed: an array entry with object executables, then an object entry with array
  // executables. Two rounds thus cover both forms at both levels.
  for (const Json& again : {game_as(*game, true, exe_as_object), game_as(*game, false, exe_as_array)}) {
    const auto reread = raw_game_from_json(again);
    require(reread.ok() && *reread == *game);
  }

  const auto info = game_info_from_raw(*game);
  // An entry may be readable yet unusable; that is no failure.
  if (!info) return;
  require(!info->id.empty() && game->name && info->name == *game->name);
  require(!info->icon || !info->icon->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto list = tessaron::json_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!list) return 0;
  // A single value is checked as one entry, so the fuzzer needn't build a list to reach the
  // reader.
  if (!list->is_array()) {
    check_entry(*list);
    return 0;
  }
  std::uint64_t usable = 0;
  for (const Json& element : *list) {
    check_entry(element);
    if (const auto game = raw_game_from_json(element); game && game_info_from_raw(*game)) ++usable;
  }
  // The matcher must count the same entries as the loop, repeated ones included: two equal usable
  // entries make 2.
  require(build_game_matcher(*list).games == usable);
  return 0;
}
