// The baseline for start-up figures: a C++ program that prints one line.
#include <cstdio>

int main() {
  std::puts("1|2|unix|/tmp/x|grpc|");
  std::fflush(stdout);
  return 0;
}
