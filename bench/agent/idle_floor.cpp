// The idle floor for the controller's resident memory: a program that links
// everything pelmar links, loads it, and waits for a signal doing nothing.
#include <unistd.h>

int main() {
  ::pause();
  return 0;
}
