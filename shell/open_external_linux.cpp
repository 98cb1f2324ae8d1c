#include "shell/open_external.h"

#include <cerrno>
#include <sys/wait.h>

#include "core/links.h"
#include "core/log.h"
#include "core/spawn.h"
#include "core/thread.h"

namespace tessaron {
namespace {

constexpr const char* kTarget = "tessaron_native";

}  // namespace

Status open_external(const std::string& text) {
  // The opener gets what the link rule judged, never the raw text.
  const std::optional<std::string> link = external_link_text(text);
  if (!link) return {};
  const std::string& url = *link;
  auto started = spawn_program({"xdg-open", url}, SpawnOptions{.search_path = true});
  if (!started) {
    const std::string reason = "xdg-open couldn't be started (" + started.error() + ")";
    LOG_WARN(kTarget, "couldn't open {}: {}", url, reason);
    return fail(reason);
  }
  const pid_t pid = *started;
  Status reaping = spawn_detached("open-external", [pid, url] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    const std::string reason = WIFEXITED(status) ? "xdg-open exited with status " + std::to_string(WEXITSTATUS(status))
                                                 : "xdg-open was ended by a signal";
    LOG_WARN(kTarget, "couldn't open {}: {}", url, reason);
  });
  // xdg-open runs all the same; only its exit goes unseen (and unreaped).
  if (!reaping) LOG_WARN(kTarget, "xdg-open's exit won't be seen: {}", reaping.error());
  return {};
}

}  // namespace tessaron
