/* A sample init for the initramfs demo: says hello and, as PID 1, keeps the system up. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
  printf("trialdeck: init started (pid %d)\n", (int)getpid());
  fflush(stdout);
  if (getpid() == 1) {
    for (;;) pause();
  }
  return 0;
}
