#include "runtime/console.h"

int main() {
  corvana::console::out("corvana");
  return 0;
}
