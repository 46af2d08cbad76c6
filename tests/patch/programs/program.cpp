/* A small program built at two versions for the round trips of executable patches: calls,
   jumps, a table of function pointers (relocated), strings and a switch. VERSION 2 adds one
   line to an early function, so that the code after it moves. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef VERSION
#define VERSION 1
#endif

static int counter;
static char buffer[256];

#define STEP(n)                                                            \
  static int step##n(int x) {                                              \
    counter += n;                                                          \
    snprintf(buffer, sizeof buffer, "step %d got %d", n, x);               \
    return (int)strlen(buffer) + x * n + (x > n ? step_helper(x - n) : 0); \
  }

static int step_helper(int x) {
  int total = 0;
  for (int i = 0; i < x; ++i) total += (i * 7) ^ counter;
#if VERSION >= 2
  fprintf(stderr, "helper summed %d values to %d\n", x, total);
#endif
  return total;
}

STEP(1);
STEP(2);
STEP(3);
STEP(4);
STEP(5);
STEP(6);
STEP(7);
STEP(8);
STEP(9);
STEP(10);
STEP(11);
STEP(12);
STEP(13);
STEP(14);
STEP(15);
STEP(16);

typedef int (*step_fn)(int);
static step_fn steps[] = {step1, step2,  step3,  step4,  step5,  step6,  step7,  step8,
                          step9, step10, step11, step12, step13, step14, step15, step16};
static const char* names[] = {"one",   "two",   "three", "four", "five",   "six",
                              "seven", "eight", "nine",  "ten",  "eleven", "twelve"};

static const char* describe(int value) {
  switch (value % 9) {
    case 0:
      return "none";
    case 1:
      return names[value % 12];
    case 2:
      return "pair";
    case 3:
      return buffer;
    case 4:
      return "quad";
    case 5:
      return names[(value / 3) % 12];
    case 6:
      return "hex";
    case 7:
      return "lucky";
    default:
      return "many";
  }
}

int main(int argc, char** argv) {
  int value = argc > 1 ? atoi(argv[1]) : 3;
  for (int i = 0; i < 16; ++i) value = steps[(i + value) & 15](value & 63);
  printf("%s %d %d\n", describe(value), value, counter);
  return 0;
}
