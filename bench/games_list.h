#pragma once
// A generated detectable-games list shaped like the service's: each entry
// has the keys the service sends (most of them unread here) and two
// executables, so n entries give 2n keys in the matcher's index.
#include <cstddef>
#include <cstdio>
#include <string>

namespace tessaron::bench {

// The executables of entry i are "studio<i>/bin/game<i>.exe" (win32) and
// "game<i>_x64" (linux).
inline std::string generated_games_list(std::size_t entries) {
  std::string list = "[";
  char entry[1024];
  for (std::size_t i = 0; i < entries; ++i) {
    const int n = std::snprintf(
        entry, sizeof entry,
        R"(%s{"aliases":["Game %zu Classic"],"bot_public":true,)"
        R"("description":"Generated game number %zu, with a line of text of the kind the service sends for its titles.",)"
        R"("executables":[{"is_launcher":false,"name":"studio%zu/bin/game%zu.exe","os":"win32"},)"
        R"({"is_launcher":false,"name":"game%zu_x64","os":"linux"}],"flags":0,"hook":true,)"
        R"("icon_hash":"%032zx","id":"%018zu","name":"Generated Game %zu","overlay":false,)"
        R"("summary":"","themes":[1,2,5],"type":1})",
        i == 0 ? "" : ",", i, i, i, i, i, i * 2654435761u, 100000000000000000u + i, i);
    list.append(entry, static_cast<std::size_t>(n));
  }
  list += "]";
  return list;
}

}  // namespace tessaron::bench
