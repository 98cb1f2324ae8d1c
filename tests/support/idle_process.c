/* A process that does nothing until it is killed, whatever its name and
 * arguments: the stand-in for games and streaming programs in scan tests. */
#include <unistd.h>

int main(void) {
  for (;;) pause();
}
