// The checks' own path to the scenario: a pass, a failure with its values, a note and the final status.
#include "bare.h"

int main()
{
    CHECK(1 + 1 == 2);
    CHECK_EQ(6 * 7, 42);
    int answer = 41;
    CHECK_EQ(answer, 42); // fails on purpose: the scenario looks for this line
    NOTE("the answer", answer);
    return 7;
}
