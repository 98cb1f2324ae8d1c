/* A process that does nothing until it is killed, whatever its name and
 * arguments: the stand-in for games and streaming programs in scan tests.
 * With TESSARON_IDLE_MAIN_EXITS=1 in its environment it runs a second
 * thread, and its main thread ends at SIGUSR1 while that thread goes on. */
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void* idle(void* unused) {
  (void)unused;
  for (;;) pause();
  return NULL;
}

int main(void) {
  const char* mode = getenv("TESSARON_IDLE_MAIN_EXITS");
  if (mode != NULL && strcmp(mode, "1") == 0) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    /* Blocked in both threads, so only the sigwait below takes it. */
    pthread_sigmask(SIG_BLOCK, &usr1, NULL);
    pthread_t thread;
    if (pthread_create(&thread, NULL, idle, NULL) != 0) return 1;
    int got = 0;
    sigwait(&usr1, &got);
    pthread_exit(NULL);
  }
  for (;;) pause();
}
