// Thread count of oneDNN's primitives.
//
// oneDNN runs each primitive on OpenMP threads that spin while they wait for each other. On a busy machine a
// waiting thread that loses its processor stalls the whole pass (a detector pass of 4 ms on 8 idle cores took 770 ms
// on 8 threads next to other work), so the networks never get every processor; one thread never stalls. A primitive
// keeps the thread count it was built with: set the count before the networks are built (run with another count
// they are slower).
#pragma once

// Sets the number of threads of the primitives that the calling thread runs (OpenMP keeps the count per thread:
// call it on the thread that runs the networks). A count below 1 is taken as 1.
void setInferenceThreads(int n);
// The thread count that setInferenceThreads applies to the calling thread now.
int inferenceThreads();

