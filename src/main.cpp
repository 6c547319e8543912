#include <cstdio>

#ifndef KELVO_APP_KIND
#define KELVO_APP_KIND "player"
#endif
#ifndef KELVO_VERSION
#define KELVO_VERSION "0.1.16"
#endif

int main() {
  std::printf("Kelvo Launcher %s (%s)\n", KELVO_VERSION, KELVO_APP_KIND);
  return 0;
}
