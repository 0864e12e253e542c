#include <cstdio>

int main() {
  std::puts("STARTING IMPORTS");
  std::puts("DONE IMPORTING");
  return 0;
}
